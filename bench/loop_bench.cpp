// Measures the turn loop with many instances at once: N instances each run
// R messages against a fake chat-completions stream of K text chunks sent as
// fast as the endpoint can write them. Each chunk carries the moment it left
// the endpoint, so the bench reports
//   - events per second through the loop's emitter (all kinds), and
//   - the delay of a chunk from leaving the endpoint to entering the event
//     bus (p50/p99/max), and to a subscriber receiving it from the bus.
// With a pace, the endpoint waits that long before each chunk, as a real
// model streams; without one the delay mostly shows the backlog of a burst.
// Usage: loop_bench [instances=20] [runs=5] [chunks=200] [pace_ms=0]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/core/core.h"
#include "harness/eventbus/bus.h"
#include "harness/loop/loop.h"
#include "harness/provider/mode/router.h"
#include "harness/provider/openaichat/provider.h"
#include "harness/provider/openairesp/provider.h"
#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "testing/fakemodel/fakemodel.h"

namespace fm = testing::fakemodel;
using Clock = std::chrono::steady_clock;
using harness::core::Event;

namespace {

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// In front of the bus: counts every event and times each stamped delta as
// it enters the bus.
class Timing : public harness::core::Emitter {
 public:
  explicit Timing(std::shared_ptr<harness::core::Emitter> bus) : bus_(std::move(bus)) {}
  void Emit(Event ev) override {
    events.fetch_add(1, std::memory_order_relaxed);
    if (ev.Type == harness::core::kEventMessageDelta && !ev.Text.empty()) {
      int64_t sent = std::strtoll(ev.Text.c_str(), nullptr, 10);
      int64_t d = NowNs() - sent;
      std::lock_guard lk(mu_);
      to_bus_.push_back(d);
    }
    bus_->Emit(std::move(ev));
  }
  std::vector<int64_t> ToBus() {
    std::lock_guard lk(mu_);
    return to_bus_;
  }
  std::atomic<int64_t> events{0};

 private:
  std::shared_ptr<harness::core::Emitter> bus_;
  std::mutex mu_;  // guards to_bus_
  std::vector<int64_t> to_bus_;
};

class Resolver : public harness::loop::ModelResolver {
 public:
  explicit Resolver(std::string base) : base_(std::move(base)) {}
  kit::Result<harness::core::ModelConfig> Resolve(const kit::Context&, std::string_view id) override {
    harness::core::ModelConfig m;
    m.ID = std::string(id);
    m.Name = "bench";
    m.Model = "bench-model";
    m.APIKey = "sk-bench";
    m.BaseURL = base_;
    m.ChatMode = harness::core::kChatModeCompletions;
    m.SystemPrompt = "You are a benchmark.";
    m.ExtraBody = kit::JSON::object();
    m.MaxSteps = 1000000;
    return m;
  }

 private:
  std::string base_;
};

class Section : public harness::loop::SkillPrompt {
 public:
  kit::Result<std::string> Prompt(const kit::Context&) override { return std::string("section text"); }
  kit::Status SyncWorkspace(const kit::Context&, std::string_view) override { return {}; }
};

fm::Reply StampedStream(int chunks, std::chrono::milliseconds pace) {
  fm::Reply r = fm::Reply::Stream({});
  r.Add(fm::SseData(fm::chat::Chunk("chatcmpl-bench", {{"role", "assistant"}, {"content", ""}}).dump()));
  for (int i = 0; i < chunks; ++i) {
    r.AddMade(
        [] {
          return fm::SseData(fm::chat::Chunk("chatcmpl-bench", {{"content", std::to_string(NowNs()) + " "}}).dump());
        },
        pace);
  }
  r.Add(fm::SseData(fm::chat::Chunk("chatcmpl-bench", nlohmann::json::object(), "stop").dump()));
  r.Add(fm::SseData(fm::chat::UsageChunk("chatcmpl-bench", {10, static_cast<int64_t>(chunks), 10 + chunks, 0}).dump()));
  r.Add(fm::SseDone());
  return r;
}

double Us(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5));
  return static_cast<double>(sorted[i]) / 1000.0;
}

void Report(const char* what, std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-28s n=%zu  p50=%.1f us  p99=%.1f us  max=%.1f us\n", what, v.size(), Us(v, 0.50), Us(v, 0.99),
              v.empty() ? 0.0 : static_cast<double>(v.back()) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int instances = argc > 1 ? std::atoi(argv[1]) : 20;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const int chunks = argc > 3 ? std::atoi(argv[3]) : 200;
  const auto pace = std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) : 0);

  auto server = fm::Server::Start();
  if (!server) {
    std::fprintf(stderr, "fake model: %s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->SetFallback([chunks, pace](const fm::RecordedRequest&) { return StampedStream(chunks, pace); });

  auto router = harness::provider::mode::Router::New(std::make_shared<harness::provider::openairesp::Provider>(),
                                                     std::make_shared<harness::provider::openaichat::Provider>());
  auto bus = harness::eventbus::Bus::New();
  auto timing = std::make_shared<Timing>(bus);
  auto prompt = std::make_shared<Section>();
  auto loop = harness::loop::New(
      *router, std::make_shared<harness::tool::Runner>(harness::tool::NewRunner(harness::tool::NewRegistry())), timing,
      prompt, prompt, prompt, prompt, prompt, std::make_shared<Resolver>((*server)->base_url()));
  if (!loop) {
    std::fprintf(stderr, "loop: %s\n", loop.error().message().c_str());
    return 1;
  }

  // One subscriber, as a live page would be, timing what it receives.
  auto [queue, unsubscribe] = bus->Subscribe();
  std::vector<int64_t> received;
  std::thread reader([&, q = queue] {
    for (;;) {
      auto ev = q->Receive(kit::Context::Background());
      if (!ev || !*ev) return;
      if ((*ev)->Type == harness::core::kEventMessageDelta && !(*ev)->Text.empty()) {
        received.push_back(NowNs() - std::strtoll((*ev)->Text.c_str(), nullptr, 10));
      }
    }
  });

  std::string ws = std::filesystem::temp_directory_path() / ("loop-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(ws);
  std::atomic<int> failures{0};
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < instances; ++i) {
    workers.emplace_back([&, i] {
      auto s = std::make_shared<harness::core::Session>();
      s->ID = harness::core::NewID();
      s->Workspace = ws;
      s->ModelID = "bench";
      s->Role = harness::core::kRoleMain;
      for (int r = 0; r < runs; ++r) {
        harness::core::Message m;
        m.ID = harness::core::NewID();
        m.Role = harness::core::kMessageUser;
        m.Content = "message " + std::to_string(r) + " of instance " + std::to_string(i);
        m.Time = kit::Now();
        {
          std::lock_guard lk(*s);
          s->Messages.push_back(m);
        }
        harness::loop::Start st;
        st.UserText = m.Content;
        if (!(*loop)->Run(kit::Context::Background(), s, st)) failures.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  unsubscribe();
  reader.join();
  std::filesystem::remove_all(ws);

  int64_t events = timing->events.load();
  auto to_bus = timing->ToBus();
  std::printf("loop_bench: %d instances x %d runs x %d chunks (chat completions, %s)\n", instances, runs, chunks,
              pace.count() == 0 ? "fast stream" : ("one chunk per " + std::to_string(pace.count()) + " ms").c_str());
  std::printf("  wall %.3f s, %lld events, %.0f events/s, %zu deltas, failed runs %d\n", secs,
              static_cast<long long>(events), static_cast<double>(events) / secs, to_bus.size(), failures.load());
  Report("chunk out -> bus", to_bus);
  Report("chunk out -> subscriber", received);
  std::printf("  subscriber got %zu of %zu deltas (the bus drops the oldest past 64 queued)\n", received.size(),
              to_bus.size());
  return failures.load() == 0 ? 0 : 1;
}
