/*
 * Preloaded into Wine for the test runs. Wine 8.0's wineserver binds a UDP
 * socket whose address is neither 127.0.0.1 nor the address of an interface
 * (so 127.0.0.2, where the test devices live) to the any-address instead.
 * The device's socket then holds its port on every address, and the library,
 * which binds 127.0.0.1 on the same port, cannot bind; Windows keeps the two
 * apart. wineserver binds the address as given when it cannot list the
 * interfaces, so inside wineserver that listing fails. Every other program
 * gets the real one.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <ifaddrs.h>
#include <string.h>

static int in_wineserver(void)
{
    return strncmp(program_invocation_short_name, "wineserver", 10) == 0;
}

int getifaddrs(struct ifaddrs **list)
{
    if (in_wineserver()) {
        errno = ENOSYS;
        return -1;
    }
    int (*real)(struct ifaddrs **) = (int (*)(struct ifaddrs **))dlsym(RTLD_NEXT, "getifaddrs");
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(list);
}

void freeifaddrs(struct ifaddrs *list)
{
    void (*real)(struct ifaddrs *) = (void (*)(struct ifaddrs *))dlsym(RTLD_NEXT, "freeifaddrs");
    if (real != NULL)
        real(list);
}
