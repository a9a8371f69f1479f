// The open-file limit: each kept handle holds two descriptors (its socket
// and the lock on its endpoints), each HTTP worker one connection. The soft
// limit is raised to the hard one at start, as Prometheus's own exporters
// do, and checked against what --handle.max asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace exporter {

inline constexpr uint64_t DESCRIPTORS_PER_HANDLE = 2;
// Standard streams, the listening socket, the configuration being read, and
// room for the library and the system to open a few of their own.
inline constexpr uint64_t DESCRIPTORS_SPARE = 64;

struct open_file_limit {
    uint64_t before = 0; // the soft limit as the process started
    uint64_t soft = 0;   // after raising
    uint64_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard one. False with `error` set
// when the limits cannot be read or set (the soft one is then unchanged).
bool raise_open_file_limit(open_file_limit *out, std::string *error);

// The descriptors the exporter may hold at once with `max_handles` kept
// handles and `http_threads` connections being served.
uint64_t descriptors_needed(size_t max_handles, size_t http_threads);

// Empty when `soft` leaves room for that; otherwise a warning with the
// numbers and what to do.
std::string open_file_limit_warning(size_t max_handles, size_t http_threads, uint64_t soft);

} // namespace exporter
