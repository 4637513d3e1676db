// SearchGlobal with a one-letter query over a large workspace: 10,000
// library files, 10,000 notebook pages, 2,000 kanban items, 2,000 plan
// items and 5,000 past main sessions, every one of them a match. Reports
// the time per call (the mean of several calls after one warm-up), the
// peak resident set of the process, and the size of the output before the
// runner's cut. The library's content index is left empty: its own
// benchmark measures it.
//   global_search_bench [calls]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/archive/catalog.h"
#include "app/archive/service.h"
#include "app/kanban/content.h"
#include "app/kanban/service.h"
#include "app/note/service.h"
#include "app/plan/service.h"
#include "app/store/store.h"
#include "app/tool/global_search.h"
#include "cmd/server/adapters.h"
#include "harness/history/service.h"
#include "harness/persist/engine.h"
#include "harness/persist/history.h"
#include "harness/tool/runner.h"
#include "internal/platform/disk.h"
#include "kit/context.h"
#include "kit/timefmt.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fills a temporary folder with a file library, notes, kanban boards, plans and past sessions,
// then times one search tool that queries them all. The first four kinds share app.db, while the
// sessions live in agent.db. This class replaces the library's content index and finds nothing, so
// file matches have to come from elsewhere than file contents. Seeding finishes before the tool is
// built, and nothing is written between calls, so each call searches the same data. A failed step
// ends the process through must.
class EmptyIndex : public app::archive::ContentIndex {
 public:
  void Drop() override {}
  void Reconcile(const std::string&, const std::vector<app::archive::ContentFile>&,
                 const std::optional<std::string>&) override {}
  void Remove(const std::vector<std::string>&) override {}
  kit::Result<std::vector<app::archive::ContentHit>> Search(const kit::Context&, std::string_view, int) override {
    return std::vector<app::archive::ContentHit>{};
  }
  void Upsert(const std::string&, const std::vector<app::archive::ContentFile>&) override {}
};

// Hands out the value by move, or prints the step's label with the error and exits with status 1.
// The label is what tells the many seeding steps apart.
template <typename T>
T must(kit::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Overload for calls that return only success or an error and have no value to unwrap.
void must(kit::Status s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().message().c_str());
    std::exit(1);
  }
}

// Linux gives ru_maxrss in KiB. It is the peak over the whole life of the process, so the seeding
// counts as well as the searches.
long peakRSSKiB() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 5;
  kit::Context ctx = kit::Context::Background();
  // The process id in the name keeps runs started side by side out of each other's databases.
  std::string base = std::filesystem::temp_directory_path() / ("global-search-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base + "/lib");

  auto store = must(app::store::Open("sqlite", base + "/app.db"), "open app.db");
  // Both pickers are plain functions that return an empty result at once; the library folder is
  // set directly through SetWorkspace instead.
  auto none = [] { return kit::Result<app::archive::PickResult>(app::archive::PickResult{"", true}); };
  auto no_files = [] { return kit::Result<app::archive::FilePickResult>(app::archive::FilePickResult{{}, true}); };
  auto archive = must(app::archive::Service::New(store->Archive(), std::make_shared<app::archive::FuncPicker>(none),
                                                  std::make_shared<app::archive::FuncFilePicker>(no_files),
                                                  std::chrono::minutes(30), internal::platform::RealDisk()),
                       "archive service");
  // Installed before the library folder is set, so any indexing that step asks for already goes to
  // the empty index.
  archive->SetContentIndex(std::make_shared<EmptyIndex>());
  for (int d = 0; d < 100; ++d) {
    std::string folder = base + "/lib/d" + std::to_string(d);
    std::filesystem::create_directories(folder);
    // 100 folders of 100 files make 10,000. The query letter comes from "data" in the file name;
    // the content is a lone "x" and holds no match.
    for (int f = 0; f < 100; ++f) std::ofstream(folder + "/data-" + std::to_string(f) + ".md") << "x";
  }
  // Set only after the files are written, so the library finds the complete tree from the start.
  must(archive->SetWorkspace(ctx, base + "/lib"), "library folder");

  auto notes = must(app::note::Service::New(store->Notes(), base + "/images"), "note service");
  for (int n = 0; n < 100; ++n) {
    auto nb = must(notes->CreateNotebook(ctx, app::note::NotebookInput{"notebook " + std::to_string(n), "", "", false,
                                                                        "", true}),
                   "notebook");
    for (int p = 0; p < 100; ++p) {
      // Title and body both contain an "a", so a page matches whichever of the two is searched.
      // The notebook names don't contain the letter, which keeps the matches to the 10,000 pages.
      must(notes->CreatePage(ctx, nb.ID, app::note::PageInput{"page " + std::to_string(p), "<h2>plan a</h2>", ""}),
           "page");
    }
  }
  auto kanban = must(app::kanban::Service::New(store->Kanban()), "kanban service");
  for (int b = 0; b < 20; ++b) {
    auto board = must(kanban->Create(ctx, "board " + std::to_string(b)), "board");
    // All 100 items of a board go into its first column. at() throws if a new board has no
    // columns, where plain indexing would be undefined.
    std::string column = board.Columns.at(0).ID;
    for (int i = 0; i < 100; ++i) {
      must(kanban->CreateItem(ctx, column, app::kanban::ItemInput{"task " + std::to_string(i), false, "white", false}),
           "kanban item");
    }
  }
  auto plans = must(app::plan::Service::New(store->Plans()), "plan service");
  for (int i = 0; i < 2000; ++i) {
    // The word "plan" in the title supplies the match; the other text fields stay empty.
    must(plans->Create(ctx, app::plan::ItemInput{"plan " + std::to_string(i), "", {}, {}, false, ""}), "plan item");
  }

  auto engine = must(harness::persist::Open("", base + "/agent.db"), "open agent.db");
  auto history = must(harness::history::Service::New(engine->History(), engine->SessionCategories()),
                      "history service");
  auto start = must(kit::ParseRFC3339("2025-01-01T00:00:00Z"), "time");
  for (int i = 0; i < 5000; ++i) {
    harness::persist::HistorySession s;
    // The id must differ for each session, because an upsert with a repeated id would replace a
    // row instead of adding one. The "a" of "chat" makes each title match.
    s.instance_id = "inst-" + std::to_string(i);
    s.title = "chat " + std::to_string(i);
    s.status = "completed";
    s.model = "m";
    s.workspace = base;
    s.agent_role = "main";
    // These fields hold JSON as text, so each gets an empty array rather than an empty string,
    // which wouldn't parse.
    s.todos_json = s.pending_json = s.partial_outputs_json = s.model_messages_json = "[]";
    s.created_at = start;
    // One second apart, so no two sessions tie when ordered by time. The last, number 4999, falls
    // 1 h 23 min 19 s after the start.
    s.updated_at = start.Add(std::chrono::seconds(i));
    must(engine->History()->UpsertSession(ctx, s), "session");
  }

  // Each bind_front ties a search method to a shared pointer, so the tool is given ready-made
  // callables that also keep their services alive. The two wrapper objects made inline here are
  // otherwise owned by nobody in main.
  auto tool = app::tool::NewSearchGlobal(std::bind_front(&app::archive::Catalog::SearchWithContent,
                                                         std::make_shared<app::archive::Catalog>(archive)),
                                         std::bind_front(&app::note::Service::Search, notes),
                                         std::bind_front(&app::plan::Service::Search, plans),
                                         std::bind_front(&app::kanban::Content::Search,
                                                         std::make_shared<app::kanban::Content>(kanban)),
                                         std::make_shared<cmd::server::mainSessionSearch>(history));
  std::string args = R"({"q":"a","limit":50})";
  // Runs outside the clock, so one-time costs such as filling caches don't weigh on the mean. Its
  // output is kept for the cut below.
  auto warm = must(tool->Execute(ctx, args), "warm-up call");
  auto t0 = Clock::now();
  size_t size = 0;
  // Only the size of the last output is kept. Building and freeing each output string is part of
  // the measured time.
  for (int i = 0; i < calls; ++i) size = must(tool->Execute(ctx, args), "call").Output.size();
  // Dividing the total by the number of calls gives a mean, so one slow call shows in it: four of
  // 100 ms and one of 200 ms give 120 ms.
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / calls;
  // The cut is applied to the warm-up output, while the uncut size comes from the last timed call.
  // The two sizes belong together because arguments and data are the same for both.
  std::string cut = harness::tool::CutOutput(warm.Output);
  std::printf("SearchGlobal q=a over 10000 files, 10000 pages, 2000 kanban items, 2000 plan items, 5000 sessions\n");
  std::printf("  time per call: %.1f ms (mean of %d calls after one warm-up)\n", ms, calls);
  std::printf("  peak RSS: %.1f MiB\n", peakRSSKiB() / 1024.0);
  std::printf("  output before the cut: %zu bytes (after the cut: %zu bytes)\n", size, cut.size());
  // Removes the library tree, the images folder and both databases in one go, as all of them lie
  // under base.
  std::filesystem::remove_all(base);
  return 0;
}
