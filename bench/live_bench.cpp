// Measures the live event socket of the server binary: events per second
// delivered to several socket clients while many instances stream from a
// fast fake model endpoint at once.
// The first round paces the model at one chunk per millisecond, as a real
// endpoint streams; the others send as fast as possible, where the 64-event
// queue of each client drops the oldest events once a client falls behind.
// Usage: live_bench <HalvoraCore> [clients] [instances] [chunks per answer] [rounds]
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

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

const std::string kToken(64, 'c');

// Sends body as JSON with the bench's token. An answer that is not JSON comes back as a null value
// beside its status, so callers check the status before they use a field.
std::pair<int, kit::JSON> Call(uint16_t port, const std::string& method, const std::string& target,
                               const kit::JSON& body) {
  ht::RequestSpec spec{method, target, {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}},
                       kit::Dump(body)};
  auto r = ht::Do(port, spec);
  auto parsed = kit::ParseJSON(r.body);
  return {r.status, parsed ? *parsed : kit::JSON()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <HalvoraCore> [clients] [instances] [chunks] [rounds]\n", argv[0]);
    return 2;
  }
  const int clients = argc > 2 ? std::atoi(argv[2]) : 3;
  const int instances = argc > 3 ? std::atoi(argv[3]) : 10;
  const int chunks = argc > 4 ? std::atoi(argv[4]) : 400;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;

  auto fake = fm::Server::Start();
  if (!fake) {
    std::fprintf(stderr, "fake model: %s\n", fake.error().message().c_str());
    return 1;
  }
  // Every request gets a quick stream of many small pieces.
  std::vector<std::string> pieces(chunks, "字");
  // Atomic because main changes it between rounds while the fallback may read it from another
  // thread.
  std::atomic<bool> paced{true};
  (*fake)->SetFallback([&](const fm::RecordedRequest&) {
    auto reply = fm::chat::Answer("bench", pieces, {}, {10, 10, 20});
    if (paced) {
      // The delay goes on each piece of the reply, so an answer of 400 chunks takes at least 0.4 s
      // in the paced round.
      for (auto& p : reply.pieces) p.delay = 1ms;
    }
    return reply;
  });

  std::string dir = ht::TempDir();
  std::string bin = dir + "/halvora-core-bench";
  ht::CopyExecutable(argv[1], bin);
  uint16_t port = ht::FreePort();
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"HOME", dir},
                                            {"PORT", std::to_string(port)},
                                            {"DATA_DIR", dir + "/data"},
                                            {"GIN_MODE", "release"},
                                            {"LOCAL_API_TOKEN", kToken}};
  ht::Child child({bin}, env, dir);
  auto t0 = Clock::now();
  // Polls every 5 ms for up to 30 s; nothing below works before the server answers.
  while (ht::Get(port, "/api/health", {{"Authorization", "Bearer " + kToken}}).status != 200) {
    if (Clock::now() - t0 > 30s) {
      std::fprintf(stderr, "server did not come up:\n%s\n", child.Output().c_str());
      return 1;
    }
    std::this_thread::sleep_for(5ms);
  }

  // Points the server at the fake endpoint. The chat mode has to be completions, as the fallback
  // replies in that format.
  auto [mst, model] = Call(port, "POST", "/api/models",
                           kit::JSON{{"name", "bench"},
                                     {"openai_api_key", "sk-bench-000000"},
                                     {"openai_model", "fake"},
                                     {"openai_base_url", (*fake)->base_url()},
                                     {"chat_mode", "completions"},
                                    {"extra_body", kit::JSON::object()},
                                     {"max_steps", 10},
                                     {"context_window", 32000}});
  if (mst != 200) {
    std::fprintf(stderr, "create model: %d %s\n", mst, model.dump().c_str());
    return 1;
  }
  // The instances are made once and used in every round, so each later round adds a message to a
  // conversation that already holds the earlier ones.
  std::vector<std::string> ids;
  for (int i = 0; i < instances; ++i) {
    auto [st, inst] = Call(port, "POST", "/api/instances", kit::JSON{{"model_id", model["id"]}});
    if (st != 200) {
      std::fprintf(stderr, "create instance: %d %s\n", st, inst.dump().c_str());
      return 1;
    }
    ids.push_back(inst["id"]);
  }

  std::printf("%d socket clients, %d instances streaming %d chunks each\n", clients, instances, chunks);
  // Serves as the full count for the later rounds, on the premise that no client falls behind at
  // the paced speed.
  double per_instance = 0;  // events of one instance, from the paced round
  for (int round = 0; round < rounds; ++round) {
    paced = round == 0;
    // New sockets for each round, opened before the first message is posted, so that a round's
    // early events are not missed and none from the round before are counted.
    std::vector<std::unique_ptr<ht::WebSocketClient>> sockets;
    for (int c = 0; c < clients; ++c) {
      sockets.push_back(std::make_unique<ht::WebSocketClient>(port, "/api/instances/live",
                                                               std::vector<std::pair<std::string, std::string>>{
                                                                   {"Authorization", "Bearer " + kToken}}));
      if (!sockets.back()->ok()) {
        std::fprintf(stderr, "socket refused: %d\n", sockets.back()->handshake().status);
        return 1;
      }
    }
    // Sized before the threads start, and each reader writes just its own slot. Main reads the
    // slots after the join, so they need no lock.
    std::vector<uint64_t> received(clients, 0);
    std::vector<double> last_s(clients, 0);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
      // c is captured by value because the loop goes on changing it while the threads run.
      readers.emplace_back([&, c] {
        for (;;) {
          // The timeout lets a reader look at done now and then. It leaves after 200 ms without an
          // event once done is set, so events still queued when the instances complete are drained
          // and counted.
          auto text = sockets[c]->ReadText(200ms);
          if (!text) {
            if (done || sockets[c]->closed()) break;
            continue;
          }
          ++received[c];
          // Keeps the time of the latest event, so the idle wait before a reader leaves does not
          // lower the rate.
          last_s[c] = std::chrono::duration<double>(Clock::now() - start).count();
        }
      });
    }
    start = Clock::now();
    for (const auto& id : ids) {
      auto [st, body] = Call(port, "POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", "开始"}});
      // 202 means the message was accepted and the answer is made in the background. A refusal is
      // printed and the round goes on with the other instances.
      if (st != 202) std::fprintf(stderr, "message: %d %s\n", st, body.dump().c_str());
    }
    // The round ends when every instance has completed.
    for (;;) {
      auto r = ht::Get(port, "/api/instances?limit=1000", {{"Authorization", "Bearer " + kToken}});
      auto list = kit::ParseJSON(r.body);
      int running = 0;
      if (list && list->is_array()) {
        // An instance without a status counts as still running.
        for (const auto& inst : *list) running += inst.value("status", "") != "completed";
      }
      if (running == 0) break;
      if (Clock::now() - start > 120s) {
        std::fprintf(stderr, "instances did not complete\n");
        return 1;
      }
      std::this_thread::sleep_for(5ms);
    }
    // Set after all instances have completed; set earlier, a pause of 200 ms in the stream would
    // end a reader too soon.
    done = true;
    for (auto& t : readers) t.join();
    uint64_t total = 0;
    double longest = 0;
    for (int c = 0; c < clients; ++c) {
      total += received[c];
      // The round lasts until the slowest client's last event, and the total is divided by that
      // time.
      longest = std::max(longest, last_s[c]);
    }
    // With 3 clients and 10 instances, a total of 12,120 events gives 404 for one instance as seen
    // by one client.
    if (round == 0) per_instance = static_cast<double>(total) / clients / instances;
    // The share is measured against the paced round, which is therefore 100% by definition. If
    // that round gave 404 per instance, 6,060 events for 10 instances and 3 clients come out as
    // 50%.
    std::printf("round %d (%s): %llu events delivered in %.3f s = %.0f events/s (per client %.0f events/s), %.1f%% of "
                "all events\n",
                round + 1, round == 0 ? "paced 1 chunk/ms" : "fast", static_cast<unsigned long long>(total), longest,
                total / longest, total / longest / clients, 100.0 * total / (per_instance * instances * clients));
    // Closed after the join, because the readers use the sockets until they leave.
    for (auto& s : sockets) s->Close();
  }

  // The server goes first, while its model endpoint still exists, and its folder is deleted once
  // it has been waited for.
  child.Signal(SIGTERM);
  child.Wait(10s);
  (*fake)->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
