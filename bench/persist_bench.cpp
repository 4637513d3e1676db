// Agent store benchmark (not a test): upserting history sessions one by one,
// inserting records in per-instance batches (as the history service syncs an
// instance), and the history text search. Each figure uses a fresh agent.db
// in a temp folder. Run on a release build:
//   persist_bench [sessions=10000] [records=200000] [search_records=100000]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/persist/engine.h"
#include "harness/persist/history.h"
#include "kit/timefmt.h"

namespace {

namespace fs = std::filesystem;
using harness::persist::HistoryRecord;
using harness::persist::HistorySession;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Adds whole seconds and nanoseconds into one instant, so fractions of a second stay exact
// integers: At(1'700'000'000, 500'000'000) is half a second past the whole second.
kit::Time At(int64_t sec, int64_t nsec = 0) {
  return kit::Time::FromInstant(kit::Time::Nanos(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)), 0);
}

// Owns one benchmark's database from open to delete. The tag and the process id form the folder
// name, so the three benchmarks of a run, and runs in parallel, do not share files. An open
// failure ends the process, so code holding a Store can use engine without a check.
struct Store {
  fs::path dir;
  std::shared_ptr<harness::persist::Engine> engine;
  explicit Store(const std::string& tag) {
    dir = fs::temp_directory_path() / ("persist_bench_" + tag + "_" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id would otherwise bring its old rows into
    // the figures. Nothing recreates the folder here, so Open has to make the missing directories
    // itself.
    fs::remove_all(dir);
    auto e = harness::persist::Open("", (dir / "data" / "agent.db").string());
    if (!e) {
      std::fprintf(stderr, "open: %s\n", e.error().message().c_str());
      std::exit(1);
    }
    engine = *e;
  }
  // Close comes first so that the database files are not deleted under an open engine.
  ~Store() {
    (void)engine->Close();
    fs::remove_all(dir);
  }
};

// The result depends on i alone. The "inst-" id has to keep the same form as in Message, since
// that is what ties records to their session.
HistorySession Session(int i) {
  HistorySession s;
  s.instance_id = "inst-" + std::to_string(i);
  s.title = "Session number " + std::to_string(i);
  s.status = "completed";
  s.model_id = "model";
  s.model = "gpt-bench";
  s.workspace = "/home/user/work";
  s.agent_role = "main";
  s.todos_json = R"([{"id":"1","content":"read the files","status":"completed"}])";
  s.pending_json = "[]";
  s.partial_outputs_json = "[]";
  s.model_messages_json = R"([{"role":"user","content":"hello there"},{"role":"assistant","content":"hi"}])";
  s.created_at = At(1'700'000'000 + i);
  s.updated_at = At(1'700'000'000 + i, 500'000'000);
  return s;
}

// The id is built from inst and n, so it is unique within a run, and building or sending the same
// pair again gives the same id. The re-sync timing relies on this.
HistoryRecord Message(int inst, int n, bool needle) {
  HistoryRecord r;
  r.id = "msg-" + std::to_string(inst) + "-" + std::to_string(n);
  r.instance_id = "inst-" + std::to_string(inst);
  // Every fourth record is a step: n = 3, 7, 11. Those n are odd, so steps always carry the
  // assistant role.
  r.kind = n % 4 == 3 ? "step" : "message";
  r.role = n % 2 == 0 ? "user" : "assistant";
  r.content = "This is message " + std::to_string(n) +
              " of a fairly ordinary conversation about files, notes and plans for the week; it mentions "
              "reports, drafts and a few numbers like 42 and 1999 so that the text has some body to it.";
  // Lower case here, while BenchSearch asks for "Zanzibar", so a hit also depends on the search
  // ignoring case.
  if (needle) r.content += " The keyword zanzibar appears here.";
  r.model = "gpt-bench";
  r.step = n;
  r.input_tokens = 1000 + n;
  r.output_tokens = 200;
  // Times rise with n and carry varying tenths: n = 13 gives second 1'700'000'013 plus 300 ms.
  r.created_at = At(1'700'000'000 + n, (n % 10) * 100'000'000);
  return r;
}

void BenchSessions(int count) {
  Store store("sessions");
  auto h = store.engine->History();
  auto ctx = kit::Context::Background();
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Session(i) is built inside the timed loop, so its small cost is part of the figure.
    if (auto st = h->UpsertSession(ctx, Session(i)); !st) {
      std::fprintf(stderr, "upsert: %s\n", st.error().message().c_str());
      std::exit(1);
    }
  }
  double s = Seconds(start);
  std::printf("upsert %d history sessions (one statement each): %.3f s, %.1f us/session\n", count, s,
              s * 1e6 / count);
}

void BenchRecords(int count) {
  Store store("records");
  auto h = store.engine->History();
  auto ctx = kit::Context::Background();
  constexpr int kPerInstance = 200;
  // Whole batches only, and at least one: a count of 350 or of 50 both give one instance with 200
  // records. The printed totals therefore use instances * kPerInstance, not count.
  int instances = std::max(1, count / kPerInstance);
  for (int i = 0; i < instances; ++i) (void)h->UpsertSession(ctx, Session(i));
  // All records are built before the clock starts, so the timing covers insertion and not string
  // building.
  std::vector<std::vector<HistoryRecord>> batches(instances);
  for (int i = 0; i < instances; ++i) {
    for (int n = 0; n < kPerInstance; ++n) batches[i].push_back(Message(i, n, false));
  }
  auto start = Clock::now();
  for (const auto& batch : batches) {
    if (auto st = h->InsertRecords(ctx, batch); !st) {
      std::fprintf(stderr, "insert: %s\n", st.error().message().c_str());
      std::exit(1);
    }
  }
  double s = Seconds(start);
  std::printf("insert %d history records in %d batches of %d: %.3f s, %.1f us/record\n", instances * kPerInstance,
              instances, kPerInstance, s, s * 1e6 / (instances * kPerInstance));
  // Syncing the same instances again (every record already stored).
  start = Clock::now();
  for (const auto& batch : batches) (void)h->InsertRecords(ctx, batch);
  s = Seconds(start);
  std::printf("re-sync the same %d records (all ignored): %.3f s\n", instances * kPerInstance, s);
}

void BenchSearch(int count) {
  Store store("search");
  auto h = store.engine->History();
  auto ctx = kit::Context::Background();
  constexpr int kPerInstance = 100;
  int instances = std::max(1, count / kPerInstance);
  for (int i = 0; i < instances; ++i) {
    (void)h->UpsertSession(ctx, Session(i));
    std::vector<HistoryRecord> batch;
    // One record in every twentieth session holds the rare word. With the default 100000 records
    // there are 1000 sessions, of which 50 match.
    for (int n = 0; n < kPerInstance; ++n) batch.push_back(Message(i, n, i % 20 == 0 && n == 50));
    (void)h->InsertRecords(ctx, batch);
  }
  struct Search {
    const char* what;
    std::string query;
  };
  // "drafts" is in the fixed text of every Message, and "qwxyz" occurs in no generated field.
  for (const Search& q : {Search{"rare word (5% of sessions)", "Zanzibar"}, Search{"no match (full scan)", "qwxyz"},
                          Search{"common word (every session)", "drafts"}}) {
    std::vector<double> times;
    int64_t total = 0;
    for (int rep = 0; rep < 7; ++rep) {
      auto start = Clock::now();
      auto r = h->QuerySessions(ctx, {q.query, "", "", 20, 0});
      // Taken before the result is checked, so only the query is timed.
      times.push_back(Seconds(start));
      if (!r) {
        std::fprintf(stderr, "search: %s\n", r.error().message().c_str());
        std::exit(1);
      }
      total = r->total;
    }
    // Once sorted, index 0 is the fastest of the seven runs and index 7 / 2 = 3 the median, which
    // one slow first run cannot shift much.
    std::sort(times.begin(), times.end());
    std::printf("search %d records, %s: median %.2f ms, min %.2f ms, %lld matching sessions\n",
                instances * kPerInstance, q.what, times[times.size() / 2] * 1e3, times[0] * 1e3,
                static_cast<long long>(total));
  }
  auto start = Clock::now();
  // This instant equals created_at of record 50 in each instance, so it falls in the middle of
  // their 100 records.
  auto u = h->TokenUsage(ctx, At(1'700'000'050));
  std::printf("token usage over %d records: %.2f ms (%zu models)\n", instances * kPerInstance, Seconds(start) * 1e3,
              u ? u->models.size() : 0);
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = argc > 1 ? std::atoi(argv[1]) : 10000;
  int records = argc > 2 ? std::atoi(argv[2]) : 200000;
  int search = argc > 3 ? std::atoi(argv[3]) : 100000;
  BenchSessions(sessions);
  BenchRecords(records);
  BenchSearch(search);
  return 0;
}
