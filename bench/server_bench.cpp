// Measures the server binary: the time from process start to the first
// healthy answer, and health requests per second over keep-alive
// connections. Usage: server_bench <HalvoraCore> [connections] [seconds]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "testing/httptest/client.h"
#include "testing/httptest/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <HalvoraCore> [connections] [seconds]\n", argv[0]);
    return 2;
  }
  int conns = argc > 2 ? std::atoi(argv[2]) : 8;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string token(64, 'b');
  std::string dir = testing::httptest::TempDir();
  std::string bin = dir + "/halvora-core-bench";
  testing::httptest::CopyExecutable(argv[1], bin);
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};

  // Start-up, averaged over a few starts.
  double start_total_ms = 0;
  const int kStarts = 5;
  for (int i = 0; i < kStarts; ++i) {
    uint16_t port = testing::httptest::FreePort();
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"PORT", std::to_string(port)},
                                              {"DATA_DIR", dir + "/data"},
                                              {"LOCAL_API_TOKEN", token}};
    auto t0 = Clock::now();
    testing::httptest::Child child({bin}, env, dir);
    while (testing::httptest::Get(port, "/api/health", auth).status != 200) {
      if (Clock::now() - t0 > 30s) {
        std::fprintf(stderr, "server did not come up:\n%s\n", child.Output().c_str());
        return 1;
      }
      std::this_thread::sleep_for(1ms);
    }
    start_total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    child.Signal(SIGTERM);
    child.Wait(10s);
  }

  uint16_t port = testing::httptest::FreePort();
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"PORT", std::to_string(port)},
                                            {"DATA_DIR", dir + "/data"},
                                            {"LOCAL_API_TOKEN", token}};
  testing::httptest::Child child({bin}, env, dir);
  while (testing::httptest::Get(port, "/api/health", auth).status != 200) std::this_thread::sleep_for(5ms);

  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int c = 0; c < conns; ++c) {
    workers.emplace_back([&] {
      testing::httptest::Conn conn(port);
      testing::httptest::RequestSpec spec{"GET", "/api/health", auth, ""};
      while (!stop) {
        if (conn.Do(spec).status == 200) {
          ++done;
        } else {
          ++failed;
          return;
        }
      }
    });
  }
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  child.Signal(SIGTERM);
  child.Wait(10s);
  std::filesystem::remove_all(dir);

  std::printf("start to first healthy answer: %.1f ms (mean of %d starts)\n", start_total_ms / kStarts, kStarts);
  std::printf("health over %d keep-alive connections: %.0f requests/s (%ld requests, %ld failed, %.1f s)\n", conns,
              done / elapsed, done.load(), failed.load(), elapsed);
  return 0;
}
