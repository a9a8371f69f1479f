/*
 * olvadi: client library for devices that speak a compact binary
 * request/reply protocol over UDP.
 *
 * One handle per device. Every function returns a result code, 0 for success;
 * outputs are written only on success, except that a failing
 * olvadi_values_get may already have filled some of its items.
 *
 * A handle is used by one thread at a time; separate handles are independent.
 */
#ifndef OLVADI_H
#define OLVADI_H

#include <stdint.h>

/* Nested directives indented after the hash, for readers. */
/* clang-format off */
#if defined(_WIN32)
#  if defined(OLVADI_BUILDING)
#    define OLVADI_API __declspec(dllexport)
#  else
#    define OLVADI_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define OLVADI_API __attribute__((visibility("default")))
#else
#  define OLVADI_API
#endif
/* clang-format on */

#ifdef __cplusplus
extern "C" {
#endif

/* 2.1: major in the high byte, minor in the low byte. */
#define OLVADI_VERSION 0x0201u

/* The longest reply timeout olvadi_create takes, in milliseconds: its
 * microseconds still fit 32 bits. */
#define OLVADI_TIMEOUT_MS_MAX 4294967u

/* The most items one olvadi_values_get or olvadi_values_set takes: the count
 * is 16 bits. The library splits a list over as many frames as it needs. */
#define OLVADI_ITEMS_MAX 65535u

/* Every result code with its fixed sentence; the enum and olvadi_result_text
 * are both made from this one list. Code 5 is not assigned. */
#define OLVADI_RESULTS(X)                                                       \
    X(OLVADI_OK, 0, "success")                                                  \
    X(OLVADI_ERR_ARGUMENT, 1, "invalid argument")                               \
    X(OLVADI_ERR_HANDLE, 2, "not a valid handle")                               \
    X(OLVADI_ERR_WRITE, 3, "writing to the device failed")                      \
    X(OLVADI_ERR_READ, 4, "reading from the device failed")                     \
    X(OLVADI_ERR_MEMORY, 6, "out of memory")                                    \
    X(OLVADI_ERR_NET_INIT, 7, "the socket layer could not be started")          \
    X(OLVADI_ERR_FRAME, 8, "malformed reply frame")                             \
    X(OLVADI_ERR_COMMAND, 9, "reply carries another command")                   \
    X(OLVADI_ERR_VALUES, 10, "reply too short for the requested values")        \
    X(OLVADI_ERR_SEQUENCE, 11, "reply carries another sequence number")         \
    X(OLVADI_ERR_NOT_REPLY, 12, "frame received is not a reply")                \
    X(OLVADI_ERR_GENERAL, 13, "operation not supported or general failure")     \
    X(OLVADI_ERR_SOCKET, 14, "socket operation failed")                         \
    X(OLVADI_ERR_BIND, 15, "the local address and port could not be bound")     \
    X(OLVADI_ERR_RX_TIMEOUT, 16, "no reply from the device within the timeout") \
    X(OLVADI_ERR_TX_TIMEOUT, 17, "sending timed out")

#define OLVADI_RESULT_ENUM_(name, code, text) name = code,
enum olvadi_result { OLVADI_RESULTS(OLVADI_RESULT_ENUM_) };
#undef OLVADI_RESULT_ENUM_

/* The sentence for a result code; "unknown result code" for any other value.
 * Inline, so it adds nothing to the library's exports. */
static inline const char *olvadi_result_text(int32_t code)
{
#define OLVADI_RESULT_CASE_(name, number, text) \
    case number:                                \
        return text;
    switch (code) {
        OLVADI_RESULTS(OLVADI_RESULT_CASE_)
    default:
        return "unknown result code";
    }
#undef OLVADI_RESULT_CASE_
}

/* Opaque to callers. */
typedef struct olvadi_handle olvadi_handle;

/* One value on the device. For length 4 or less the value travels as the low
 * `length` bytes of `value`, most significant first, and is read back
 * zero-extended; above 4 the `length` bytes at `data` travel unchanged.
 * Length 0 transfers no bytes, only the id. */
typedef struct olvadi_value {
    uint32_t id;
    uint16_t length;
    union {
        uint32_t value;
        void *data;
    };
} olvadi_value;

/* timeout_ms: reply timeout per frame, 0 waits without limit, at most
 * OLVADI_TIMEOUT_MS_MAX. target: a dotted-decimal IPv4 address. */
OLVADI_API int32_t olvadi_create(olvadi_handle **out, const char *target, uint16_t port, uint32_t timeout_ms);
OLVADI_API int32_t olvadi_destroy(olvadi_handle *handle);
OLVADI_API int32_t olvadi_version_get(uint32_t *out);
OLVADI_API int32_t olvadi_timestamp_get(olvadi_handle *handle, uint32_t *first, uint32_t *second);
OLVADI_API int32_t olvadi_values_get(olvadi_handle *handle, olvadi_value *items, uint16_t count);
OLVADI_API int32_t olvadi_values_set(olvadi_handle *handle, const olvadi_value *items, uint16_t count,
                                     uint8_t wait_for_reply);

#ifdef __cplusplus
}
#endif

#endif /* OLVADI_H */
