#pragma once
// The CPU time the benchmarks report: a clock of the process or the calling thread, and the time
// the runtime's worker threads ("korvane-io") spent on a CPU, from the scheduler's accounting.

#include <dirent.h>
#include <time.h>

#include <fstream>
#include <string>

namespace korvane::bench {

inline double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline double worker_cpu_seconds() {
    double total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name != "korvane-io") continue;
        std::ifstream schedstat(base + "/schedstat");
        unsigned long long on_cpu_ns = 0;
        schedstat >> on_cpu_ns;
        total += double(on_cpu_ns) * 1e-9;
    }
    closedir(tasks);
    return total;
}

}  // namespace korvane::bench
