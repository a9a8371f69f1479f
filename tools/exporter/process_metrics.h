// The standard process metrics of Prometheus's client libraries, read from
// /proc on Linux (process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds), and the exporter's build_info.
#pragma once

#include <string>

namespace exporter {

// Appends the process_* families of this process to `out`; a value that
// cannot be read is left out with its family.
void write_process_metrics(std::string *out);

// olvadi_exporter_build_info{version="2.1",library="2.1"} 1.
void write_build_info(std::string *out);

} // namespace exporter
