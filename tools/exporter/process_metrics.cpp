/*
 * Reads this process's state from /proc and system calls on every call and appends it as metric
 * families, keeping nothing between calls. CPU, memory and start time come from one read of
 * /proc/self/stat, while descriptors and their limit are read separately, so one failing source
 * doesn't suppress the others. The build info is independent of all this and takes its versions
 * from the library and its header.
 */
#include "process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "exposition.h"
#include "olvadi.h"

namespace exporter {

namespace {

// Reads to the end of the stream rather than asking for a size, since /proc files report a size of
// 0. A file that can't be opened gives an empty string, which both callers treat as nothing found.
std::string file_text(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// /proc/self/stat's fields after the command (which may hold spaces and
// parentheses, hence the last ')'): field 3 is the state.
bool stat_fields(std::string *text_after_command)
{
    std::string text = file_text("/proc/self/stat");
    size_t close = text.rfind(')');
    // Skips the ')' and the space after it. The size check keeps substr from throwing when the
    // text ends right at the ')'.
    if (close == std::string::npos || close + 2 > text.size())
        return false;
    *text_after_command = text.substr(close + 2);
    return true;
}

// The boot time, from /proc/stat's btime line.
bool boot_time(double *seconds)
{
    std::istringstream lines(file_text("/proc/stat"));
    std::string line;
    // rfind with position 0 matches only at the start of the line, and the number begins after the
    // six characters of "btime ".
    while (std::getline(lines, line))
        if (line.rfind("btime ", 0) == 0) {
            *seconds = std::strtod(line.c_str() + 6, nullptr);
            return true;
        }
    return false;
}

void gauge(std::string *out, const char *name, const char *help, double value, const char *type = "gauge")
{
    write_family(out, name, help, type);
    write_sample(out, name, {}, value);
}

} // namespace

void write_process_metrics(std::string *out)
{
    std::string fields;
    if (stat_fields(&fields)) {
        // The text begins at field 3, so the loop index is the field number itself. Fields that
        // aren't wanted must still be read to keep the count in step.
        std::istringstream in(fields);
        std::string f;
        const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
        const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
        double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
        // Numbered as proc(5) numbers them; the command was field 2.
        for (int i = 3; i <= 24 && in >> f; ++i) {
            double v = std::strtod(f.c_str(), nullptr);
            if (i == 14)
                utime = v;
            else if (i == 15)
                stime = v;
            else if (i == 22)
                start = v;
            else if (i == 23)
                vsize = v;
            else if (i == 24)
                rss = v;
        }
        // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second make 3
        // seconds.
        gauge(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
              (utime + stime) / ticks, "counter");
        // The start field counts ticks since boot, so it needs the boot time to become an epoch
        // time. Without one the family is left out.
        double boot = 0;
        if (boot_time(&boot))
            gauge(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                  boot + start / ticks);
        // The resident size is counted in pages and needs the page size, while the virtual size is
        // already in bytes.
        gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", rss * page);
        gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", vsize);
    }
    // opendir takes a descriptor that appears in its own listing: with 0, 1 and 2 open, four
    // entries are counted and 3 is reported. The dot test drops "." and "..".
    if (DIR *d = opendir("/proc/self/fd")) {
        double n = 0;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
        gauge(out, "process_open_fds", "Number of open file descriptors.", n - 1); // less the directory's own
    }
    rlimit limit;
    // RLIM_INFINITY is a marker, not a count, so it is shown as infinity instead of a huge number.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        gauge(out, "process_max_fds", "Maximum number of open file descriptors.",
              limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                              : static_cast<double>(limit.rlim_cur));
}

void write_build_info(std::string *out)
{
    uint32_t v = 0;
    olvadi_version_get(&v);
    // The minor version is the low 8 bits and the major is everything above: 0x0201 gives 2 and 1,
    // shown as "2.1". The library label comes from the call at run time, the version label from
    // the constant compiled in.
    auto text = [](uint32_t version) { return std::to_string(version >> 8) + "." + std::to_string(version & 0xFF); };
    write_family(out, "olvadi_exporter_build_info",
                 "A metric with a constant 1 labelled by the exporter's version and the library's", "gauge");
    write_sample(out, "olvadi_exporter_build_info", {{"library", text(v)}, {"version", text(OLVADI_VERSION)}}, 1);
}

} // namespace exporter
