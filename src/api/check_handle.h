// What every function that takes a handle checks after its own arguments, in
// this order: that the pointer is a live handle (2), then that it has a
// transport (13).
#pragma once

#include <cstdint>

#include "handle.h"
#include "olvadi.h"

inline int32_t check_handle(const olvadi_handle *handle)
{
    if (!may_be_handle(handle) || handle->marker != OLVADI_HANDLE_MARKER)
        return OLVADI_ERR_HANDLE;
    if (handle->transport == nullptr)
        return OLVADI_ERR_GENERAL;
    return OLVADI_OK;
}
