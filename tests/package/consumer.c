/* A program built against the installed package, in C. */
#include <olvadi.h>
#include <stdio.h>

int main(void)
{
    uint32_t version = 0;
    int32_t rc = olvadi_version_get(&version);
    if (rc != OLVADI_OK) {
        fprintf(stderr, "olvadi_version_get: %s (%d)\n", olvadi_result_text(rc), (int)rc);
        return 1;
    }
    printf("C consumer: olvadi %u.%u\n", (unsigned)(version >> 8), (unsigned)(version & 0xFF));
    return version == OLVADI_VERSION ? 0 : 1;
}
