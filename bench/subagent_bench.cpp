// Measures the overhead of sub-agents and the compaction transcript.
//
// Part 1: the server's own composition over a temp data folder (SQLite
// history, recorder, registry, instance manager, scheduler) with a fake
// chat-completions endpoint that answers every request at once with a short
// text. Each round starts N RunAgent tool calls of one parent in parallel,
// as one model answer with N calls does, and times per call
//   - from the call to the child's first model request arriving at the
//     endpoint (admission, history writes, loop set-up, prompt sections), and
//   - from the call to the tool's result (the child's whole run and summary).
// Part 2: RenderTranscript over M messages (a mix of user, assistant and
// tool messages, a tenth of the tool outputs long enough to be clipped),
// repeated, reporting the median.
// Usage: subagent_bench [children=10] [rounds=20] [messages=10000] [repeats=20]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/compose.h"
#include "cmd/server/lifecycle.h"
#include "harness/agentprofile/service.h"
#include "harness/core/core.h"
#include "harness/loop/loop.h"
#include "harness/persist/models.h"
#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "internal/config/config.h"
#include "internal/doctext/doctext.h"
#include "kit/json.h"
#include "kit/log.h"
#include "testing/fakemodel/fakemodel.h"

namespace fm = testing::fakemodel;
using Clock = std::chrono::steady_clock;

namespace {

// The double-based duration keeps the fraction, so 1500 us comes back as 1.5, where a cast to
// whole milliseconds would give 1.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value, so sorting them here leaves the caller's vector in its own order. An
// empty set prints no row, and the early return also keeps v.size() - 1 from wrapping and v.back()
// from reading nothing.
void Report(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  // Picks the nearest rank without interpolating. With 200 samples, p99 is 0.99 * 199 + 0.5 =
  // 197.51, cut to index 197, the third largest; p50 lands on index 100.
  auto at = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))]; };
  std::printf("  %-34s n=%zu  p50=%.2f ms  p90=%.2f ms  p99=%.2f ms  max=%.2f ms\n", what, v.size(), at(0.5),
              at(0.9), at(0.99), v.back());
}

// Builds the same n messages on each run apart from their new IDs, cycling user, assistant, tool
// by i % 3.
std::vector<harness::core::Message> Conversation(int n) {
  std::vector<harness::core::Message> out;
  out.reserve(n);
  std::string long_output;
  // Every third character is a three-byte one in UTF-8, so the 3000 characters take 5000 bytes and
  // byte and character counts differ.
  for (int i = 0; i < 3000; ++i) long_output += (i % 3 == 0) ? "数" : "x";
  for (int i = 0; i < n; ++i) {
    harness::core::Message m;
    m.ID = harness::core::NewID();
    switch (i % 3) {
      case 0:
        m.Role = harness::core::kMessageUser;
        m.Content = "请帮我看一下第 " + std::to_string(i) + " 个文件里的内容，并总结要点。";
        break;
      case 1:
        m.Role = harness::core::kMessageAssistant;
        m.Content = "好的，我先读取文件，然后整理要点。This answer mixes languages on purpose, line " +
                    std::to_string(i) + ".";
        break;
      default:
        m.Role = harness::core::kMessageTool;
        m.ToolCall = harness::core::ToolCall{"c" + std::to_string(i), "c" + std::to_string(i), "Read", "{}"};
        // i % 30 == 2 implies i % 3 == 2, so the test can hold in this branch: of the tool
        // messages at 2, 5, ... 29 only the first is long, one in ten.
        m.Content = (i % 30 == 2) ? long_output : std::string(400, 'o');
        break;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  internal::doctext::RunWorkerIfAsked(argc, argv);
  const int children = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const int messages = argc > 3 ? std::atoi(argv[3]) : 10000;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 20;
  kit::SetLogSink([](std::string_view) {});

  auto server = fm::Server::Start();
  if (!server) {
    std::fprintf(stderr, "fake model: %s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->SetFallback([](const fm::RecordedRequest&) { return fm::chat::Answer("c", {"done"}); });

  // The process ID in the name keeps runs at the same time out of each other's folders.
  std::string root = std::filesystem::temp_directory_path() / ("subagent-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root + "/data");
  std::filesystem::create_directories(root + "/ws");
  internal::config::Config cfg;
  cfg.Port = 1;
  cfg.GinMode = "release";
  cfg.DataDir = root + "/data";
  cfg.SecretKeyFile = root + "/config/secret.key";
  cfg.MaxSteps = 40;
  cfg.DBDriver = "sqlite";
  // All four database paths lie under the data folder inside root, so the one remove_all at the
  // end takes them along.
  cfg.DBDSN = cfg.DataDir + "/agent.db";
  cfg.AppDBDSN = cfg.DataDir + "/app.db";
  cfg.AppFTSDBDSN = cfg.DataDir + "/app_fts.db";
  cfg.KnowledgeFTSDBDSN = cfg.DataDir + "/knowledge_fts.db";
  cmd::server::Closers closers;
  cmd::server::Services s = cmd::server::Compose(cfg, closers);
  auto ctx = kit::Context::Background();

  harness::persist::LLMModel m;
  m.name = "bench";
  m.openai_api_key = "sk-bench";
  m.openai_model = "bench-model";
  m.openai_base_url = (*server)->base_url();
  m.chat_mode = harness::core::kChatModeCompletions;
  m.max_steps = 10;
  m.context_window = 128000;
  m.extra_body = "{}";
  auto model = s.model_settings->CreateModel(ctx, m);
  harness::agentprofile::AgentProfileInput in;
  in.name = "bench-worker";
  in.description = "works";
  in.system_prompt = "You are a benchmark worker.";
  in.enabled = true;
  in.source = "app";
  in.tool_names = {"Read"};
  auto profile = s.agent_profiles->Create(ctx, in);
  if (!model || !profile) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  // The parent gets no message of its own; it lends its ID to the environment the RunAgent calls
  // run in.
  auto parent = s.runtime->Create(root + "/ws", "bench parent", model->id);
  if (!parent) {
    std::fprintf(stderr, "parent: %s\n", parent.error().message().c_str());
    return 1;
  }
  auto env = harness::core::WithEnv(ctx, harness::core::ExecEnv{parent->ID, root + "/ws", 0, harness::core::kRoleMain});
  harness::tool::Runner runner(s.tools);

  std::vector<double> to_request, to_result;
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    // Marks where this round's requests begin, so the search below needn't scan those of earlier
    // rounds.
    size_t before = (*server)->RequestCount();
    std::vector<Clock::time_point> started(children);
    std::vector<Clock::time_point> ended(children);
    std::vector<bool> ok(children);
    std::vector<std::thread> calls;
    for (int i = 0; i < children; ++i) {
      // i is captured by value because the loop goes on changing it while the thread runs.
      calls.emplace_back([&, i] {
        // Round and child number make the goal unique, which is what later ties a recorded request
        // to its call.
        std::string goal = "task-" + std::to_string(r) + "-" + std::to_string(i);
        harness::core::ToolCall call{"", "call_" + std::to_string(i), "RunAgent",
                                     kit::JSON{{"agent_id", profile->id}, {"goal", goal}}.dump()};
        // Read after the arguments are built, so their JSON dump isn't part of the measured time.
        started[i] = Clock::now();
        auto res = runner.Run(env, call);
        ended[i] = Clock::now();
        ok[i] = res && !res->IsError;
      });
    }
    // The end times and the request list are read only after every call has returned.
    for (auto& t : calls) t.join();
    auto requests = (*server)->Requests();
    for (int i = 0; i < children; ++i) {
      // A failed call adds to neither series, only to the count that sets the exit status.
      if (!ok[i]) {
        ++failures;
        continue;
      }
      // The closing quote keeps task-0-1 from matching task-0-10.
      std::string goal = "\"task-" + std::to_string(r) + "-" + std::to_string(i) + "\"";
      // Stops at the first match, so later requests with the same goal don't count. Without a
      // match this series gets no sample while the result series still does, so their n can
      // differ.
      for (size_t k = before; k < requests.size(); ++k) {
        if (requests[k].body.find(goal) != std::string::npos) {
          to_request.push_back(Ms(requests[k].received - started[i]));
          break;
        }
      }
      to_result.push_back(Ms(ended[i] - started[i]));
    }
  }
  std::printf("sub-agents: %d parallel RunAgent calls x %d rounds, endpoint answers at once\n", children, rounds);
  Report("call -> child's first request", to_request);
  Report("call -> tool result", to_result);
  if (failures) std::printf("  failed calls: %d\n", failures);

  auto conversation = Conversation(messages);
  std::vector<double> render;
  size_t bytes = 0;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = Clock::now();
    std::string text = harness::loop::RenderTranscript(conversation);
    // The clock is read while text is still alive, so freeing the transcript isn't timed.
    render.push_back(Ms(Clock::now() - t0));
    bytes = text.size();
  }
  std::printf("RenderTranscript: %d messages, %zu bytes of transcript\n", messages, bytes);
  Report("render", render);

  // The closers run before the folder that holds the databases is removed.
  closers.RunAll();
  std::filesystem::remove_all(root);
  // _exit doesn't flush stdio buffers, so without this a report sent to a pipe or file could be
  // lost.
  std::fflush(stdout);
  // Ends the process without running destructors of main's locals or static objects; any failed
  // call makes the status 1.
  _exit(failures ? 1 : 0);
}
