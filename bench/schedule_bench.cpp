// Scheduled-task benchmark (not a test): the next run of typical cron
// expressions, the refusal of one that never matches (a search over the
// whole five-year horizon), and one runner pass (the due tasks and the
// earliest next run) over stored tasks in a fresh agent.db. Run on a
// release build:
//   schedule_bench [next_iterations=20000] [tasks=1000] [passes=50]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/persist/engine.h"
#include "harness/persist/scheduled_tasks.h"
#include "harness/schedule/next.h"
#include "harness/schedule/service.h"
#include "kit/timefmt.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

kit::Time From(int i) {
  // Spread the start over a year, minute by odd minute.
  auto t = kit::ParseRFC3339("2026-03-02T10:00:00+08:00");
  return t->Add(std::chrono::minutes(i * 7919 % (365 * 24 * 60)) + std::chrono::seconds(i % 60));
}

void BenchNext(int iterations) {
  const char* exprs[] = {"0 9 * * 1-5", "*/15 * * * *", "30 8 1 * *", "0 0 * * SUN", "5 4 * * *", "0 0 29 2 *"};
  // Load the zone database once, as the server does on its first task.
  (void)harness::schedule::NextRunAt("cron", "* * * * *", "Asia/Shanghai", From(0));
  for (const char* expr : exprs) {
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) {
      auto r = harness::schedule::NextRunAt("cron", expr, "Asia/Shanghai", From(i));
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", expr, r.error().message().c_str());
        std::exit(1);
      }
    }
    std::printf("next run  %-14s %8.2f µs per call\n", expr, Micros(Clock::now() - start) / iterations);
  }
  for (const char* expr : {"0 0 30 2 *", "0 0 31 4 *"}) {
    int n = iterations / 20 + 1;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto r = harness::schedule::NextRunAt("cron", expr, "Asia/Shanghai", From(i));
      if (r) std::exit(1);
    }
    std::printf("refusal   %-14s %8.2f µs per call\n", expr, Micros(Clock::now() - start) / n);
  }
}

void BenchPass(int tasks, int passes) {
  fs::path dir = fs::temp_directory_path() / ("schedule_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto e = harness::persist::Open("", (dir / "data" / "agent.db").string());
  if (!e) {
    std::fprintf(stderr, "open: %s\n", e.error().message().c_str());
    std::exit(1);
  }
  auto engine = *e;
  auto repo = engine->ScheduledTasks();
  auto ctx = kit::Context::Background();
  auto now = *kit::ParseRFC3339("2026-03-02T10:00:00+08:00");
  for (int i = 0; i < tasks; ++i) {
    harness::persist::ScheduledTask t;
    t.id = "task-" + std::to_string(i);
    t.title = "Task " + std::to_string(i);
    t.goal = "Summarise the news of the day and write it to the workspace";
    t.enabled = i % 10 != 0;
    t.schedule_kind = "cron";
    t.schedule_expr = "0 9 * * 1-5";
    t.timezone = "Asia/Shanghai";
    t.last_status = "ok";
    t.next_run_at = now.Add(std::chrono::minutes(1 + i));  // none due
    t.created_at = now;
    t.updated_at = now.Add(std::chrono::seconds(i));
    if (auto st = repo->Create(ctx, t); !st) {
      std::fprintf(stderr, "create: %s\n", st.error().message().c_str());
      std::exit(1);
    }
  }
  auto svc = *harness::schedule::Service::New(repo);
  auto start = Clock::now();
  for (int i = 0; i < passes; ++i) {
    auto due = svc->ListDue(ctx, now);
    auto next = svc->EarliestNext(ctx, now);
    if (!due || !next || !due->empty()) std::exit(1);
  }
  std::printf("pass      %d tasks     %8.2f ms per pass (ListDue and EarliestNext)\n", tasks,
              Micros(Clock::now() - start) / passes / 1000.0);
  (void)engine->Close();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 20000;
  int tasks = argc > 2 ? std::atoi(argv[2]) : 1000;
  int passes = argc > 3 ? std::atoi(argv[3]) : 50;
  BenchNext(iterations);
  BenchPass(tasks, passes);
  return 0;
}
