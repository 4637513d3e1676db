// Measures the server binary side by side with the Gin frame (the reference
// HTTP frame under ../shared/anchors/gin-frame, built here when Go is
// installed):
//   - GET /api/health with the token over 1, 32 and 256 keep-alive
//     connections, driven by wrk: requests per second, p50 and p99 latency
//     and the CPU time the server spent per request (user + system, read
//     from /proc), for both servers in alternating rounds of one run, with
//     the ratio of the medians;
//   - start to the first healthy answer, the median of 20 starts, with an
//     empty data folder (the server's starts and Gin's taking turns, so that
//     a load that comes and goes meets both alike) and with a filled one
//     (stores made by an earlier start, and 200 stored instances of 100
//     records each);
//   - resident memory once the first healthy answer came and the server
//     sat idle for half a second.
// The machine may be shared: the CPU time per request is the steadiest of
// these figures, and the alternating rounds share whatever load there is.
//   - the same start and idle memory with a data folder as the whole
//     composition meets it: a 10,000-file library (set through
//     PUT /api/archives/workspace, which scans it), 1,000 notebook pages
//     (through the notebook routes), 20 Douyin analyses of 200 works and
//     100,000 customer-finding leads (written by social_bench); resident memory once the first index
//     pass of that library finished, at a later start's first healthy
//     answer, and once that start's scan and index pass finished. A pass
//     counts as finished when the library reports its scan done and the
//     process then spent under 10 ms of CPU in two half-seconds in a row.
// With --server-cpus and --client-cpus (taskset lists such as 6,7 and 5)
// both servers run on the one set of cores and wrk and this program on
// the other, so that other work on a shared machine disturbs them less.
// Usage: server_bench <HalvoraCore> [--gin <dir of main.go>] [--seconds N] [--rounds N] [--no-full]
//                     [--server-cpus LIST] [--client-cpus LIST]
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

#include "bench/datafolder.h"
#include "bench/proc.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace ht = testing::httptest;

namespace {

const std::string kToken(64, 'b');

// The cores the servers and wrk run on (taskset lists); empty for any.
std::string g_server_cpus, g_client_cpus;

std::vector<std::string> Pinned(std::vector<std::string> argv) {
  if (g_server_cpus.empty()) return argv;
  argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", g_server_cpus});
  return argv;
}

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

double CPUms(pid_t pid) { return bench::CPUms(pid); }

double RSSMB(pid_t pid) { return bench::StatusMB(pid, "VmRSS"); }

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
  std::string cmd = (g_client_cpus.empty() ? "" : "taskset -c " + g_client_cpus + " ") + "wrk -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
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
  s.child = std::make_unique<ht::Child>(Pinned(t.argv), Env(s.port, t.data), cwd);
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

// Starts each target in turn, the given number of times over, so that a
// load on the machine that comes and goes meets them alike: the median
// start of each, in the targets' order.
std::optional<std::vector<double>> MedianStarts(const std::vector<const Target*>& targets, const std::string& cwd,
                                                bool fresh, int starts) {
  std::vector<std::vector<double>> ms(targets.size());
  for (int i = 0; i < starts; ++i) {
    for (size_t k = 0; k < targets.size(); ++k) {
      const Target& t = *targets[k];
      if (fresh && !t.data.empty()) fs::remove_all(t.data);
      auto s = Start(t, cwd);
      if (!s) return std::nullopt;
      ms[k].push_back(s->start_ms);
      Stop(*s);
    }
  }
  std::vector<double> out;
  for (auto& m : ms) out.push_back(Median(m));
  return out;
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

// ---- the data folder of the whole composition: a file library and notebook
// pages

// The library's scan state: its last scan time, "" while a scan runs.
std::string ScanStamp(uint16_t port) {
  auto r = bench::Call(port, kToken, "GET", "/api/archives/workspace", "");
  if (r.status != 200 || bench::JSONMember(r.body, "scanning") != "false") return "";
  return bench::JSONMember(r.body, "last_scanned_at");
}

// Waits until the process spent under 10 ms of CPU time in each of two
// half-second windows in a row (its background passes are done); false at
// the limit.
bool WaitQuiet(pid_t pid, std::chrono::seconds limit) {
  auto t0 = Clock::now();
  int quiet = 0;
  double last = CPUms(pid);
  while (Clock::now() - t0 < limit) {
    std::this_thread::sleep_for(500ms);
    double now = CPUms(pid);
    quiet = now - last < 10 ? quiet + 1 : 0;
    last = now;
    if (quiet >= 2) return true;
  }
  return false;
}

// Gin figures to print beside the server's, and the frame to start again.
struct GinFigures {
  const Target* target = nullptr;
  double rss_mb = 0;
};

// Start-up and idle memory with a data folder as the whole composition
// meets it: a 10,000-file library, 1,000 notebook pages, 20 analyses and
// 100,000 leads.
bool FullFolderFigures(const std::string& bin, const std::string& dir, const std::optional<GinFigures>& gin,
                       int starts_each) {
  const int kFiles = 10000, kPages = 1000, kAnalyses = 20, kLeads = 100000;
  Target full{"server", {bin}, dir + "/full"};
  std::string library = dir + "/library";
  fs::remove_all(full.data);
  fs::remove_all(library);
  auto made = Clock::now();
  bench::MakeArchiveFolder(library, kFiles);
  auto s = Start(full, dir);
  if (!s) return false;
  auto set_at = Clock::now();
  auto r = bench::Call(s->port, kToken, "PUT", "/api/archives/workspace", "{\"root_path\":\"" + library + "\"}");
  if (r.status != 200) {
    std::fprintf(stderr, "set library root: %d %s\n", r.status, r.body.c_str());
    return false;
  }
  double scan_s = std::chrono::duration<double>(Clock::now() - set_at).count();
  if (!bench::MakePages(s->port, kToken, kPages)) return false;
  auto index_at = Clock::now();
  bool indexed = WaitQuiet(s->child->pid(), 600s);
  std::printf("data folder with a %d-file library and %d notebook pages (made in %.1f s):\n", kFiles, kPages,
              std::chrono::duration<double>(Clock::now() - made).count());
  std::printf("  first scan of the library %.1f s (PUT /api/archives/workspace); pages and first index pass %.1f s%s\n",
              scan_s, std::chrono::duration<double>(Clock::now() - index_at).count(),
              indexed ? "" : " (still busy at the limit)");
  std::printf("  idle RSS once that first index pass finished: %.1f MB\n", RSSMB(s->child->pid()));
  Stop(*s);
  // The social data, written by social_bench beside this program.
  std::string social = bench::FillSocial(full.data, kAnalyses, kLeads);
  std::printf("  and %s\n", social.c_str());

  std::vector<const Target*> both = {&full};
  if (gin) both.push_back(gin->target);
  auto starts = MedianStarts(both, dir, false, starts_each);
  if (!starts) return false;
  std::printf("  start to first healthy answer, median of %d: server %.1f ms", starts_each, (*starts)[0]);
  if (gin) {
    std::printf(", gin %.1f ms (no data folder, started in turn with it), ratio %.2f x", (*starts)[1],
                (*starts)[0] / (*starts)[1]);
  }
  std::printf("\n");

  s = Start(full, dir);
  if (!s) return false;
  double first_rss = RSSMB(s->child->pid());
  auto t0 = Clock::now();
  // The start's own scan, then its index pass.
  while (ScanStamp(s->port).empty() && Clock::now() - t0 < 120s) std::this_thread::sleep_for(20ms);
  bool quiet = WaitQuiet(s->child->pid(), 300s);
  std::printf("  idle RSS: server %.1f MB at the first healthy answer, %.1f MB once the start's scan and index "
              "pass finished (%.1f s)%s",
              first_rss, RSSMB(s->child->pid()), std::chrono::duration<double>(Clock::now() - t0).count(),
              quiet ? "" : " (still busy at the limit)");
  if (gin) std::printf("; gin %.1f MB", gin->rss_mb);
  std::printf("\n");
  Stop(*s);
  fs::remove_all(full.data);
  fs::remove_all(library);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <HalvoraCore> [--gin <dir>] [--seconds N] [--rounds N] [--no-full] "
                 "[--server-cpus LIST] [--client-cpus LIST]\n", argv[0]);
    return 2;
  }
  std::string gin_dir = std::string(HALVORA_SOURCE_DIR) + "/../shared/anchors/gin-frame";
  if (!fs::exists(gin_dir)) gin_dir = std::string(HALVORA_SOURCE_DIR) + "/../../shared/anchors/gin-frame";
  int seconds = 4, rounds = 3;
  bool full_folder = true;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-full") {
      full_folder = false;
      continue;
    }
    if (i + 1 >= argc) break;
    ++i;
    if (a == "--gin") gin_dir = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i]);
    if (a == "--rounds") rounds = std::atoi(argv[i]);
    if (a == "--server-cpus") g_server_cpus = argv[i];
    if (a == "--client-cpus") g_client_cpus = argv[i];
  }
  if (!g_client_cpus.empty()) {
    // This program polls the servers as they start: it runs beside wrk.
    std::system(("taskset -cp " + g_client_cpus + " " + std::to_string(::getpid()) + " >/dev/null").c_str());
  }
  std::string dir = ht::TempDir();
  std::string bin = dir + "/halvora-core-bench";
  ht::CopyExecutable(argv[1], bin);
  std::vector<Target> targets = {{"server", {bin}, dir + "/data"}};
  if (std::string gin = BuildGin(gin_dir, dir); !gin.empty()) targets.push_back({"gin", {gin}, ""});

  // Start-up and idle memory. The empty starts of the server and of Gin
  // take turns.
  const int kStarts = 20;
  std::optional<GinFigures> gin;
  if (targets.size() > 1) gin = GinFigures{.target = &targets[1]};
  std::printf("start to first healthy answer (median of %d starts, the server and gin in turn):\n", kStarts);
  std::vector<const Target*> all;
  for (const auto& t : targets) all.push_back(&t);
  auto empty = MedianStarts(all, dir, true, kStarts);
  if (!empty) return 1;
  {
    // Fill the data folder: the stores made by a start, then instances
    // with their records written by history_bench beside this program.
    const Target& t = targets[0];
    auto s = Start(t, dir);
    if (!s) return 1;
    Stop(*s);
    std::string fill = fs::read_symlink("/proc/self/exe").parent_path().string() + "/history_bench";
    std::string made = "no instances: history_bench not built";
    if (fs::exists(fill) &&
        std::system(("'" + fill + "' --fill '" + t.data + "/agent.db' 200 100").c_str()) == 0) {
      made = "200 instances x 100 records";
    }
    auto filled = MedianStarts({&t}, dir, false, kStarts);
    if (!filled) return 1;
    std::printf("  %-7s %7.1f ms empty data folder, %7.1f ms filled (%s)\n", t.name.c_str(), (*empty)[0],
                (*filled)[0], made.c_str());
  }
  if (gin) {
    std::printf("  %-7s %7.1f ms\n", gin->target->name.c_str(), (*empty)[1]);
    std::printf("  ratio   %7.2f x empty data folder\n", (*empty)[0] / (*empty)[1]);
  }
  std::printf("idle RSS after the first healthy answer and 0.5 s:\n");
  for (const auto& t : targets) {
    if (!t.data.empty()) fs::remove_all(t.data);
    auto s = Start(t, dir);
    if (!s) return 1;
    std::this_thread::sleep_for(500ms);
    double rss = RSSMB(s->child->pid());
    std::printf("  %-7s %7.1f MB (empty data folder)\n", t.name.c_str(), rss);
    if (t.data.empty() && gin) gin->rss_mb = rss;
    Stop(*s);
  }
  if (!full_folder) {
    std::printf("data folder with a library and notebook pages: skipped (--no-full)\n");
  } else if (!FullFolderFigures(bin, dir, gin, kStarts)) {
    return 1;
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
