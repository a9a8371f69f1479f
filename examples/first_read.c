/* Reads two values from a device and writes one: the smallest whole host.
 *   first_read [ADDRESS [PORT]]      default 127.0.0.2 5020 */
#include <olvadi.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    const char *address = argc > 1 ? argv[1] : "127.0.0.2";
    uint16_t port = (uint16_t)(argc > 2 ? atoi(argv[2]) : 5020);

    olvadi_handle *device;
    int32_t rc = olvadi_create(&device, address, port, 500 /* ms */);
    if (rc != OLVADI_OK) {
        fprintf(stderr, "olvadi: %s (%d)\n", olvadi_result_text(rc), (int)rc);
        return 1;
    }

    uint8_t block[8];
    olvadi_value items[2] = {{0}};
    items[0].id = 0x10, items[0].length = 2;                        /* an integer, in .value */
    items[1].id = 0x20, items[1].length = 8, items[1].data = block; /* longer: in a buffer */
    rc = olvadi_values_get(device, items, 2);
    if (rc == OLVADI_OK) {
        printf("0x10 = %u\n0x20 =", (unsigned)items[0].value);
        for (int i = 0; i < 8; ++i)
            printf(" %02x", block[i]);
        printf("\n");
        items[0].value = 4321;
        rc = olvadi_values_set(device, items, 1, 1 /* wait for the acknowledgement */);
    }
    printf("%s\n", olvadi_result_text(rc));
    olvadi_destroy(device);
    return rc == OLVADI_OK ? 0 : 1;
}
