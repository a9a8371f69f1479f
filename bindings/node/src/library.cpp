// Loading the olvadi library with the system's own loader.
#include "library.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

#ifdef _WIN32
// Gives null on failure, with the reason written to `why`. The path goes through UTF-16 because
// the wide loader call takes no UTF-8.
void *open_file(const char *path, char *why, size_t size)
{
    // With -1 as the input length the count includes the terminating null, so `n` is the full
    // buffer size; 0 means the conversion failed.
    int n = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    wchar_t *wide = n > 0 ? new wchar_t[n] : nullptr;
    HMODULE module = nullptr;
    if (wide != nullptr && MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, n) == n)
        module = LoadLibraryExW(wide, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    delete[] wide;
    if (module == nullptr) {
        DWORD error = GetLastError();
        char text[256] = "";
        DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                   text, sizeof text, nullptr);
        // System messages end in a full stop and a line break, cut here so the error number can
        // follow: "Access is denied.\r\n" becomes "Access is denied".
        while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == '.'))
            text[--len] = '\0';
        snprintf(why, size, "%s (Windows error %lu)", len > 0 ? text : "LoadLibrary failed", (unsigned long)error);
    }
    return module;
}

void *symbol(void *module, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}
#else
void *open_file(const char *path, char *why, size_t size)
{
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
    // with a reason instead of a later call. RTLD_LOCAL keeps its symbols from libraries loaded
    // afterwards.
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        // dlerror clears its message once read, so it is called once and the result kept.
        const char *error = dlerror();
        snprintf(why, size, "%s", error != nullptr ? error : "dlopen failed");
    }
    return module;
}

void *symbol(void *module, const char *name)
{
    return dlsym(module, name);
}
#endif

} // namespace

bool library_load(const char *path, Library *out, char *why, size_t size)
{
    void *module = open_file(path, why, size);
    if (module == nullptr)
        return false;
    struct Entry {
        const char *name;
        // Address of a function pointer in `lib`, seen as a `void *` so that one loop can fill
        // members of different types.
        void **slot;
    };
    // Filled locally and copied to `out` only once every function is found, so a failure leaves
    // the caller's table untouched.
    Library lib{};
    const Entry entries[] = {
        {"olvadi_create", reinterpret_cast<void **>(&lib.create)},
        {"olvadi_destroy", reinterpret_cast<void **>(&lib.destroy)},
        {"olvadi_version_get", reinterpret_cast<void **>(&lib.version_get)},
        {"olvadi_timestamp_get", reinterpret_cast<void **>(&lib.timestamp_get)},
        {"olvadi_values_get", reinterpret_cast<void **>(&lib.values_get)},
        {"olvadi_values_set", reinterpret_cast<void **>(&lib.values_set)},
    };
    for (const Entry &entry : entries) {
        *entry.slot = symbol(module, entry.name);
        if (*entry.slot == nullptr) {
            // The module stays loaded: unloading a library that is not ours
            // may run code of its own for nothing.
            snprintf(why, size, "it has no function %s", entry.name);
            return false;
        }
    }
    *out = lib;
    return true;
}
