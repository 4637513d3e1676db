// Shared by the store benchmarks: timing a repository call over several
// runs, and the same SQL run by the sqlite3 shell on the same file for the
// floor beside it. Figures are medians: wall time, and CPU time (user+sys)
// for the repository and the shell alike, since the machine may be busy.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kit/error.h"

namespace storebench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline void Check(const kit::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

struct Figures {
  double wall_ms = 0;
  double cpu_ms = 0;
  size_t rows = 0;
};

// Runs fn `runs` times after one warm-up; fn gives the number of rows.
inline Figures Measure(int runs, const std::function<size_t()>& fn) {
  Figures f;
  f.rows = fn();
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    double c0 = CPUSeconds();
    fn();
    cpu.push_back((CPUSeconds() - c0) * 1000);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  f.wall_ms = Median(wall);
  f.cpu_ms = Median(cpu);
  return f;
}

// The "real" milliseconds of each statement in each run through
// "sqlite3 <file>" with ".timer on", after one run that warms up:
// times[run][statement], and the same for "user"+"sys" in cpu.
struct ShellTimes {
  std::vector<std::vector<double>> real;
  std::vector<std::vector<double>> cpu;
};
inline ShellTimes ShellEach(const std::string& file, int runs, const std::vector<std::string>& statements) {
  fs::path script = fs::temp_directory_path() / fmt::format("storebench_{}.sql", ::getpid());
  {
    std::ofstream out(script);
    out << ".timer on\n.output /dev/null\n";
    for (int i = 0; i < runs + 1; ++i) {
      for (const auto& s : statements) out << s << ";\n";
    }
  }
  std::string cmd = fmt::format("sqlite3 '{}' < '{}'", file, script.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    std::perror("popen sqlite3");
    std::exit(1);
  }
  ShellTimes out;
  std::vector<double> run_real, run_cpu;
  char line[512];
  size_t n = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    double r = 0, u = 0, s = 0;
    if (std::sscanf(line, "Run Time: real %lf user %lf sys %lf", &r, &u, &s) != 3) continue;
    run_real.push_back(r * 1000);
    run_cpu.push_back((u + s) * 1000);
    if (++n % statements.size() == 0) {
      if (n > statements.size()) {  // the first run warms up
        out.real.push_back(std::move(run_real));
        out.cpu.push_back(std::move(run_cpu));
      }
      run_real.clear();
      run_cpu.clear();
    }
  }
  ::pclose(p);
  fs::remove(script);
  return out;
}

// The same statements through the shell: the median of the per-run sums
// of "real" and of "user"+"sys" over the statements.
inline Figures Shell(const std::string& file, int runs, const std::vector<std::string>& statements) {
  ShellTimes times = ShellEach(file, runs, statements);
  std::vector<double> real, cpu;
  for (size_t r = 0; r < times.real.size(); ++r) {
    double run_real = 0, run_cpu = 0;
    for (double v : times.real[r]) run_real += v;
    for (double v : times.cpu[r]) run_cpu += v;
    real.push_back(run_real);
    cpu.push_back(run_cpu);
  }
  return Figures{Median(real), Median(cpu), 0};
}

inline void Report(const char* name, const Figures& repo, const Figures& shell) {
  std::printf("%-44s rows %5zu | store %9.3f ms wall %9.3f ms cpu | sqlite3 %9.3f ms real %9.3f ms cpu\n", name,
              repo.rows, repo.wall_ms, repo.cpu_ms, shell.wall_ms, shell.cpu_ms);
}

}  // namespace storebench
