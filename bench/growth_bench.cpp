// Measures how the server's memory grows over streamed turns, without the
// desktop around it. The server starts on a fresh data folder; one client
// reads the live socket as the web view does; the fake model answers each
// turn with deltas chat-completions deltas at full speed. Turns run over
// the instances one round at a time, every instance of a round streaming
// at once, each turn a further step of the same instance, and after each
// round the snapshot of one instance is read as the chat page reads it.
// The server's PSS and RSS (smaps_rollup) and its anonymous memory are
// printed at the first answer, idle, after the turns named by --at, some
// seconds after the last, and as long again after the instance list, the
// history list and every instance's snapshot were read, as walking the
// pages reads them.
// Usage: growth_bench <HalvoraCore> [--turns N] [--instances N] [--deltas N] [--at N,N,...] [--after S]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/core.h"
#include "bench/datafolder.h"
#include "bench/proc.h"
#include "kit/json.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"
#include "testing/httptest/websocket.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace ht = testing::httptest;

namespace {

const std::string kToken(64, 'g');

std::pair<int, kit::JSON> Call(uint16_t port, const std::string& method, const std::string& target,
                               const kit::JSON& body = nullptr) {
  auto r = bench::Call(port, kToken, method, target, body.is_null() ? "" : kit::Dump(body));
  auto parsed = kit::ParseJSON(r.body);
  return {r.status, parsed ? *parsed : kit::JSON()};
}

void PrintMemory(const std::string& label, pid_t pid) {
  bench::Rollup m = bench::ReadRollup(pid);
  std::printf("  %-34s PSS %6.1f MB  RSS %6.1f MB  anonymous %6.1f MB  (load %s)\n", label.c_str(), m.pss_mb,
              m.rss_mb, m.anon_mb, bench::Load().c_str());
}

// Waits until no instance is left unfinished.
bool AllCompleted(uint16_t port, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto [st, list] = Call(port, "GET", "/api/instances?limit=1000");
    bool done = st == 200 && list.is_array();
    if (done) {
      for (const auto& inst : list) done = done && inst.value("status", "") == "completed";
    }
    if (done) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <HalvoraCore> [--turns N] [--instances N] [--deltas N] [--at N,N,...] [--after S]\n",
                 argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int turns = 500, instances = 10, deltas = 2000, after = 12;
  std::set<int> at = {20, 100, 500};
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--turns" && i + 1 < argc) turns = std::atoi(argv[++i]);
    else if (a == "--instances" && i + 1 < argc) instances = std::atoi(argv[++i]);
    else if (a == "--deltas" && i + 1 < argc) deltas = std::atoi(argv[++i]);
    else if (a == "--after" && i + 1 < argc) after = std::atoi(argv[++i]);
    else if (a == "--at" && i + 1 < argc) {
      at.clear();
      std::istringstream in(argv[++i]);
      for (std::string n; std::getline(in, n, ',');) at.insert(std::atoi(n.c_str()));
    }
  }
  instances = std::max(1, instances);

  auto fake = bench::StartStreamingFake(deltas);
  if (!fake) return 1;

  std::string dir = ht::TempDir();
  bool healthy = false;
  bench::Core core = bench::StartCore(std::filesystem::absolute(argv[1]).string(), dir, kToken, &healthy);
  if (!healthy) {
    std::fprintf(stderr, "the server did not answer:\n%s\n", core.child->Output().c_str());
    return 1;
  }
  ht::Child& child = *core.child;
  const uint16_t port = core.port;
  std::printf("%d turns over %d instances, %d deltas an answer, at full speed\n", turns, instances, deltas);
  PrintMemory("at the first answer", child.pid());

  std::atomic<bool> stop{false};
  std::atomic<int64_t> frames{0};
  ht::WebSocketClient ws(port, "/api/instances/live", {{"Authorization", "Bearer " + kToken}});
  if (!ws.ok()) {
    std::fprintf(stderr, "the live socket was refused\n");
    return 1;
  }
  std::thread reader([&] {
    while (!stop && !ws.closed()) {
      if (ws.ReadText(100ms)) ++frames;
    }
  });

  // Every turn is a step of its instance.
  auto [mst, model] = Call(port, "POST", "/api/models", bench::FakeModel(fake->base_url(), 100000));
  if (mst != 200 || model["id"].is_null()) {
    std::fprintf(stderr, "create model: %d %s\n", mst, kit::Dump(model).c_str());
    return 1;
  }
  std::vector<std::string> ids;
  for (int i = 0; i < instances; ++i) {
    auto [st, inst] = Call(port, "POST", "/api/instances", {{"model_id", model["id"]}});
    if (st != 200 || !inst["id"].is_string()) {
      std::fprintf(stderr, "create instance: %d %s\n", st, kit::Dump(inst).c_str());
      return 1;
    }
    ids.push_back(inst["id"].get<std::string>());
  }
  std::this_thread::sleep_for(2s);
  PrintMemory("idle, instances made", child.pid());

  auto started = Clock::now();
  int done = 0;
  for (int round = 0; done < turns; ++round) {
    int now = std::min(instances, turns - done);
    for (int i = 0; i < now; ++i) {
      auto [st, body] =
          Call(port, "POST", "/api/instances/" + ids[i] + "/messages", {{"content", "第 " + std::to_string(round + 1) + " 轮"}});
      if (st != 202) {
        std::fprintf(stderr, "message: %d %s\n", st, kit::Dump(body).c_str());
        return 1;
      }
    }
    if (!AllCompleted(port, 600s)) {
      std::fprintf(stderr, "the turns of round %d did not complete\n", round + 1);
      return 1;
    }
    Call(port, "GET", "/api/instances/" + ids[round % now]);
    int before = done;
    done += now;
    for (int n : at) {
      if (n > before && n <= done) PrintMemory("after " + std::to_string(done) + " turns", child.pid());
    }
  }
  std::printf("  %d turns streamed in %.1f s, %lld frames read\n", turns,
              std::chrono::duration<double>(Clock::now() - started).count(), static_cast<long long>(frames.load()));
  std::this_thread::sleep_for(std::chrono::seconds(after));
  PrintMemory(std::to_string(after) + " s after the last turn", child.pid());
  // What walking the pages reads of the turns: the lists and every chat.
  Call(port, "GET", "/api/instances?limit=1000");
  Call(port, "GET", "/api/history?page=1&page_size=20");
  for (const auto& id : ids) Call(port, "GET", "/api/instances/" + id);
  std::this_thread::sleep_for(std::chrono::seconds(after));
  PrintMemory("the lists and every chat read, " + std::to_string(after) + " s later", child.pid());
  std::printf("  peak RSS %.1f MB\n", bench::StatusMB(child.pid(), "VmHWM"));

  stop = true;
  reader.join();
  ws.Close();
  child.Signal(SIGTERM);
  child.Wait(10s);
  fake->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
