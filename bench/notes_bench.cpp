// Content services benchmark (not a test):
//   1. change hub publishing to 10 subscribers, one of them stalled, side by
//      side with the agent event bus in the same setup: records per second
//      and the 99th percentile of one publish;
//   2. the mind-map preview path for a 20,000-character reply arriving in
//      5,000 deltas: time, and bytes handed to the preview writer;
//   3. relation graph Read over 5,000 links and 2,000 plan references on a
//      real app.db, cut at 300 nodes: time per request and repository calls
//      (one SQL statement each, a plan item read two) per request.
// Figures are medians over the runs, with CPU time beside wall time since
// the machine may be busy. Run on a release build:
//   notes_bench [runs=7]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/graph/service.h"
#include "app/note/mindmap.h"
#include "app/note/service.h"
#include "app/plan/service.h"
#include "app/store/graph.h"
#include "app/store/notes.h"
#include "app/store/plans.h"
#include "app/store/store.h"
#include "harness/core/event.h"
#include "harness/eventbus/bus.h"
#include "kit/changehub.h"
#include "kit/hub.h"
#include "kit/id.h"
#include "kit/timefmt.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// CPU time of the whole process, all threads together, so with several busy threads it can grow
// faster than the wall clock.
double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Takes its own copy to sort, so the caller's order is kept. Seven values give index 3, the middle
// one; an even count gives the upper of the two middle values, index 2 of four. Empty input gives
// 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Rank on n - 1, rounded down: for 200,000 samples and p = 0.99 that is 0.99 * 199,999 =
// 197,999.01, so index 197,999, with 2,000 samples above it. p = 1 gives the largest value, so any
// p from 0 to 1 stays in range.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

// Unwraps a result, or prints the step named by what with its error and ends the program with
// status 1. It does not return on failure, so callers use the value without a check.
template <typename T>
T Must(kit::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// The same for calls that give back only a status.
void Must(const kit::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

// ---- 1. fan-out

constexpr int kSubscribers = 10;
// One latency sample is kept for each record, so this also sets how many samples stand behind the
// p99 of a run.
constexpr int kRecords = 200000;

struct FanOut {
  double per_sec = 0;
  double p99_us = 0;
  double cpu_s = 0;
};

// Publishes kRecords through publish() while kSubscribers - 1 threads drain
// their queues with drain() and one subscriber never reads.
template <typename Publish, typename Drain>
FanOut RunFanOut(Publish publish, std::vector<Drain> drains) {
  // Set only after both clocks have been read, so stopping and joining the readers is not part of
  // the figures.
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (auto& d : drains) {
    // Each reader gets its own copy of the drain function, but the flag by reference; it stays
    // valid because the threads are joined before this function returns.
    readers.emplace_back([&done, d] {
      while (!done.load(std::memory_order_relaxed)) {
        // An empty queue makes the reader yield rather than sleep. It goes on polling, and that
        // CPU time is part of the process total.
        if (!d()) std::this_thread::yield();
      }
      // Takes out what was still queued when the flag was set, so a reader ends only on finding
      // its queue empty.
      while (d()) {
      }
    });
  }
  std::vector<double> lat;
  // Room for all samples up front, so no regrowth of the list falls into the total time.
  lat.reserve(kRecords);
  double cpu0 = CPUSeconds();
  auto start = Clock::now();
  for (int i = 0; i < kRecords; ++i) {
    auto t0 = Clock::now();
    publish(i);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // The total covers the loop with its clock reads and the storing of samples, while each sample
  // covers publish() alone. The rate is therefore a little below what the samples would suggest.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = CPUSeconds() - cpu0;
  done = true;
  for (auto& t : readers) t.join();
  return FanOut{kRecords / secs, Percentile(lat, 0.99), cpu};
}

// Each run measures three variants one after another, each on a newly built hub or bus: the change
// hub with its log line, the plain hub without it, and the event bus. As they alternate, a change
// in machine load over time tends to touch all three and not just one. Every list gets one value
// per run, and the medians are taken at the end.
void BenchHubs(int runs) {
  std::vector<double> hub_rate, hub_p99, quiet_rate, quiet_p99, bus_rate, bus_p99;
  for (int r = 0; r < runs; ++r) {
    {
      kit::ChangeHub hub("notebook", {"notebook_id", "page_id"});
      std::vector<std::pair<std::shared_ptr<kit::ChangeQueue>, kit::ChangeHub::Cancel>> subs;
      for (int i = 0; i < kSubscribers; ++i) subs.push_back(hub.Subscribe());
      std::vector<std::function<bool()>> drains;
      // Starts at 1: subscriber 0 gets no drain function and so is the stalled one. Its queue
      // stays alive in subs while nothing reads it.
      for (int i = 1; i < kSubscribers; ++i) {
        auto q = subs[i].first;
        drains.push_back([q] { return q->TryReceive().has_value(); });
      }
      // The stalled subscriber's drops write a log line each, which is part
      // of the cost; the lines themselves go to /dev/null.
      std::fflush(stderr);
      // A second descriptor for the real stderr, since dup2 closes the old descriptor 2. It is put
      // back as soon as the fan-out returns, when the readers are already joined, so later error
      // messages are seen again.
      int saved = ::dup(2);
      int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 2);
      auto f = RunFanOut([&](int i) { hub.Publish("updated", "notebook", std::to_string(i)); }, drains);
      ::dup2(saved, 2);
      ::close(saved);
      ::close(null_fd);
      hub_rate.push_back(f.per_sec);
      hub_p99.push_back(f.p99_us);
      // Ends all subscriptions, the stalled one included, while the hub is still in scope.
      for (auto& s : subs) s.second();
    }
    {
      // The same hub without its drop line, to show what the logging costs.
      kit::Hub<kit::Change> hub(nullptr);
      std::vector<std::pair<std::shared_ptr<kit::ChangeQueue>, kit::Hub<kit::Change>::Cancel>> subs;
      for (int i = 0; i < kSubscribers; ++i) subs.push_back(hub.Subscribe());
      std::vector<std::function<bool()>> drains;
      for (int i = 1; i < kSubscribers; ++i) {
        auto q = subs[i].first;
        drains.push_back([q] { return q->TryReceive().has_value(); });
      }
      auto f = RunFanOut(
          [&](int i) {
            // Builds by hand a record with the two field names the change hub was given, so that
            // both hubs carry records of the same shape.
            hub.Publish(kit::Change{"updated", {{"notebook_id", "notebook"}, {"page_id", std::to_string(i)}}});
          }, drains);
      quiet_rate.push_back(f.per_sec);
      quiet_p99.push_back(f.p99_us);
      for (auto& s : subs) s.second();
    }
    {
      harness::eventbus::Bus bus;
      std::vector<std::pair<std::shared_ptr<harness::eventbus::Queue>, std::function<void()>>> subs;
      for (int i = 0; i < kSubscribers; ++i) subs.push_back(bus.Subscribe());
      std::vector<std::function<bool()>> drains;
      for (int i = 1; i < kSubscribers; ++i) {
        auto q = subs[i].first;
        // This queue hands out pointers, so null means empty, where the hubs' queues return an
        // optional.
        drains.push_back([q] { return q->TryReceive() != nullptr; });
      }
      auto f = RunFanOut(
          [&](int i) {
            // The event is built inside the timed call, as the change is in the variant above, so
            // both samples include making the record.
            harness::core::Event ev;
            ev.Type = "instance.progress";
            ev.InstanceID = "instance";
            ev.Text = std::to_string(i);
            bus.Emit(std::move(ev));
          },
          drains);
      bus_rate.push_back(f.per_sec);
      bus_p99.push_back(f.p99_us);
      for (auto& s : subs) s.second();
    }
  }
  fmt::print("hub fan-out, {} subscribers (1 stalled), {} records, median of {} runs:\n", kSubscribers, kRecords, runs);
  fmt::print("  note hub   {:>12.0f} records/s  p99 publish {:>7.2f} us\n", Median(hub_rate), Median(hub_p99));
  fmt::print("  (no drop line) {:>8.0f} records/s  p99 publish {:>7.2f} us\n", Median(quiet_rate), Median(quiet_p99));
  fmt::print("  event bus  {:>12.0f} records/s  p99 emit    {:>7.2f} us\n", Median(bus_rate), Median(bus_p99));
}

// ---- 2. preview path

class ScriptedAI : public app::note::TextAI {
 public:
  explicit ScriptedAI(std::vector<std::string> deltas) : deltas_(std::move(deltas)) {}
  // Plays the deltas in order and returns their concatenation. The first error from on_delta ends
  // the stream and is returned. The list is never changed, so one object can serve every run.
  kit::Result<std::string> Stream(const kit::Context&, const app::note::Call&,
                                  const app::note::DeltaFunc& on_delta) override {
    std::string all;
    for (const auto& d : deltas_) {
      all += d;
      if (auto st = on_delta(d); !st) return kit::Fail(st.error());
    }
    return all;
  }

 private:
  std::vector<std::string> deltas_;
};

void BenchPreview(int runs) {
  // 20,000 characters (CJK, 3 bytes each) in 5,000 deltas of 4, inside a
  // fence that opens and closes the reply.
  std::vector<std::string> deltas;
  // The fence lines are deltas of their own, which makes 5,002 in all; that is the number printed.
  // The body between them is 5,000 * 4 * 3 = 60,000 bytes.
  deltas.push_back("```html\n");
  for (int i = 0; i < 5000; ++i) deltas.push_back("思维导图");
  deltas.push_back("\n```");
  ScriptedAI ai(deltas);
  std::vector<double> wall, cpu;
  size_t bytes = 0, previews = 0;
  for (int r = 0; r < runs; ++r) {
    // Reset for each run, so the counts printed at the end are those of the last run and not a
    // sum.
    bytes = previews = 0;
    double c0 = CPUSeconds();
    auto t0 = Clock::now();
    auto html = app::note::OrganizeMindmapStream({}, &ai, "标题", "<p>正文</p>", [&](std::string_view p) {
      // Adds up the size of every preview, so text that is handed over again in a later preview
      // counts again.
      bytes += p.size();
      ++previews;
      return kit::Status{};
    });
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    cpu.push_back((CPUSeconds() - c0) * 1000);
    if (!html) std::exit(1);
  }
  fmt::print("mind-map previews, 20,000 characters in {} deltas, median of {} runs:\n", deltas.size(), runs);
  fmt::print("  {:>8.2f} ms wall  {:>8.2f} ms cpu  {} previews, {:.1f} MB handed to the writer\n", Median(wall),
             Median(cpu), previews, static_cast<double>(bytes) / 1e6);
}

// ---- 3. graph Read

struct Counter {
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> statements{0};
  void Add(int64_t stmts = 1) {
    ++calls;
    statements += stmts;
  }
};

// Forwards to the real service and counts each lookup as one call and one statement. The counter
// is a bare pointer and has to outlive the wrapper; BenchGraph declares it before the graph
// service for that reason.
class CountingNotes : public app::graph::Notes {
 public:
  CountingNotes(std::shared_ptr<app::note::Service> s, Counter* c) : s_(std::move(s)), c_(c) {}
  kit::Result<app::store::Notebook> GetNotebook(const kit::Context& ctx, std::string_view id) override {
    c_->Add();
    return s_->GetNotebook(ctx, id);
  }
  kit::Result<app::store::NotebookPage> GetPage(const kit::Context& ctx, std::string_view nb,
                                                std::string_view id) override {
    c_->Add();
    return s_->GetPage(ctx, nb, id);
  }

 private:
  std::shared_ptr<app::note::Service> s_;
  Counter* c_;
};

class CountingPlans : public app::graph::Plans {
 public:
  CountingPlans(std::shared_ptr<app::plan::Service> s, Counter* c) : s_(std::move(s)), c_(c) {}
  kit::Result<app::store::PlanItem> Get(const kit::Context& ctx, std::string_view id) override {
    c_->Add(2);  // the item, then its references
    return s_->Get(ctx, id);
  }
  kit::Result<std::vector<app::store::PlanItemRef>> ListAllRefs(const kit::Context& ctx) override {
    c_->Add();
    return s_->ListAllRefs(ctx);
  }
  // Passed on without counting: the figures are about reads, and this one writes.
  kit::Status RetargetRefs(const kit::Context& ctx, std::string_view kind, std::string_view id,
                           std::string_view old_aux, std::string_view new_aux) override {
    return s_->RetargetRefs(ctx, kind, id, old_aux, new_aux);
  }

 private:
  std::shared_ptr<app::plan::Service> s_;
  Counter* c_;
};

// Counts the two list calls and passes the two writing calls straight through. Seeding uses the
// inner repository directly, so it never reaches the counter.
class CountingLinks : public app::store::GraphRepository {
 public:
  CountingLinks(std::shared_ptr<app::store::GraphRepository> in, Counter* c) : in_(std::move(in)), c_(c) {}
  kit::Result<std::vector<app::store::EntityLink>> ListLinks(const kit::Context& ctx) override {
    c_->Add();
    return in_->ListLinks(ctx);
  }
  kit::Result<std::vector<app::store::EntityLink>> ListLinksForNode(const kit::Context& ctx, std::string_view k,
                                                                    std::string_view i, std::string_view a) override {
    c_->Add();
    return in_->ListLinksForNode(ctx, k, i, a);
  }
  kit::Status ReplaceLinksForNode(const kit::Context& ctx, std::string_view k, std::string_view i, std::string_view a,
                                  const std::vector<app::store::EntityLink>& l) override {
    return in_->ReplaceLinksForNode(ctx, k, i, a, l);
  }
  kit::Status RetargetAux(const kit::Context& ctx, std::string_view k, std::string_view i, std::string_view o,
                          std::string_view n) override {
    return in_->RetargetAux(ctx, k, i, o, n);
  }

 private:
  std::shared_ptr<app::store::GraphRepository> in_;
  Counter* c_;
};

// Stands in for the archive with no storage behind it: any id gets an entry named "file". A lookup
// would still be counted like a real one, though the seeded links and references name only pages
// and plan items.
class NoArchive : public app::graph::Archive {
 public:
  explicit NoArchive(Counter* c) : c_(c) {}
  kit::Result<app::store::ArchiveEntry> Get(const kit::Context&, std::string_view id) override {
    c_->Add();
    app::store::ArchiveEntry e;
    e.ID = std::string(id);
    e.Name = "file";
    return e;
  }

 private:
  Counter* c_;
};

void BenchGraph(int runs) {
  // A new id in the name gives every start its own directory and an empty database, so earlier
  // data cannot alter the link counts.
  fs::path dir = fs::temp_directory_path() / ("notes_bench-" + kit::NewID());
  fs::create_directories(dir);
  auto store = Must(app::store::Open("sqlite", (dir / "app.db").string()), "open app.db");
  auto notes = Must(app::note::Service::New(store->Notes(), (dir / "images").string()), "notes");
  auto plans = Must(app::plan::Service::New(store->Plans()), "plans");
  kit::Context ctx = kit::Context::Background();

  // 50 notebooks of 40 pages, 500 plan items; 5,000 links between pages and
  // from pages to plan items, 2,000 plan references to pages.
  std::vector<std::pair<std::string, std::string>> pages;  // notebook, page
  for (int n = 0; n < 50; ++n) {
    auto nb = Must(notes->CreateNotebook(ctx, {.Title = fmt::format("nb {}", n), .Bare = true}), "notebook");
    for (int p = 0; p < 40; ++p) {
      auto page = Must(notes->CreatePage(ctx, nb.ID, {.Title = fmt::format("page {}", p)}), "page");
      pages.emplace_back(nb.ID, page.ID);
    }
  }
  std::vector<std::string> items;
  for (int i = 0; i < 500; ++i) items.push_back(Must(plans->Create(ctx, {.Title = fmt::format("item {}", i)}), "item").ID);
  auto links = store->Graph();
  std::vector<app::store::EntityLink> batch;
  kit::Time now = kit::Now().UTC();
  // Distinct pairs: page i with pages i+1, i+18 and i+35 (by rounds of
  // 2,000), every fifth link going to a plan item instead.
  for (int i = 0; i < 5000; ++i) {
    size_t ai = static_cast<size_t>(i) % pages.size();
    const auto& a = pages[ai];
    // Starts as a failure only to have a value; both branches replace it.
    kit::Result<app::store::EntityLink> ends = kit::Fail("unset");
    // 1,000 links go to plan items. i / 5 runs from 0 to 999 over 500 items, so each item gets
    // two: item 0 is linked from page 0 (i = 0) and page 500 (i = 2500).
    if (i % 5 == 0) {
      ends = app::store::NormalizeEntityEnds("notebook_page", a.second, a.first, "plan_item",
                                             items[static_cast<size_t>(i / 5) % items.size()], "");
    } else {
      // The integer division gives the round, 0 to 2, and each round moves the partner 17 pages
      // on. For i = 2001, ai is 1 and bi is 1 + 1 + 17 = 19. The last modulo wraps at the end:
      // page 1999 is paired with page 0 in round 0.
      size_t bi = (ai + 1 + static_cast<size_t>(i) / pages.size() * 17) % pages.size();
      const auto& b = pages[bi];
      ends = app::store::NormalizeEntityEnds("notebook_page", a.second, a.first, "notebook_page", b.second, b.first);
    }
    app::store::EntityLink l = Must(std::move(ends), "ends");
    l.ID = kit::NewID();
    l.CreatedAt = now;
    l.UpdatedAt = now;
    batch.push_back(l);
  }
  // Unique ends: drop repeats before storing them in one go.
  std::sort(batch.begin(), batch.end(), [](const auto& x, const auto& y) {
    return std::tie(x.AKind, x.AID, x.AAux, x.BKind, x.BID, x.BAux) <
           std::tie(y.AKind, y.AID, y.AAux, y.BKind, y.BID, y.BAux);
  });
  // std::unique only removes neighbours, so it relies on the sort above using the same six fields.
  // ID and the times are left out, as each link got an ID of its own and would never compare
  // equal.
  batch.erase(std::unique(batch.begin(), batch.end(),
                          [](const auto& x, const auto& y) {
                            return std::tie(x.AKind, x.AID, x.AAux, x.BKind, x.BID, x.BAux) ==
                                   std::tie(y.AKind, y.AID, y.AAux, y.BKind, y.BID, y.BAux);
                          }),
              batch.end());
  // No link in the batch has this node as an end, so the call serves to store the whole batch at
  // once.
  Must(links->ReplaceLinksForNode(ctx, "seed", "none", "", batch), "links");
  for (int i = 0; i < 2000; ++i) {
    // 31 shares no factor with 2,000, so the 2,000 steps reach every page once. Each item gets
    // four references to different pages: item 0 gets pages 0, 1500, 1000 and 500.
    const auto& p = pages[(static_cast<size_t>(i) * 31) % pages.size()];
    (void)plans->AddRef(ctx, items[static_cast<size_t>(i) % items.size()], {"notebook_page", p.second, p.first});
  }
  // Asked of the store rather than taken from the loop, so the report shows the references really
  // kept. It goes to the service itself and is not counted.
  size_t refs = Must(plans->ListAllRefs(ctx), "refs").size();

  Counter counter;
  auto graph = Must(app::graph::Service::New(std::make_shared<CountingLinks>(links, &counter),
                                             std::make_shared<CountingNotes>(notes, &counter),
                                             std::make_shared<NoArchive>(&counter),
                                             std::make_shared<CountingPlans>(plans, &counter)),
                    "graph");
  std::vector<double> wall, cpu;
  app::graph::Subgraph view;
  int64_t stmts = 0, calls = 0;
  for (int r = 0; r < runs; ++r) {
    // Cleared before the clocks start, so the counts belong to one request; those printed come
    // from the last run.
    counter.calls = 0;
    counter.statements = 0;
    double c0 = CPUSeconds();
    auto t0 = Clock::now();
    view = Must(graph->Read(ctx, "", "", "", 0, {}), "read");
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    cpu.push_back((CPUSeconds() - c0) * 1000);
    stmts = counter.statements;
    calls = counter.calls;
  }
  fmt::print("graph Read, {} links and {} plan references, median of {} runs:\n", batch.size(), refs, runs);
  fmt::print("  {:>8.2f} ms wall  {:>8.2f} ms cpu  {} nodes, {} edges, truncated={}\n", Median(wall), Median(cpu),
             view.Nodes.size(), view.Edges.size(), view.Truncated);
  fmt::print("  {} collaborator calls, {} SQL statements per request\n", calls, stmts);
  (void)store->Close();
  // Comes after Close, so the database is no longer in use when its files are deleted.
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // At least one run: 0, a negative number or text that is no number all give 1, so the medians
  // have a value to work on.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  BenchHubs(runs);
  BenchPreview(runs);
  BenchGraph(runs);
  return 0;
}
