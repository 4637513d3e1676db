// Peak memory of the server under hostile model answers, each from a fresh
// process: after one sound turn the peak is reset (clear_refs), then the
// fake model answers with
//   - "data: " and 1 GiB without a line end (a turn),
//   - one event of 300 MB on one data line (a turn),
//   - one event of 300 MB in data lines of 1 MiB (a turn),
//   - reasoning deltas without end, chat completions and Responses (turns),
//   - tool-call arguments without end (a turn),
//   - one event of 15 MB that parses, just within the bound of an event,
//   - 1 GiB of JSON without a length (POST /api/models/test, and a turn).
// Printed per answer: the resident memory when idle, the peak (VmHWM) while
// the answer ran, the peak above idle against the bound it meets, how the
// call ended and how long it took. A turn that has not ended after the wait
// (60 s, or --wait S) is cancelled and counted as such.
// Usage: peer_bounds_bench <HalvoraCore> [--wait S] [--only NAME-PART]
// Writing clear_refs needs the same user as the server (it is our child).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/core.h"
#include "bench/proc.h"
#include "kit/json.h"
#include "kit/peerbounds.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace fm = testing::fakemodel;
namespace ht = testing::httptest;

namespace {

const std::string kToken(64, 'b');
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr double kAnswerMB = double(kit::kModelAnswerBytes) / kMiB;
constexpr double kEventMB = double(kit::kModelEventBytes) / kMiB;

struct Hostile {
  std::string name;
  std::string chat_mode;
  bool model_test = false;  // through POST /api/models/test rather than a turn
  std::function<fm::Reply()> answer;
  double bound_mb;  // the bound it should meet
};

std::pair<int, kit::JSON> Call(uint16_t port, const std::string& method, const std::string& target,
                               const kit::JSON& body = nullptr) {
  return ht::StatusAndJSON(ht::DoWithToken(port, kToken, method, target, body.is_null() ? "" : body.dump()));
}

// The error of the turn as the stored history has it, or "".
std::string TurnError(uint16_t port, const std::string& id) {
  auto [status, body] = Call(port, "GET", "/api/history/" + id);
  std::string found;
  std::function<void(const kit::JSON&)> walk = [&](const kit::JSON& j) {
    if (j.is_object()) {
      if (auto it = j.find("error"); it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
        found = it->get<std::string>();
      }
      for (const auto& [k, v] : j.items()) walk(v);
    } else if (j.is_array()) {
      for (const auto& v : j) walk(v);
    }
  };
  walk(body);
  return found;
}

void Run(const std::string& core, const Hostile& h, std::chrono::seconds wait) {
  auto fake = fm::Server::Start();
  if (!fake) {
    std::fprintf(stderr, "fake model: %s\n", fake.error().message().c_str());
    return;
  }
  std::string dir = ht::TempDir();
  bool healthy = false;
  bench::Core c = bench::StartCore(core, dir, kToken, &healthy);
  if (!healthy) {
    std::fprintf(stderr, "server did not come up:\n%s\n", c.child->Output().c_str());
    return;
  }
  const pid_t pid = c.child->pid();
  kit::JSON model = bench::FakeModel((*fake)->base_url(), 10);
  model["chat_mode"] = h.chat_mode;
  auto [ms, made] = Call(c.port, "POST", "/api/models", model);
  std::string model_id = made.value("id", "");
  auto [is, inst] = Call(c.port, "POST", "/api/instances", kit::JSON{{"model_id", model_id}});
  std::string id = inst.value("id", "");
  auto status = [&] { return Call(c.port, "GET", "/api/instances/" + id).second["instance"].value("status", ""); };
  auto settle = [&](Clock::duration limit) {
    auto t0 = Clock::now();
    for (;;) {
      std::string s = status();
      if (s == "completed" || s == "failed" || s == "cancelled") return s;
      if (Clock::now() - t0 > limit) return std::string("running");
      std::this_thread::sleep_for(20ms);
    }
  };
  // One sound turn first, so that what a first turn loads counts as idle.
  if (h.chat_mode == "responses") {
    (*fake)->Enqueue(fm::responses::Answer("resp_warm", {"fine"}, {}, {1, 1, 2}));
  } else {
    (*fake)->Enqueue(fm::chat::Answer("warm", {"fine"}, {}, {1, 1, 2}));
  }
  Call(c.port, "POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "hi"}});
  settle(30s);
  std::this_thread::sleep_for(500ms);
  double idle = bench::StatusMB(pid, "VmRSS");
  { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

  (*fake)->Enqueue(h.answer());
  auto t0 = Clock::now();
  std::string outcome;
  if (h.model_test) {
    kit::JSON body = {{"openai_api_key", "sk-bench-000000"}, {"openai_model", "fake"},
                      {"openai_base_url", (*fake)->base_url()}, {"chat_mode", h.chat_mode},
                      {"extra_body", kit::JSON::object()}};
    auto [st, out] = Call(c.port, "POST", "/api/models/test", body);
    outcome = fmt::format("{} ok={} {}", st, out.value("ok", false), out.value("error", out.value("reply", "")));
  } else {
    Call(c.port, "POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "go"}});
    // Once the model is asked the run is under way: its status is news.
    (*fake)->WaitForRequests(2, 30s);
    std::string s = settle(wait);
    if (s == "running") {
      Call(c.port, "POST", "/api/instances/" + id + "/cancel");
      outcome = fmt::format("still running after {} s, cancelled", wait.count());
    } else {
      outcome = s + " " + TurnError(c.port, id);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double peak = bench::StatusMB(pid, "VmHWM");
  double rss_after = bench::StatusMB(pid, "VmRSS");
  if (outcome.size() > 160) outcome = outcome.substr(0, 160) + "…";
  std::printf("%-40s idle %6.1f MB  peak %7.1f MB  (+%7.1f, bound %3.0f MB, %s)  after %6.1f MB  %5.1f s  %s\n",
              h.name.c_str(), idle, peak, peak - idle, h.bound_mb,
              peak - idle <= h.bound_mb + 64 ? "within bound+64" : "OVER bound+64", rss_after, secs,
              outcome.c_str());
  std::fflush(stdout);
  (*fake)->Stop();
  c.child->Signal(SIGTERM);
  c.child->Wait(15s);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <HalvoraCore> [--wait S] [--only NAME-PART]\n", argv[0]);
    return 2;
  }
  std::string core = argv[1];
  std::chrono::seconds wait{60};
  std::string only;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--wait") wait = std::chrono::seconds(std::atoi(argv[i + 1]));
    if (flag == "--only") only = argv[i + 1];
  }
  const std::vector<Hostile> cases = {
      {"data line of 1 GiB without a line end", "completions", false, [] { return fm::hostile::UnendedLine(kGiB); },
       kEventMB},
      {"one event of 300 MB on one line", "completions", false, [] { return fm::hostile::HugeEvent(300 * kMiB); },
       kEventMB},
      {"one event of 300 MB in 1 MiB data lines", "completions", false,
       [] { return fm::hostile::HugeEventOfLines(300 * kMiB); }, kEventMB},
      {"reasoning deltas without end", "completions", false,
       [] { return fm::hostile::EndlessReasoning("before"); }, kAnswerMB},
      {"reasoning deltas without end, responses", "responses", false,
       [] { return fm::hostile::EndlessReasoningResponses("before"); }, kAnswerMB},
      {"tool-call arguments without end", "completions", false, [] { return fm::hostile::EndlessArguments(); },
       kAnswerMB},
      {"one event of 15 MB that parses", "completions", false, [] { return fm::hostile::HugeEvent(15 * kMiB); },
       kEventMB},
      {"models/test: 1 GiB JSON without length", "completions", true, [] { return fm::hostile::HugeJSON(kGiB); }, 64},
      {"turn: 1 GiB JSON without length", "completions", false, [] { return fm::hostile::HugeJSON(kGiB); }, 64},
  };
  std::printf("load %s\n", bench::Load().c_str());
  for (const auto& h : cases) {
    if (!only.empty() && h.name.find(only) == std::string::npos) continue;
    Run(core, h, wait);
  }
  std::printf("load %s\n", bench::Load().c_str());
  return 0;
}
