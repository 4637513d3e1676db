// Crash soak of the server binary: several clients write through the API
// while the server is killed with SIGKILL at random moments. After each kill
// every database passes PRAGMA integrity_check, and after each restart the
// server answers health within its start budget and still has every write
// it had answered with success. Prints the counts per writer and exits 1
// when anything was lost or damaged.
// Usage: crash_soak <HalvoraCore> [kills=200] [clients=4] [seed]
//
// A writer is one kind of write and its check; more kinds (notebook pages,
// kanban cards, plan items, library files) are one more entry in Writers().
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kit/json.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fm = testing::fakemodel;
namespace ht = testing::httptest;

namespace {

const std::string kSoakToken(64, 's');
constexpr auto kStartBudget = 60s;

struct Answer {
  int status = 0;
  kit::JSON body;
  std::string raw;
};

Answer Call(uint16_t port, const std::string& method, const std::string& target, const kit::JSON& body = nullptr) {
  ht::RequestSpec spec{method, target, {{"Authorization", "Bearer " + kSoakToken}}, ""};
  if (!body.is_null()) {
    spec.headers.emplace_back("Content-Type", "application/json");
    spec.body = kit::Dump(body);
  }
  auto r = ht::Do(port, spec);
  auto parsed = kit::ParseJSON(r.body);
  return {r.status, parsed ? *parsed : kit::JSON(), r.body};
}

// What every writer shares: the port of the running server and the model
// the instances use.
struct SoakContext {
  uint16_t port = 0;
  std::string model_id;
};

// One kind of write. write makes the n-th write and gives the key to look
// for later, or nothing when the server did not answer with success;
// present says whether an acknowledged key is still there.
struct Writer {
  std::string name;
  std::function<std::optional<std::string>(const SoakContext&, uint64_t n)> write;
  std::function<bool(const SoakContext&, const std::string& key)> present;
};

std::string Tag(const char* what, uint64_t n) { return fmt::format("soak-{}-{}", what, n); }

std::vector<Writer> Writers() {
  std::vector<Writer> w;
  w.push_back({"model settings",
               [](const SoakContext& c, uint64_t n) -> std::optional<std::string> {
                 auto a = Call(c.port, "POST", "/api/models",
                               kit::JSON{{"name", Tag("model", n)},
                                         {"openai_api_key", "sk-soak-" + std::to_string(n)},
                                         {"openai_model", "fake"},
                                         {"openai_base_url", "http://127.0.0.1:1/v1"},
                                         {"chat_mode", "completions"},
                                         {"extra_body", kit::JSON::object()},
                                         {"max_steps", 5},
                                         {"context_window", 32000}});
                 if (a.status != 200 || !a.body.is_object() || !a.body.contains("id")) return std::nullopt;
                 return a.body["id"].get<std::string>();
               },
               [](const SoakContext& c, const std::string& id) {
                 auto a = Call(c.port, "GET", "/api/models");
                 return a.status == 200 && a.raw.find("\"" + id + "\"") != std::string::npos;
               }});
  // An instance counts once its first message was accepted: that is the
  // write that makes it the user's.
  w.push_back({"instances and messages",
               [](const SoakContext& c, uint64_t n) -> std::optional<std::string> {
                 auto inst = Call(c.port, "POST", "/api/instances", kit::JSON{{"model_id", c.model_id}});
                 if (inst.status != 200 || !inst.body.contains("id")) return std::nullopt;
                 std::string id = inst.body["id"];
                 std::string text = Tag("message", n);
                 auto sent = Call(c.port, "POST", "/api/instances/" + id + "/messages", kit::JSON{{"content", text}});
                 if (sent.status / 100 != 2) return std::nullopt;
                 return id + " " + text;
               },
               [](const SoakContext& c, const std::string& key) {
                 std::string id = key.substr(0, key.find(' '));
                 std::string text = key.substr(key.find(' ') + 1);
                 auto a = Call(c.port, "GET", "/api/instances/" + id);
                 return a.status == 200 && a.raw.find("\"" + text + "\"") != std::string::npos;
               }});
  w.push_back({"skills",
               [](const SoakContext& c, uint64_t n) -> std::optional<std::string> {
                 auto a = Call(c.port, "POST", "/api/skills",
                               kit::JSON{{"name", Tag("skill", n)}, {"description", "soak"}, {"content", "steps"}});
                 if (a.status != 200 || !a.body.contains("id")) return std::nullopt;
                 return a.body["id"].get<std::string>();
               },
               [](const SoakContext& c, const std::string& id) {
                 auto a = Call(c.port, "GET", "/api/skills/" + id);
                 return a.status == 200;
               }});
  w.push_back({"session categories",
               [](const SoakContext& c, uint64_t n) -> std::optional<std::string> {
                 auto a = Call(c.port, "POST", "/api/session-categories", kit::JSON{{"title", Tag("category", n)}});
                 if (a.status != 200) return std::nullopt;
                 return Tag("category", n);
               },
               [](const SoakContext& c, const std::string& name) {
                 auto a = Call(c.port, "GET", "/api/session-categories");
                 return a.status == 200 && a.raw.find("\"" + name + "\"") != std::string::npos;
               }});
  return w;
}

// "ok", or what integrity_check (or opening the file) said.
std::string IntegrityOf(const std::string& path) {
  if (!std::filesystem::exists(path)) return "ok";  // not made yet
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string err = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return err;
  }
  sqlite3_busy_timeout(db, 5000);
  std::string result;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!result.empty()) result += "; ";
      result += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
  } else {
    result = sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <HalvoraCore> [kills] [clients] [seed]\n", argv[0]);
    return 2;
  }
  const int kills = argc > 2 ? std::atoi(argv[2]) : 200;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 4;
  const unsigned seed = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : std::random_device()();
  std::mt19937 rng(seed);

  auto fake = fm::Server::Start();
  if (!fake) {
    std::fprintf(stderr, "fake model: %s\n", fake.error().message().c_str());
    return 1;
  }
  (*fake)->SetFallback([](const fm::RecordedRequest&) {
    auto reply = fm::chat::Answer("soak", {"a", " short", " answer"}, {}, {5, 3, 8});
    for (auto& p : reply.pieces) p.delay = 20ms;
    return reply;
  });

  std::string dir = ht::TempDir();
  std::string bin = dir + "/halvora-core-soak";
  if (!ht::CopyExecutable(argv[1], bin)) {
    std::fprintf(stderr, "cannot copy %s\n", argv[1]);
    return 1;
  }
  SoakContext ctx;
  ctx.port = ht::FreePort();
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"HOME", dir},
                                            {"XDG_CONFIG_HOME", dir + "/config"},
                                            {"PORT", std::to_string(ctx.port)},
                                            {"DATA_DIR", dir + "/data"},
                                            {"GIN_MODE", "release"},
                                            {"LOCAL_API_TOKEN", kSoakToken},
                                            {"ASAN_OPTIONS", "detect_leaks=0"}};
  const std::vector<std::string> dbs = {dir + "/data/agent.db", dir + "/data/app.db", dir + "/data/app_fts.db",
                                        dir + "/data/knowledge_fts.db"};

  std::vector<Writer> writers = Writers();
  std::mutex mu;  // guards acked
  std::vector<std::vector<std::string>> acked(writers.size());
  std::vector<uint64_t> lost(writers.size(), 0);
  std::vector<uint64_t> acked_total(writers.size(), 0);
  std::atomic<uint64_t> next_write{0};
  int survived = 0, integrity_failures = 0, slow_starts = 0;
  double longest_start = 0;

  auto start_server = [&]() -> std::unique_ptr<ht::Child> {
    auto child = std::make_unique<ht::Child>(std::vector<std::string>{bin}, env, dir);
    auto t0 = Clock::now();
    while (Call(ctx.port, "GET", "/api/health").status != 200) {
      if (Clock::now() - t0 > kStartBudget || child->Wait(0ms)) {
        std::fprintf(stderr, "server did not come up:\n%s\n", child->Output().c_str());
        return nullptr;
      }
      std::this_thread::sleep_for(5ms);
    }
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    longest_start = std::max(longest_start, took);
    return child;
  };

  auto server = start_server();
  if (!server) return 1;
  {
    auto a = Call(ctx.port, "POST", "/api/models",
                  kit::JSON{{"name", "soak"},
                            {"openai_api_key", "sk-soak-model"},
                            {"openai_model", "fake"},
                            {"openai_base_url", (*fake)->base_url()},
                            {"chat_mode", "completions"},
                            {"extra_body", kit::JSON::object()},
                            {"max_steps", 5},
                            {"context_window", 32000}});
    if (a.status != 200) {
      std::fprintf(stderr, "create model: %d %s\n", a.status, a.raw.c_str());
      return 1;
    }
    ctx.model_id = a.body["id"];
  }

  for (int round = 0; round < kills; ++round) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        while (!stop) {
          uint64_t n = next_write++;
          size_t w = n % writers.size();
          if (auto key = writers[w].write(ctx, n)) {
            std::lock_guard lock(mu);
            acked[w].push_back(*key);
            ++acked_total[w];
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 3000)(rng)));
    server->Signal(SIGKILL);
    (void)server->Wait(10s);
    stop = true;
    for (auto& t : threads) t.join();
    server.reset();

    bool intact = true;
    for (const auto& db : dbs) {
      std::string r = IntegrityOf(db);
      if (r != "ok") {
        std::fprintf(stderr, "kill %d: %s: %s\n", round + 1, db.c_str(), r.c_str());
        intact = false;
      }
    }
    if (!intact) ++integrity_failures;

    server = start_server();
    if (!server) {
      ++slow_starts;
      break;
    }
    bool whole = true;
    for (size_t w = 0; w < writers.size(); ++w) {
      std::vector<std::string> keep;
      for (const auto& key : acked[w]) {
        if (writers[w].present(ctx, key)) {
          keep.push_back(key);
        } else {
          ++lost[w];
          whole = false;
          std::fprintf(stderr, "kill %d: %s lost %s\n", round + 1, writers[w].name.c_str(), key.c_str());
        }
      }
      // Checked keys stay checked at every later restart, but only the last
      // few hundred, so that a long soak does not slow down.
      if (keep.size() > 300) keep.erase(keep.begin(), keep.end() - 300);
      acked[w] = std::move(keep);
    }
    if (intact && whole) ++survived;
    // A running count, so that a soak cut short still tells its figures.
    uint64_t acked_sum = 0, lost_sum = 0;
    for (size_t w = 0; w < writers.size(); ++w) {
      acked_sum += acked_total[w];
      lost_sum += lost[w];
    }
    std::fprintf(stderr, "kill %d: survived %d, integrity failures %d, acknowledged %llu, lost %llu, longest restart %.3f s\n",
                 round + 1, survived, integrity_failures, static_cast<unsigned long long>(acked_sum),
                 static_cast<unsigned long long>(lost_sum), longest_start);
  }
  if (server) {
    server->Signal(SIGTERM);
    (void)server->Wait(20s);
  }

  std::printf("seed %u, %d clients\n", seed, clients);
  std::printf("kills survived: %d of %d\n", survived, kills);
  std::printf("integrity failures: %d\n", integrity_failures);
  std::printf("starts over the %llds budget: %d\n", static_cast<long long>(kStartBudget.count()), slow_starts);
  std::printf("longest restart: %.3f s\n", longest_start);
  uint64_t total_lost = 0;
  for (size_t w = 0; w < writers.size(); ++w) {
    std::printf("%s: %llu acknowledged, %llu lost\n", writers[w].name.c_str(),
                static_cast<unsigned long long>(acked_total[w]), static_cast<unsigned long long>(lost[w]));
    total_lost += lost[w];
  }
  std::printf("writes made: %llu\n", static_cast<unsigned long long>(next_write.load()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return survived == kills && integrity_failures == 0 && total_lost == 0 ? 0 : 1;
}
