// The transport for device paths. Opening one is refused: the library reaches
// devices over the network only. The other operations act on a platform file
// handle so that the table stays complete.
#include <cstring>

#include "handle.h"
#include "platform/platform.h"
#include "transport.h"

namespace {

struct device_context {
    plat_file file;
    uint32_t timeout_ms;
};

device_context *context_of(olvadi_handle *handle)
{
    return static_cast<device_context *>(handle->transport_ctx);
}

int32_t device_open(olvadi_handle *handle, const char *target, uint16_t, uint32_t)
{
    if (handle == nullptr || target == nullptr)
        return TRANSPORT_ERR_ARGUMENT;
    auto *ctx = static_cast<device_context *>(plat_alloc(sizeof(device_context)));
    if (ctx == nullptr)
        return TRANSPORT_ERR_MEMORY;
    std::memset(ctx, 0, sizeof *ctx);
    plat_free(ctx);
    return TRANSPORT_ERR_UNSUPPORTED;
}

int32_t device_send(olvadi_handle *handle, const uint8_t *data, int32_t length)
{
    if (handle == nullptr || data == nullptr || length <= 0 || handle->transport_ctx == nullptr)
        return TRANSPORT_ERR_ARGUMENT;
    int32_t n = plat_file_write(context_of(handle)->file, data, length);
    return n < 0 ? TRANSPORT_ERR_WRITE : n;
}

int32_t device_receive(olvadi_handle *handle, uint8_t *buffer, int32_t capacity)
{
    if (handle == nullptr || buffer == nullptr || capacity <= 0 || handle->transport_ctx == nullptr)
        return TRANSPORT_ERR_ARGUMENT;
    int32_t n = plat_file_read(context_of(handle)->file, buffer, capacity);
    return n < 0 ? TRANSPORT_ERR_READ : n;
}

int32_t device_set_timeout(olvadi_handle *handle, uint32_t microseconds)
{
    if (handle == nullptr || handle->transport_ctx == nullptr)
        return TRANSPORT_ERR_ARGUMENT;
    context_of(handle)->timeout_ms = microseconds / 1000;
    return 0;
}

int32_t device_close(olvadi_handle *handle)
{
    if (handle == nullptr || handle->transport_ctx == nullptr)
        return TRANSPORT_ERR_ARGUMENT;
    device_context *ctx = context_of(handle);
    int closed = plat_file_close(ctx->file);
    std::memset(ctx, 0, sizeof *ctx);
    plat_free(ctx);
    handle->transport_ctx = nullptr;
    return closed != 0 ? TRANSPORT_ERR_CLOSE : 0;
}

} // namespace

const olvadi_transport device_transport = {
    device_open,        // refuses every device path
    device_send,        // one synchronous write
    device_receive,     // one synchronous read
    device_set_timeout, // kept in the context, read by nothing
    device_close,       // closes the file; the context goes even if that fails
    HANDLE_BUFFER_SIZE, // a file carries any frame
};
