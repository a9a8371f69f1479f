/*
 * olvadi for C++17: a device handle that closes itself, and result codes as
 * std::error_code. Header-only, over the six functions of olvadi.h; nothing
 * here throws.
 *
 *     std::error_code ec;
 *     olvadi::device dev = olvadi::device::open("127.0.0.2", 5020, 500, ec);
 *     uint32_t first, second;
 *     if (!ec)
 *         ec = dev.timestamp_get(first, second);
 *     if (ec == OLVADI_ERR_RX_TIMEOUT) ...
 *     std::puts(ec.message().c_str());
 *
 * A device, like the handle it owns, is used by one thread at a time.
 */
#ifndef OLVADI_HPP
#define OLVADI_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

// Nested directives indented after the hash, for readers.
// clang-format off
#if defined(__has_include)
#  if __has_include(<version>)
#    include <version>
#  endif
#endif
#if defined(__cpp_lib_span)
#  include <span>
#endif
// clang-format on

#include "olvadi.h"

namespace olvadi {

namespace detail {

class result_category final : public std::error_category {
public:
    const char *name() const noexcept override { return "olvadi"; }
    std::string message(int code) const override { return olvadi_result_text(static_cast<int32_t>(code)); }
};

} // namespace detail

/* The category of the library's result codes; message() is olvadi_result_text. */
inline const std::error_category &category() noexcept
{
    static const detail::result_category instance{};
    return instance;
}

/* A result code as an error_code: 0 is no error. */
inline std::error_code make_error_code(int32_t code) noexcept
{
    return std::error_code(static_cast<int>(code), category());
}

/* The library's version, 0x0201 for 2.1. */
inline std::error_code version_get(uint32_t &out) noexcept
{
    return make_error_code(olvadi_version_get(&out));
}

/* One handle to one device, destroyed with the object. Move-only; a
 * default-constructed or moved-from device holds no handle, and every
 * exchange on it gives OLVADI_ERR_ARGUMENT. */
class device {
public:
    device() noexcept = default;

    /* olvadi_create: the device at a dotted-decimal IPv4 address and UDP
     * port, with a reply timeout per frame (0 waits without limit). On
     * failure ec holds the code and the device returned is empty. The
     * library's socket takes the device's port number, so to reopen the
     * same device, close the old one first. */
    static device open(const char *address, uint16_t port, uint32_t timeout_ms, std::error_code &ec) noexcept
    {
        device d;
        ec = make_error_code(olvadi_create(&d.handle_, address, port, timeout_ms));
        return d;
    }
    static device open(const std::string &address, uint16_t port, uint32_t timeout_ms, std::error_code &ec) noexcept
    {
        return open(address.c_str(), port, timeout_ms, ec);
    }

    ~device() { close(); }

    device(device &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    device &operator=(device &&other) noexcept
    {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    explicit operator bool() const noexcept { return handle_ != nullptr; }
    olvadi_handle *native_handle() const noexcept { return handle_; }

    /* olvadi_destroy now, with its result; an empty device gives success. If
     * destroying fails the handle is kept, and the next close (or the
     * destructor) tries again. */
    std::error_code close() noexcept
    {
        if (handle_ == nullptr)
            return {};
        int32_t rc = olvadi_destroy(handle_);
        if (rc == OLVADI_OK)
            handle_ = nullptr;
        return make_error_code(rc);
    }

    /* The two words of the device's timestamp, in reply order; written only
     * on success. */
    std::error_code timestamp_get(uint32_t &first, uint32_t &second) noexcept
    {
        return make_error_code(olvadi_timestamp_get(handle_, &first, &second));
    }

    /* Reads the items' values (see olvadi_value). More than OLVADI_ITEMS_MAX items in
     * one call gives OLVADI_ERR_ARGUMENT and sends nothing. */
    std::error_code values_get(olvadi_value *items, std::size_t count) noexcept
    {
        if (count > OLVADI_ITEMS_MAX)
            return make_error_code(OLVADI_ERR_ARGUMENT);
        return make_error_code(olvadi_values_get(handle_, items, static_cast<uint16_t>(count)));
    }

    /* Writes the items; with wait_for_reply the device acknowledges every
     * frame before the next is sent. */
    std::error_code values_set(const olvadi_value *items, std::size_t count, bool wait_for_reply = true) noexcept
    {
        if (count > OLVADI_ITEMS_MAX)
            return make_error_code(OLVADI_ERR_ARGUMENT);
        return make_error_code(
            olvadi_values_set(handle_, items, static_cast<uint16_t>(count), wait_for_reply ? 1 : 0));
    }

#if defined(__cpp_lib_span)
    std::error_code values_get(std::span<olvadi_value> items) noexcept
    {
        return values_get(items.data(), items.size());
    }
    std::error_code values_set(std::span<const olvadi_value> items, bool wait_for_reply = true) noexcept
    {
        return values_set(items.data(), items.size(), wait_for_reply);
    }
#endif

private:
    olvadi_handle *handle_ = nullptr;
};

} // namespace olvadi

/* So that an error_code compares with a result code directly:
 * ec == OLVADI_ERR_RX_TIMEOUT. The overload sits beside the enum, in the
 * global namespace, where argument-dependent lookup finds it. */
namespace std {
template <>
struct is_error_code_enum<olvadi_result> : true_type {
};
} // namespace std

inline std::error_code make_error_code(olvadi_result code) noexcept
{
    return olvadi::make_error_code(static_cast<int32_t>(code));
}

#endif /* OLVADI_HPP */
