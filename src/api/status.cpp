/*
 * Translates the negative codes of either transport into the library's public results, for the
 * exchange, create and destroy calls to return.
 */
#include "status.h"

#include "olvadi.h"
#include "transport/transport.h"

int32_t status_from_transport(int32_t code)
{
    switch (code) {
    case TRANSPORT_ERR_ARGUMENT:
        return OLVADI_ERR_ARGUMENT;
    case TRANSPORT_ERR_MEMORY:
        return OLVADI_ERR_MEMORY;
    case TRANSPORT_ERR_UNSUPPORTED:
        return OLVADI_ERR_GENERAL;
    case TRANSPORT_ERR_WRITE:
        return OLVADI_ERR_WRITE;
    case TRANSPORT_ERR_TX_TIMEOUT:
        return OLVADI_ERR_TX_TIMEOUT;
    case TRANSPORT_ERR_READ:
        return OLVADI_ERR_READ;
    case TRANSPORT_ERR_RX_TIMEOUT:
        return OLVADI_ERR_RX_TIMEOUT;
    case TRANSPORT_ERR_NET_INIT:
        return OLVADI_ERR_NET_INIT;
    // Socket creation and option failures share one public code, so callers cannot tell them
    // apart.
    case TRANSPORT_ERR_SOCKET:
    case TRANSPORT_ERR_SOCKOPT:
        return OLVADI_ERR_SOCKET;
    case TRANSPORT_ERR_BIND:
        return OLVADI_ERR_BIND;
    default:
        // Non-negative values land here too: a received length of 512 gives OLVADI_OK, while an
        // unlisted negative code still fails.
        return code < 0 ? OLVADI_ERR_GENERAL : OLVADI_OK;
    }
}
