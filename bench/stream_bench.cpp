// Measures what the server adds to a streamed agent turn between the
// model's event and the WebSocket frame a client receives. The fake model
// streams each answer at full speed as chat-completions deltas, each delta
// carrying its turn and index, and notes when each one goes out; one client
// of the live socket notes when each arrives. Per delta: p50 and p99 of
// that time, the server's CPU time per delta and its peak resident memory;
// with several turns at once, whether every delta arrived once and in its
// order, and in how many frames (a client that falls behind gets deltas
// joined, several markers to a frame). The same deltas go through stream_relay, a plain relay written
// with the same libraries (curl reads the stream, RESTinio writes the
// frames), side by side in the same run.
// With a pace, the model waits that many milliseconds before each delta,
// as a real one streams.
// Usage: stream_bench <HalvoraCore> <stream_relay> [deltas] [instances] [rounds] [pace ms]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/core.h"
#include "bench/datafolder.h"
#include "bench/proc.h"
#include "kit/json.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"
#include "testing/httptest/websocket.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fm = testing::fakemodel;
namespace ht = testing::httptest;

namespace {

const std::string kToken(64, 'e');

// The times each delta of each turn went out of the fake model and came
// out of the socket, by turn number (the fake's request count) and index.
struct Ledger {
  Ledger(int deltas, std::chrono::milliseconds pace) : deltas(deltas), pace(pace) {}
  int deltas;
  std::chrono::milliseconds pace;  // waited before each delta; zero for full speed
  std::mutex mu;
  std::vector<std::vector<Clock::time_point>> sent, received;
  std::vector<int> next;   // the index each turn should see next
  int64_t lost_or_out_of_order = 0, duplicates = 0, arrived = 0;
  int64_t frames = 0;  // frames that carried deltas; fewer than deltas once some were joined

  int NewTurn() {
    std::lock_guard lk(mu);
    sent.emplace_back(deltas);
    received.emplace_back(deltas);
    next.push_back(0);
    return static_cast<int>(sent.size()) - 1;
  }
  void Sent(int turn, int k) {
    auto now = Clock::now();
    std::lock_guard lk(mu);
    sent[turn][k] = now;
  }
  void Received(int turn, int k, Clock::time_point at) {
    std::lock_guard lk(mu);
    if (turn < 0 || turn >= static_cast<int>(received.size()) || k < 0 || k >= deltas) return;
    if (received[turn][k] != Clock::time_point{}) {
      ++duplicates;
      return;
    }
    received[turn][k] = at;
    ++arrived;
    if (k != next[turn]) ++lost_or_out_of_order;
    next[turn] = k + 1;
  }
};

// "@turn.index;" markers in a frame.
void Scan(const std::string& frame, Ledger& ledger, Clock::time_point at) {
  if (frame.find('@') != std::string::npos) {
    std::lock_guard lk(ledger.mu);
    ++ledger.frames;
  }
  for (size_t p = frame.find('@'); p != std::string::npos; p = frame.find('@', p + 1)) {
    char* end = nullptr;
    long turn = std::strtol(frame.c_str() + p + 1, &end, 10);
    if (*end != '.') continue;
    long k = std::strtol(end + 1, &end, 10);
    if (*end != ';') continue;
    ledger.Received(static_cast<int>(turn), static_cast<int>(k), at);
  }
}

// Answers every request with deltas markers, noting when each goes out.
void ScriptModel(fm::Server& fake, Ledger& ledger) {
  fake.SetFallback([&ledger](const fm::RecordedRequest&) {
    int turn = ledger.NewTurn();
    std::vector<std::string> text;
    for (int k = 0; k < ledger.deltas; ++k) text.push_back("@" + std::to_string(turn) + "." + std::to_string(k) + ";");
    fm::Reply reply = fm::chat::Answer("bench", text, {}, {10, 10, 20});
    // The first piece opens the message; the text pieces follow it.
    for (int k = 0; k < ledger.deltas; ++k) {
      fm::Piece& piece = reply.pieces[1 + k];
      piece.delay = ledger.pace;
      piece.make = [&ledger, turn, k, bytes = piece.bytes] {
        ledger.Sent(turn, k);
        return bytes;
      };
    }
    return reply;
  });
}

struct Figures {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double cpu_us_per_delta = 0;
  double peak_mb = 0;
  int64_t expected = 0, arrived = 0, disorder = 0, duplicates = 0, frames = 0;
  double seconds = 0;
};

Figures Summarize(Ledger& ledger, double cpu_ms, double peak_mb, double seconds) {
  std::lock_guard lk(ledger.mu);
  std::vector<double> lat;
  Figures f;
  for (size_t t = 0; t < ledger.sent.size(); ++t) {
    for (int k = 0; k < ledger.deltas; ++k) {
      if (ledger.received[t][k] == Clock::time_point{} || ledger.sent[t][k] == Clock::time_point{}) continue;
      lat.push_back(std::chrono::duration<double, std::milli>(ledger.received[t][k] - ledger.sent[t][k]).count());
    }
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    f.p50_ms = lat[lat.size() / 2];
    f.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    f.max_ms = lat.back();
  }
  f.expected = static_cast<int64_t>(ledger.sent.size()) * ledger.deltas;
  f.arrived = ledger.arrived;
  f.disorder = ledger.lost_or_out_of_order;
  f.duplicates = ledger.duplicates;
  f.frames = ledger.frames;
  f.cpu_us_per_delta = f.arrived ? cpu_ms * 1000 / static_cast<double>(f.expected) : 0;
  f.peak_mb = peak_mb;
  f.seconds = seconds;
  return f;
}

void Print(const char* who, int turns, const Figures& f) {
  std::printf("  %-8s %2d at once: p50 %.3f ms, p99 %.3f ms, max %.1f ms per delta; CPU %.1f us per delta; peak RSS "
              "%.1f MB; %lld of %lld deltas arrived in %lld frames, %lld out of order or after a gap, %lld twice (%.2f s)\n",
              who, turns, f.p50_ms, f.p99_ms, f.max_ms, f.cpu_us_per_delta, f.peak_mb,
              static_cast<long long>(f.arrived), static_cast<long long>(f.expected),
              static_cast<long long>(f.frames), static_cast<long long>(f.disorder),
              static_cast<long long>(f.duplicates), f.seconds);
}

// Reads the socket into the ledger until stop; counts the relay's ends.
void ReadSocket(ht::WebSocketClient& ws, Ledger& ledger, std::atomic<bool>& stop, std::atomic<int>& ends) {
  while (!stop) {
    auto text = ws.ReadText(100ms);
    auto at = Clock::now();
    if (!text) {
      if (ws.closed()) return;
      continue;
    }
    if (text->find("\"done\":true") != std::string::npos) ++ends;
    // The server's closing message repeats the whole text; only deltas count.
    if (text->find("\"type\":\"message\"") != std::string::npos) continue;
    Scan(*text, ledger, at);
  }
}

// Waits until every delta arrived, or the turns ended and a second passed
// with nothing more.
void Drain(Ledger& ledger, int64_t expected, const std::function<bool()>& ended) {
  auto deadline = Clock::now() + 300s;
  int64_t last = -1;
  auto quiet_since = Clock::now();
  while (Clock::now() < deadline) {
    int64_t now;
    {
      std::lock_guard lk(ledger.mu);
      now = ledger.arrived;
    }
    if (now >= expected) return;
    if (now != last) {
      last = now;
      quiet_since = Clock::now();
    } else if (ended() && Clock::now() - quiet_since > 1s) {
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::pair<int, kit::JSON> Call(uint16_t port, const std::string& method, const std::string& target,
                               const kit::JSON& body) {
  auto r = bench::Call(port, kToken, method, target, kit::Dump(body));
  auto parsed = kit::ParseJSON(r.body);
  return {r.status, parsed ? *parsed : kit::JSON()};
}

bool AllCompleted(uint16_t port) {
  auto r = ht::Get(port, "/api/instances?limit=1000", {{"Authorization", "Bearer " + kToken}});
  auto list = kit::ParseJSON(r.body);
  if (r.status != 200 || !list || !list->is_array()) return false;
  for (const auto& inst : *list) {
    if (inst.value("status", "") != "completed") return false;
  }
  return true;
}

std::optional<Figures> HalvoraRound(const std::string& core_path, int deltas, int turns, std::chrono::milliseconds pace) {
  auto fake = fm::Server::Start();
  if (!fake) return std::nullopt;
  Ledger ledger(deltas, pace);
  ScriptModel(**fake, ledger);
  std::string dir = ht::TempDir();
  bool healthy = false;
  bench::Core core = bench::StartCore(core_path, dir, kToken, &healthy);
  if (!healthy) return std::nullopt;
  ht::Child& child = *core.child;
  const uint16_t port = core.port;
  auto [mst, model] = Call(port, "POST", "/api/models", bench::FakeModel((*fake)->base_url(), 10));
  if (mst != 200) return std::nullopt;
  std::vector<std::string> ids;
  for (int i = 0; i < turns; ++i) {
    auto [st, inst] = Call(port, "POST", "/api/instances", {{"model_id", model["id"]}});
    if (st != 200) return std::nullopt;
    ids.push_back(inst["id"].get<std::string>());
  }
  ht::WebSocketClient ws(port, "/api/instances/live", {{"Authorization", "Bearer " + kToken}});
  if (!ws.ok()) return std::nullopt;
  std::atomic<bool> stop{false};
  std::atomic<int> ends{0};
  std::thread reader([&] { ReadSocket(ws, ledger, stop, ends); });
  double cpu0 = bench::CPUms(child.pid());
  auto start = Clock::now();
  for (const auto& id : ids) Call(port, "POST", "/api/instances/" + id + "/messages", {{"content", "开始"}});
  Drain(ledger, static_cast<int64_t>(turns) * deltas, [&] { return AllCompleted(port); });
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = bench::CPUms(child.pid()) - cpu0;
  double peak = bench::StatusMB(child.pid(), "VmHWM");
  stop = true;
  reader.join();
  ws.Close();
  child.Signal(SIGTERM);
  child.Wait(10s);
  (*fake)->Stop();
  std::filesystem::remove_all(dir);
  return Summarize(ledger, cpu, peak, seconds);
}

std::optional<Figures> RelayRound(const std::string& relay, int deltas, int turns, std::chrono::milliseconds pace) {
  auto fake = fm::Server::Start();
  if (!fake) return std::nullopt;
  Ledger ledger(deltas, pace);
  ScriptModel(**fake, ledger);
  std::string dir = ht::TempDir();
  uint16_t port = ht::FreePort();
  ht::Child child({relay, std::to_string(port), (*fake)->base_url()}, {{"PATH", "/usr/bin:/bin"}}, dir);
  auto t0 = Clock::now();
  std::unique_ptr<ht::WebSocketClient> ws;
  while (!ws || !ws->ok()) {
    if (Clock::now() - t0 > 30s) return std::nullopt;
    std::this_thread::sleep_for(10ms);
    ws = std::make_unique<ht::WebSocketClient>(port, "/live");
  }
  std::atomic<bool> stop{false};
  std::atomic<int> ends{0};
  std::thread reader([&] { ReadSocket(*ws, ledger, stop, ends); });
  double cpu0 = bench::CPUms(child.pid());
  auto start = Clock::now();
  ws->SendText("start " + std::to_string(turns));
  Drain(ledger, static_cast<int64_t>(turns) * deltas, [&] { return ends >= turns; });
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = bench::CPUms(child.pid()) - cpu0;
  double peak = bench::StatusMB(child.pid(), "VmHWM");
  stop = true;
  reader.join();
  ws->Close();
  child.Signal(SIGTERM);
  child.Wait(10s);
  (*fake)->Stop();
  std::filesystem::remove_all(dir);
  return Summarize(ledger, cpu, peak, seconds);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <HalvoraCore> <stream_relay> [deltas] [instances] [rounds] [pace ms]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int deltas = argc > 3 ? std::atoi(argv[3]) : 2000;
  const int instances = argc > 4 ? std::atoi(argv[4]) : 20;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
  const auto pace = std::chrono::milliseconds(argc > 6 ? std::atoi(argv[6]) : 0);
  std::printf("%d deltas a turn, %s; one turn, then %d at once; %d rounds, the server and the relay in turn\n", deltas,
              pace.count() > 0 ? ("the model waiting " + std::to_string(pace.count()) + " ms before each").c_str()
                               : "at full speed",
              instances, rounds);
  for (int turns : {1, instances}) {
    std::vector<double> h99, r99, h50, r50;
    for (int round = 0; round < rounds; ++round) {
      std::printf("round %d, %d at once (load %s):\n", round + 1, turns, bench::Load().c_str());
      auto h = HalvoraRound(std::filesystem::absolute(argv[1]).string(), deltas, turns, pace);
      if (!h) {
        std::fprintf(stderr, "the server round failed\n");
        return 1;
      }
      Print("server", turns, *h);
      auto r = RelayRound(std::filesystem::absolute(argv[2]).string(), deltas, turns, pace);
      if (!r) {
        std::fprintf(stderr, "the relay round failed\n");
        return 1;
      }
      Print("relay", turns, *r);
      h99.push_back(h->p99_ms);
      r99.push_back(r->p99_ms);
      h50.push_back(h->p50_ms);
      r50.push_back(r->p50_ms);
    }
    std::printf("%d at once, medians of %d rounds: p50 server %.3f ms, relay %.3f ms (%.2f x); p99 server %.3f ms, "
                "relay %.3f ms (%.2f x)\n",
                turns, rounds, Median(h50), Median(r50), Median(h50) / Median(r50), Median(h99), Median(r99),
                Median(h99) / Median(r99));
  }
  return 0;
}
