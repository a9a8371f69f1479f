/*
 * Lifts the process's soft descriptor limit to its hard one, then works out from handle and thread
 * counts whether a soft limit suffices. The check takes that limit as an argument and makes no
 * system call.
 */
#include "open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace exporter {

bool raise_open_file_limit(open_file_limit *out, std::string *error)
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) {
        *error = std::string("cannot read the open-file limit: ") + std::strerror(errno);
        return false;
    }
    // Stored before the raise is tried, so both hold even when it fails; a failed read leaves the
    // struct untouched.
    out->before = r.rlim_cur;
    out->hard = r.rlim_max;
    if (r.rlim_cur < r.rlim_max) {
        // The copy keeps the old soft limit in r for the failure path.
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            *error = std::string("cannot raise the open-file limit: ") + std::strerror(errno);
            out->soft = r.rlim_cur;
            return false;
        }
    }
    out->soft = r.rlim_max;
    return true;
}

uint64_t descriptors_needed(size_t max_handles, size_t http_threads)
{
    // Widened first, so the product is 64-bit: 100 handles and 8 threads need 200 + 8 + 64 = 272.
    return static_cast<uint64_t>(max_handles) * DESCRIPTORS_PER_HANDLE + http_threads + DESCRIPTORS_SPARE;
}

std::string open_file_limit_warning(size_t max_handles, size_t http_threads, uint64_t soft)
{
    const uint64_t needed = descriptors_needed(max_handles, http_threads);
    if (soft >= needed)
        return std::string();
    // Idle HTTP workers hold no connection: the room counted is the most
    // there is, with none open.
    const uint64_t room = soft > DESCRIPTORS_SPARE ? (soft - DESCRIPTORS_SPARE) / DESCRIPTORS_PER_HANDLE : 0;
    // With soft 256 and those 272 needed, room is (256 - 64) / 2 = 96; at 64 or below it is 0, as
    // the unsigned subtraction would wrap.
    return "the open-file limit is " + std::to_string(soft) + ", but --handle.max=" + std::to_string(max_handles) +
           " needs " + std::to_string(needed) + " descriptors (" + std::to_string(DESCRIPTORS_PER_HANDLE) +
           " a handle, " + std::to_string(http_threads) + " for HTTP connections, " +
           std::to_string(DESCRIPTORS_SPARE) + " spare): beyond about " + std::to_string(room) +
           " devices (fewer while HTTP connections are open), new devices will fail with 14; raise the hard limit "
           "(LimitNOFILE= in the unit, ulimit -Hn) "
           "or lower --handle.max";
}

} // namespace exporter
