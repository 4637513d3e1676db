// Measures the server binary side by side with the Gin frame (the reference
// HTTP frame under ../shared/anchors/gin-frame, built here when Go is
// installed):
//   - GET /api/health with the token over 1, 32 and 256 keep-alive
//     connections, driven by wrk: requests per second, p50 and p99 latency
//     and the CPU time the server spent per request (user + system, read
//     from /proc), for both servers in alternating rounds of one run, with
//     the ratio of the medians;
//   - start to the first healthy answer, the median of 10 starts, with an
//     empty data folder and with a filled one (stores made by an earlier
//     start, and 200 stored instances of 100 records each);
//   - resident memory once the first healthy answer came and the server
//     sat idle for half a second.
// The machine may be shared: the CPU time per request is the steadiest of
// these figures, and the alternating rounds share whatever load there is.
// Usage: server_bench <HalvoraCore> [--gin <dir of main.go>] [--seconds N] [--rounds N]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/httptest/client.h"
#include "testing/httptest/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace ht = testing::httptest;

namespace {

const std::string kToken(64, 'b');

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool OnPath(const std::string& prog) {
  return std::system(("command -v " + prog + " >/dev/null 2>&1").c_str()) == 0;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// User plus system CPU time of a process, in milliseconds.
double CPUms(pid_t pid) {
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

double RSSMB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// A latency of wrk's output ("1.23ms", "456.00us", "1.02s") in milliseconds.
double WrkMs(const std::string& v) {
  double x = std::atof(v.c_str());
  if (v.find("us") != std::string::npos) return x / 1000;
  if (v.find("ms") != std::string::npos) return x;
  if (v.find('s') != std::string::npos) return x * 1000;
  return x;
}

struct Round {
  double rps = 0, p50 = 0, p99 = 0, cpu_us = 0;
};

std::optional<Round> Wrk(uint16_t port, pid_t pid, int conns, int seconds) {
  int threads = std::min(conns, 2);
  std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                    std::to_string(seconds) + "s --latency -H 'Authorization: Bearer " + kToken +
                    "' http://127.0.0.1:" + std::to_string(port) + "/api/health 2>&1";
  double cpu0 = CPUms(pid);
  std::string out = Run(cmd);
  double cpu1 = CPUms(pid);
  Round r;
  std::istringstream in(out);
  std::string line;
  long requests = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string a, b;
    ls >> a >> b;
    if (a == "50%") r.p50 = WrkMs(b);
    if (a == "99%") r.p99 = WrkMs(b);
    if (a == "Requests/sec:") r.rps = std::atof(b.c_str());
    if (line.find("requests in") != std::string::npos) requests = std::atol(a.c_str());
  }
  if (r.rps == 0 || requests == 0) {
    std::fprintf(stderr, "wrk failed:\n%s\n", out.c_str());
    return std::nullopt;
  }
  r.cpu_us = (cpu1 - cpu0) * 1000.0 / static_cast<double>(requests);
  return r;
}

struct Target {
  std::string name;
  std::vector<std::string> argv;
  std::string data;  // data folder; empty for the Gin frame
};

std::map<std::string, std::string> Env(uint16_t port, const std::string& data) {
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"PORT", std::to_string(port)},
                                            {"LOCAL_API_TOKEN", kToken},
                                            {"GIN_MODE", "release"}};
  if (!data.empty()) {
    env["DATA_DIR"] = data;
    env["HALVORA_SECRET_KEY_FILE"] = data + "/../secret.key";
  }
  return env;
}

const std::vector<std::pair<std::string, std::string>>& Auth() {
  static const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + kToken}};
  return auth;
}

// A started server that answered its first health request.
struct Started {
  std::unique_ptr<ht::Child> child;
  uint16_t port = 0;
  double start_ms = 0;
};

std::optional<Started> Start(const Target& t, const std::string& cwd) {
  Started s;
  s.port = ht::FreePort();
  auto t0 = Clock::now();
  s.child = std::make_unique<ht::Child>(t.argv, Env(s.port, t.data), cwd);
  while (ht::Get(s.port, "/api/health", Auth()).status != 200) {
    if (Clock::now() - t0 > 30s) {
      std::fprintf(stderr, "%s did not come up:\n%s\n", t.name.c_str(), s.child->Output().c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(200us);
  }
  s.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return s;
}

void Stop(Started& s) {
  s.child->Signal(SIGTERM);
  s.child->Wait(15s);
}

std::optional<double> MedianStart(const Target& t, const std::string& cwd, bool fresh, int starts) {
  std::vector<double> ms;
  for (int i = 0; i < starts; ++i) {
    if (fresh && !t.data.empty()) fs::remove_all(t.data);
    auto s = Start(t, cwd);
    if (!s) return std::nullopt;
    ms.push_back(s->start_ms);
    Stop(*s);
  }
  return Median(ms);
}

// Builds the Gin frame; empty when Go or the sources are missing.
std::string BuildGin(const std::string& dir, const std::string& out_dir) {
  if (!OnPath("go")) {
    std::printf("Gin frame: Go is not installed (Debian golang-go and golang-github-gin-gonic-gin-dev); "
                "measuring the server alone\n");
    return "";
  }
  if (!fs::exists(dir + "/main.go")) {
    std::printf("Gin frame: no main.go in %s; measuring the server alone\n", dir.c_str());
    return "";
  }
  std::string bin = out_dir + "/gin-frame";
  std::string cmd = "cd '" + dir + "' && GOPATH=/usr/share/gocode GO111MODULE=off GOCACHE='" + out_dir +
                    "/gocache' go build -o '" + bin + "' main.go 2>&1";
  std::string out = Run(cmd);
  if (!fs::exists(bin)) {
    std::printf("Gin frame: build failed; measuring the server alone\n%s\n", out.c_str());
    return "";
  }
  return bin;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <HalvoraCore> [--gin <dir>] [--seconds N] [--rounds N]\n", argv[0]);
    return 2;
  }
  std::string gin_dir = std::string(HALVORA_SOURCE_DIR) + "/../shared/anchors/gin-frame";
  if (!fs::exists(gin_dir)) gin_dir = std::string(HALVORA_SOURCE_DIR) + "/../../shared/anchors/gin-frame";
  int seconds = 4, rounds = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--gin") gin_dir = argv[i + 1];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  std::string dir = ht::TempDir();
  std::string bin = dir + "/halvora-core-bench";
  ht::CopyExecutable(argv[1], bin);
  std::vector<Target> targets = {{"server", {bin}, dir + "/data"}};
  if (std::string gin = BuildGin(gin_dir, dir); !gin.empty()) targets.push_back({"gin", {gin}, ""});

  // Start-up and idle memory.
  const int kStarts = 10;
  std::printf("start to first healthy answer (median of %d starts):\n", kStarts);
  for (const auto& t : targets) {
    auto empty = MedianStart(t, dir, true, kStarts);
    if (!empty) return 1;
    if (t.data.empty()) {
      std::printf("  %-7s %7.1f ms\n", t.name.c_str(), *empty);
      continue;
    }
    // Fill the data folder: the stores made by a start, then instances
    // with their records written by history_bench beside this program.
    auto s = Start(t, dir);
    if (!s) return 1;
    Stop(*s);
    std::string fill = fs::read_symlink("/proc/self/exe").parent_path().string() + "/history_bench";
    std::string made = "no instances: history_bench not built";
    if (fs::exists(fill) &&
        std::system(("'" + fill + "' --fill '" + t.data + "/agent.db' 200 100").c_str()) == 0) {
      made = "200 instances x 100 records";
    }
    auto filled = MedianStart(t, dir, false, kStarts);
    if (!filled) return 1;
    std::printf("  %-7s %7.1f ms empty data folder, %7.1f ms filled (%s)\n", t.name.c_str(), *empty, *filled,
                made.c_str());
  }
  std::printf("idle RSS after the first healthy answer and 0.5 s:\n");
  for (const auto& t : targets) {
    if (!t.data.empty()) fs::remove_all(t.data);
    auto s = Start(t, dir);
    if (!s) return 1;
    std::this_thread::sleep_for(500ms);
    std::printf("  %-7s %7.1f MB (empty data folder)\n", t.name.c_str(), RSSMB(s->child->pid()));
    Stop(*s);
  }

  if (!OnPath("wrk")) {
    std::printf("throughput: wrk is not installed (Debian wrk); skipped\n");
    fs::remove_all(dir);
    return 0;
  }
  std::vector<Started> running;
  for (const auto& t : targets) {
    auto s = Start(t, dir);
    if (!s) return 1;
    running.push_back(std::move(*s));
  }
  std::printf("GET /api/health with the token, wrk, %d alternating rounds of %d s:\n", rounds, seconds);
  for (int conns : {1, 32, 256}) {
    std::vector<std::vector<Round>> got(targets.size());
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < targets.size(); ++i) {
        auto w = Wrk(running[i].port, running[i].child->pid(), conns, seconds);
        if (!w) return 1;
        got[i].push_back(*w);
      }
    }
    std::vector<double> rps_med;
    std::vector<double> p99_med;
    for (size_t i = 0; i < targets.size(); ++i) {
      std::vector<double> rps, p50, p99, cpu;
      for (const auto& r : got[i]) {
        rps.push_back(r.rps);
        p50.push_back(r.p50);
        p99.push_back(r.p99);
        cpu.push_back(r.cpu_us);
      }
      rps_med.push_back(Median(rps));
      p99_med.push_back(Median(p99));
      std::printf("  %3d conns %-7s %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms  cpu %5.1f us/req  (rounds:", conns,
                  targets[i].name.c_str(), Median(rps), Median(p50), Median(p99), Median(cpu));
      for (double x : rps) std::printf(" %.0f", x);
      std::printf(")\n");
    }
    if (targets.size() > 1) {
      std::printf("  %3d conns ratio   %9.2f x req/s, p99 %.2f x\n", conns, rps_med[0] / rps_med[1],
                  p99_med[0] / p99_med[1]);
    }
  }
  for (auto& s : running) Stop(s);
  fs::remove_all(dir);
  return 0;
}
