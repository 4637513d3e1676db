// Account client benchmark: signed calls (GET /auth/me: sign, send, unwrap,
// read the record) per second with p50 and p99 latency, for 1 and 8
// callers, against the fake account service, with the curl command line
// sending the same signed requests beside it; then the cost of one preset
// model resolution (the catalogue, the key list and the reveal), with the
// service answering at once and with 20 ms per request. Run by hand on a
// release build:
//   build/release/bench/account_bench [calls]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/shopauth/account.h"
#include "internal/shopauth/client.h"
#include "internal/shopauth/service.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/httptest/process.h"

namespace {

namespace fa = testing::fakeaccount;
namespace sa = internal::shopauth;
using Clock = std::chrono::steady_clock;

// The result of one run: throughput over the wall time, and latencies in milliseconds.
struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

// Works on its own copy of the samples, so sorting does not disturb the caller's. There must be at
// least one sample, since the percentiles index into the vector. With 4000 samples p50 is the
// sorted value at index 2000 and p99 the one at 3960.
Figures Summarise(std::vector<double> ms, double wall_s) {
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.per_second = static_cast<double>(ms.size()) / wall_s;
  f.p50_ms = ms[ms.size() / 2];
  f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

// Runs the callers as threads that share one client. The calls are split by whole division, 4000
// over 8 giving 500 for each thread, and a remainder is not sent; the rate is worked out from the
// samples taken, not from the number asked for.
Figures Ours(sa::Client& client, int callers, int calls) {
  // One vector per caller, all made before the threads start, so a thread appends only to its own
  // and no lock is needed.
  std::vector<std::vector<double>> lat(callers);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    // The index is captured by value, because the loop moves on while the thread is running.
    threads.emplace_back([&, c] {
      for (int i = 0; i < calls / callers; ++i) {
        auto t0 = Clock::now();
        auto me = sa::Account(client).Me();
        if (!me) {
          // A failed call ends the whole benchmark, so the figures cover successful calls only.
          std::fprintf(stderr, "call failed: %s\n", me.error().message().c_str());
          std::exit(1);
        }
        lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  // The samples may be read only after the threads are joined; the wall time taken next covers
  // starting and joining them.
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return Summarise(all, wall);
}

// The same signed requests through the curl command line: one process per
// caller, each sending its share over one kept connection, every request
// with its own timestamp and signature.
Figures Curl(const fa::Server& fake, const std::string& token, int callers, int calls, const std::string& dir) {
  // The config files are written in full before the clock starts, so curl's signing cost is not in
  // its figures, while our client signs within the timed call.
  std::vector<std::string> configs;
  for (int c = 0; c < callers; ++c) {
    std::string path = dir + "/curl-" + std::to_string(c) + ".conf";
    std::ofstream out(path);
    for (int i = 0; i < calls / callers; ++i) {
      // Adding i keeps the timestamps within one file apart even when several requests are written
      // in the same millisecond.
      std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count() +
                                      i);
      // The signature covers the same ts that goes into the header below, so the two must come
      // from one value.
      std::string sig = sa::hmacSHA256Hex(fake.secret(), sa::signCanonical("GET", "/auth/me", ts, ""));
      // In a curl config "next" starts a new request with its own options, so url, headers, output
      // and write-out are repeated. The response goes to /dev/null, which leaves one time in
      // seconds per request on standard output.
      out << "next\nurl = \"" << fake.url("/auth/me") << "\"\n"
          << "header = \"X-Auth-Token: " << token << "\"\n"
          << "header = \"X-Timestamp: " << ts << "\"\n"
          << "header = \"X-Signature: " << sig << "\"\n"
          << "output = \"/dev/null\"\n"
          << "write-out = \"%{time_total}\\n\"\n";
    }
    configs.push_back(path);
  }
  // The wall time includes forking and starting curl, but the latencies are curl's own per-request
  // totals and do not.
  auto start = Clock::now();
  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  // Nothing buffered may leak into the children's output files.
  std::fflush(nullptr);
  for (int c = 0; c < callers; ++c) {
    std::string out = dir + "/curl-" + std::to_string(c) + ".out";
    outs.push_back(out);
    // The child sends its standard output to its own file and becomes curl, which inherits that
    // output. If curl cannot be started the child leaves through _exit, so it never goes on with
    // the parent's loop.
    pid_t pid = ::fork();
    if (pid == 0) {
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      (void)f;
      ::execlp("curl", "curl", "-s", "-K", configs[c].c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  // The output files are complete only once the children have ended, so they are read after this.
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& out : outs) {
    std::ifstream in(out);
    // Curl gives seconds and the figures are in milliseconds: 0.0015 becomes 1.5.
    for (double s; in >> s;) all.push_back(s * 1000);
  }
  // Reached when curl could not be run, for example; Summarise cannot take an empty set.
  if (all.empty()) {
    std::fprintf(stderr, "curl gave no timings\n");
    std::exit(1);
  }
  return Summarise(all, wall);
}

// Gives the mean time of n resolutions made one after another, not a percentile; n must be above
// zero. A result without a key counts as a failure and ends the program.
double ResolveMs(sa::Service& svc, int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto got = svc.ModelCatalog(kit::Context::Background());
    if (!got || got->APIKey.empty()) {
      std::fprintf(stderr, "catalogue failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

}  // namespace

// Starts the fake service, logs in, compares the two clients, then times model resolution without
// and with a delay. A setup step that fails ends the run with exit code 1.
int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 4000;
  auto fake = fa::Server::Start();
  if (!fake) return 1;
  std::string dir = testing::httptest::TempDir();
  auto made = sa::Client::NewClient((*fake)->base_url(), (*fake)->secret());
  if (!made) return 1;
  std::shared_ptr<sa::Client> client = *made;
  auto svc = sa::Service::NewService(dir, client, "");
  if (!svc || !(*svc)->Login("demo", "pa55-w0rd!", "1")) return 1;
  // Read after the login, since curl sends this token itself in its headers.
  std::string token = client->Token();

  // Warm both paths once.
  Ours(*client, 1, 50);
  Curl(**fake, token, 1, 50, dir);

  std::printf("signed GET /auth/me, %d calls\n", calls);
  std::printf("%-8s %-8s %12s %9s %9s\n", "client", "callers", "calls/s", "p50 ms", "p99 ms");
  // Both clients run at the same number of callers before the number changes, so neighbouring
  // lines of the table can be compared.
  for (int callers : {1, 8}) {
    Figures o = Ours(*client, callers, calls);
    std::printf("%-8s %-8d %12.0f %9.3f %9.3f\n", "ours", callers, o.per_second, o.p50_ms, o.p99_ms);
    Figures c = Curl(**fake, token, callers, calls, dir);
    std::printf("%-8s %-8d %12.0f %9.3f %9.3f\n", "curl", callers, c.per_second, c.p50_ms, c.p99_ms);
  }

  int n = 200;
  // Has to be measured before the delays below are set, as they stay in force for the rest of the
  // run.
  double fast = ResolveMs(**svc, n);
  (*fake)->SetDelay("/auth/models", std::chrono::milliseconds(20));
  (*fake)->SetDelay("/auth/me/ai-api-keys", std::chrono::milliseconds(20));
  (*fake)->SetDelay("/auth/me/ai-api-keys/9/reveal", std::chrono::milliseconds(20));
  // Fewer rounds than above, because the service now holds back its answers.
  double slow = ResolveMs(**svc, 20);
  // A yardstick for the slow figure, taken under the same delays. If a resolution takes about
  // three times as long, its requests wait for one another; if it takes about as long, they
  // overlap.
  double one = 0;
  {
    auto start = Clock::now();
    for (int i = 0; i < 20; ++i) (void)client->ListWebModels(kit::Context::Background());
    one = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / 20;
  }
  std::printf("\npreset model resolution (catalogue + key list + reveal)\n");
  std::printf("  service at once:        %.3f ms per resolution\n", fast);
  std::printf("  service 20 ms/request:  %.1f ms per resolution (one request alone %.1f ms)\n", slow, one);
  std::filesystem::remove_all(dir);
  return 0;
}
