// Figures of a running process that benchmarks read from /proc.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace bench {

// User plus system CPU time of a process, in milliseconds.
inline double CPUms(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A memory line of /proc/<pid>/status ("VmRSS", "VmHWM") in MB.
inline double StatusMB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  return 0;
}

// The memory lines of /proc/<pid>/smaps_rollup, in MB.
struct Rollup {
  double pss_mb = 0, rss_mb = 0, anon_mb = 0;
};

inline Rollup ReadRollup(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Rollup r;
  std::string key;
  double kb = 0;
  std::string unit;
  while (f >> key) {
    if (key == "Pss:" && f >> kb >> unit) r.pss_mb = kb / 1024;
    else if (key == "Rss:" && f >> kb >> unit) r.rss_mb = kb / 1024;
    else if (key == "Anonymous:" && f >> kb >> unit) r.anon_mb = kb / 1024;
  }
  return r;
}

// The load averages of the machine ("1.02 0.98 0.91").
inline std::string Load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace bench
