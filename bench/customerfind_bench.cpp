// Customer finding benchmark (not a test). Run on a release build:
//   customerfind_bench [leads=100000]
// 1. Collection: leads per minute of one keyword task on Douyin with the
//    fake gateway answering every call after 50 ms, the planner and the
//    demand-insight filter on the fake model through the text AI, and the
//    longest wait for the service lock seen by a prober meanwhile.
// 2. The lead page of a task (100 rows) with its count, at N leads.
// 3. The export of N leads: time and peak RSS of a process that does only
//    that, beside openpyxl writing the same rows in write-only mode.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/customerfind/service.h"
#include "app/store/store.h"
#include "internal/sqlite/conn.h"
#include "cmd/server/adapters.h"
#include "cmd/server/customerfind_adapters.h"
#include "harness/history/service.h"
#include "harness/persist/engine.h"
#include "harness/persist/models.h"
#include "harness/settings/service.h"
#include "internal/shopauth/service.h"
#include "kit/id.h"
#include "kit/json.h"
#include "kit/log.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/social.h"
#include "testing/fakemodel/byinstructions.h"
#include "testing/fakemodel/fakemodel.h"

namespace {

namespace fs = std::filesystem;
namespace fa = testing::fakeaccount;
namespace fm = testing::fakemodel;
namespace cf = app::customerfind;
using Clock = std::chrono::steady_clock;

// Unwraps a result or ends the process with code 1 after printing which step failed and its
// message. std::exit runs no destructors of local objects, so a failed step leaves the stores
// unclosed and the temporary directory on disk.
template <typename T>
T Must(kit::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  // Moves the value out, so large results such as the lead list or the export bytes are not copied
  // into the timings.
  return std::move(*r);
}
// The overload for calls that yield only success or failure. It ends the run in the same way, so
// callers need no error branch.
void Must(kit::Status st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Builds the whole service over fake servers, runs one task until Running() turns false and prints
// the rate. The fixture holds 3 phrases x 10 works x 80 comments = 2400 comments, the upper bound
// for the leads found.
void Collection(const fs::path& dir) {
  auto account = Must(fa::Server::Start(), "fake account");
  fa::SocialGateway social(*account);
  auto model = Must(fm::Server::Start(), "fake model");
  // Canned replies, each paired with a text that is looked for in the instructions. The three
  // phrases in the first reply must equal those registered with DouyinSearch below, or the
  // searches would find no prepared works.
  model->SetFallback(fm::AnswerByInstructions({
      {"检索短语", [](const fm::RecordedRequest&) { return R"({"keywords":["p1","p2","p3"]})"; }},
      {"评论筛选模型", [](const fm::RecordedRequest&) { return "找想留学的家长"; }},
      {"评论筛选助手", [](const fm::RecordedRequest&) { return R"({"drop":[0]})"; }},
  }));
  // Three phrases, each 2 search pages of 5 works, each work 4 pages of 20.
  for (std::string p : {"p1", "p2", "p3"}) {
    // The work ids are built from phrase, page and position, as in p1-0-3, so no work turns up
    // under two phrases. The 80 given with each work matches its 4 pages of 20 comments.
    fa::WorkPages pages(2);
    for (int page = 0; page < 2; ++page) {
      for (int w = 0; w < 5; ++w) {
        std::string id = fmt::format("{}-{}-{}", p, page, w);
        pages[page].push_back({id, "作品", 80});
        fa::CommentPages comments(4);
        for (int c = 0; c < 4; ++c) {
          for (int i = 0; i < 20; ++i) {
            // Comment and user ids both contain the work, page and index, so each comment comes
            // from a different user and merging by user would not shrink the result.
            comments[c].push_back({fmt::format("{}-{}-{}", id, c, i), fmt::format("{}-u{}-{}", id, c, i), "n",
                                   fmt::format("请问多少钱 {} {}", c, i), 1700000000 + i});
          }
        }
        social.DouyinComments(id, comments);
      }
    }
    social.DouyinSearch(p, pages);
  }
  // The delay applies to each gateway call. With 6 search pages and 120 comment pages, fetching
  // them strictly one after another would spend 126 x 50 ms = 6.3 s on waiting alone.
  social.SetLatency(std::chrono::milliseconds(50));

  auto engine = Must(harness::persist::Open("", (dir / "agent.db").string(),
                                            {.secret_key_path = (dir / "secret.key").string()}),
                     "agent store");
  auto settings = Must(harness::settings::New(engine->Settings(), engine->Models()), "settings");
  auto history = Must(harness::history::Service::New(engine->History(), engine->SessionCategories()), "history");
  harness::persist::LLMModel m;
  m.name = "Fake";
  m.openai_api_key = "sk-bench";
  m.openai_model = "fake";
  // Points the model entry at the fake server, so the text AI built from these settings gets the
  // canned replies.
  m.openai_base_url = model->base_url();
  m.chat_mode = "completions";
  m.extra_body = "{}";
  m.max_steps = 10;
  m.context_window = 32000;
  Must(settings->CreateModel(kit::Context::Background(), m), "model");
  auto ai = Must(cmd::server::newMainTextAI(settings, history), "text ai");
  auto shop = Must(internal::shopauth::Service::NewService((dir / "account").string(), account->base_url(),
                                                           account->secret(), ""),
                     "account service");
  Must(shop->Login("demo", "pa55-w0rd!", "1"), "login");
  auto store = Must(app::store::Open("sqlite", (dir / "collect.db").string()), "app store");
  auto svc = Must(cf::Service::New(store->CustomerFind(), shop,
                                   std::make_shared<cmd::server::keywordPlanner>(ai),
                                   std::make_shared<cmd::server::commentInsight>(ai)),
                  "customer find");
  cf::StartInput in;
  in.CustomerDemand = "想让孩子出国读书却不知道怎么选中介的家长";
  in.Platforms = {"douyin"};
  // Far above the 2400 comments on offer, so the task cannot end by reaching its target and has to
  // work through the fixture.
  in.TargetCount = 1000000;
  in.DemandInsight = true;
  // These two limits equal the fixture: 2 pages x 5 works = 10 works per phrase, and 4 pages x 20
  // = 80 comments per work. Change them together with the loops above, or part of the data stays
  // unread.
  in.MaxWorksPerKeyword = 10;
  in.MaxCommentsPerWork = 80;
  // Taken before Start, so whatever Start does before it returns counts towards the rate.
  auto start = Clock::now();
  auto task = Must(svc->Start(kit::Context::Background(), in), "start");
  std::atomic<bool> done{false};
  // A plain double is enough: only the prober writes it, and the main thread reads it after
  // join().
  double longest_ms = 0;
  std::thread prober([&] {
    while (!done) {
      auto t0 = Clock::now();
      (void)svc->Running();
      // Measures the full duration of one Running() call, which includes any wait for the service
      // lock. Only the largest value is kept.
      longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (svc->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above polls every 10 ms, so the time can run over the real end by about that much.
  double secs = Seconds(start);
  done = true;
  prober.join();
  auto t = Must(store->CustomerFind()->GetTask(kit::Context::Background(), task.ID), "task");
  // As an example, 2000 leads in 30 s print as 2000 / 30 * 60 = 4000 leads/min. Status and error
  // are printed too, so a task that stopped early is not mistaken for a fast one.
  std::printf("collection: %lld leads in %.1f s = %.0f leads/min (gateway 50 ms per call, %zu gateway calls, %zu model "
              "calls); longest wait for the service lock %.2f ms; status %s %s\n",
              static_cast<long long>(t.FoundCount), secs, t.FoundCount / secs * 60, account->RequestCount(),
              model->RequestCount(), longest_ms, t.Status.c_str(), t.Error.c_str());
  // The service goes first because it works on the store, the engine and both fake servers, which
  // are taken down after it.
  svc->Shutdown();
  (void)store->Close();
  (void)engine->Close();
  model->Stop();
  account->Stop();
}

// Creates a database of n leads, inserted one by one through the repository.
void Fill(const fs::path& db, int n) {
  auto store = Must(app::store::Open("sqlite", db.string()), "app store");
  auto repo = store->CustomerFind();
  auto ctx = kit::Context::Background();
  app::store::CustomerFindTask t;
  t.ID = "bench-task";
  t.Mode = "keyword";
  t.LinksJSON = "[]";
  t.Platforms = R"(["douyin"])";
  t.TargetCount = n;
  t.Status = "done";
  t.Keywords = "[]";
  t.CursorJSON = "{}";
  t.CreatedAt = t.UpdatedAt = kit::Now().UTC();
  Must(repo->CreateTask(ctx, t), "task");
  // Without a sync per commit: a synced commit per lead takes minutes.
  Must(store->DB()->ExecScript(ctx, "PRAGMA synchronous=OFF"), "pragma");
  for (int i = 0; i < n; ++i) {
    app::store::CustomerFindLead l;
    l.ID = kit::NewID();
    // Odd rows go to bench-task and even rows to other-task, so the page query has to pick its
    // task out of a mixed table. With 100000 leads, bench-task owns 50000.
    l.TaskID = i % 2 ? "bench-task" : "other-task";
    l.Platform = "douyin";
    l.UserID = fmt::format("user-{}", i);
    l.Nickname = fmt::format("昵称{}", i);
    l.Region = "广东";
    // The angle brackets and the ampersand must be escaped in the XML inside an xlsx file, so the
    // export pays for escaping on each row.
    l.CommentText = fmt::format("请问这个多少钱，我想了解一下留学的流程 <{}> & 费用", i);
    // Rises by one per row, so sorting by newest comment gives the reverse of the insertion order.
    l.CommentAt = kit::Time{63800000000 + i, 0, 0};
    l.WorkID = fmt::format("7{}", i % 500);
    l.WorkTitle = "孩子高二想去美国读本科还来得及吗";
    l.WorkURL = fmt::format("https://www.douyin.com/video/7{}", i % 500);
    // Not a real digest, just the row number as 32 hex digits, which keeps it different for each
    // lead: row 255 ends in 00ff.
    l.ContentMD5 = fmt::format("{:032x}", i);
    l.FoundAt = kit::Now().UTC();
    Must(repo->InsertLead(ctx, l), "lead");
  }
  (void)store->Close();
}

// The child: one export of every lead, its time on stdout.
int ExportChild(const std::string& db, const std::string& out) {
  auto store = Must(app::store::Open("sqlite", db), "app store");
  auto offline = Must(internal::shopauth::Service::NewService(fs::path(db).parent_path().string(), "", "", ""),
                     "account service");
  // The service constructor wants a planner and an insight filter, and one stub fills both roles.
  // Its methods only return a failure, as this process starts no collection.
  struct none : cf::KeywordPlanner, cf::CommentInsight {
    kit::Result<std::vector<std::string>> ExpandKeywords(const kit::Context&, std::string_view, int64_t,
                                                         std::string_view) override {
      return kit::Fail("unused");
    }
    kit::Result<std::vector<cf::Comment>> FilterSpam(const kit::Context&, std::string_view, std::string_view,
                                                     const std::vector<cf::Comment>&) override {
      return kit::Fail("unused");
    }
    kit::Result<std::string> ResolveInsightHint(const kit::Context&, std::string_view, std::string_view) override {
      return kit::Fail("unused");
    }
  };
  auto n = std::make_shared<none>();
  auto svc = Must(cf::Service::New(store->CustomerFind(), offline, n, n), "customer find");
  // Optional timing of the database read on its own. It goes to stderr because the parent parses
  // stdout. The list is held in memory here, so it can raise the peak RSS reported for this run.
  if (std::getenv("CF_BENCH_LIST")) {
    auto t0 = Clock::now();
    auto all = Must(store->CustomerFind()->ListLeads(kit::Context::Background(), {}), "list");
    std::fprintf(stderr, "list alone: %zu leads in %.2f s\n", all.size(), Seconds(t0));
  }
  auto start = Clock::now();
  auto bytes = Must(svc->Export(kit::Context::Background(), {}), "export");
  // Stops the clock before the file is written, so disk output is not part of the time.
  double secs = Seconds(start);
  std::ofstream(out, std::ios::binary) << bytes;
  // main reads this line back with sscanf, so the order and format of the two numbers must stay in
  // step with it.
  std::printf("%.3f %zu\n", secs, bytes.size());
  return 0;
}

// Runs argv; its stdout and its peak RSS in MiB.
std::pair<std::string, double> RunMeasured(const std::vector<std::string>& argv) {
  // The child's stdout becomes the write end of this pipe. The parent must close its own copy of
  // that end, or read() would never report end of file and the loop below would hang.
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    // execv needs a null-terminated array of char pointers and does not search PATH, so argv[0]
    // has to be a path.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t r;
  while ((r = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  ::close(fds[0]);
  // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
  // exit. wait4 reports the usage of this one child, so the two exports do not mix.
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  // Linux gives ru_maxrss in KiB: 262144 becomes 256 MiB.
  return {out, ru.ru_maxrss / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
  // The program starts itself again in this form for the export measurement, with the database and
  // the output file as arguments.
  if (argc == 4 && std::string(argv[1]) == "export") return ExportChild(argv[2], argv[3]);
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  fs::path dir = fs::temp_directory_path() / fmt::format("customerfind_bench_{}", ::getpid());
  fs::create_directories(dir);
  kit::SetLogSink(nullptr);

  // CF_BENCH_DB names a lead database to keep between runs (filling one
  // costs a commit per lead); CF_BENCH_SKIP_COLLECT skips the collection.
  if (!std::getenv("CF_BENCH_SKIP_COLLECT")) Collection(dir);

  // When the named database already exists, filling is skipped and n merely labels the output, so
  // pass the same count the file was filled with.
  fs::path db = std::getenv("CF_BENCH_DB") ? fs::path(std::getenv("CF_BENCH_DB")) : dir / "leads.db";
  if (!fs::exists(db)) {
    auto fill_start = Clock::now();
    Fill(db, n);
    std::printf("filled %d leads in %.1f s\n", n, Seconds(fill_start));
  }
  {
    auto store = Must(app::store::Open("sqlite", db.string()), "app store");
    auto repo = store->CustomerFind();
    cf::CustomerFindFilter f;
    f.TaskID = "bench-task";
    f.Limit = 100;
    std::vector<double> times;
    for (int i = 0; i < 6; ++i) {
      // Six pages at offsets 0 to 500. All of them are full once bench-task has 600 leads, which
      // takes n = 1200.
      f.Offset = i * 100;
      auto start = Clock::now();
      auto list = Must(repo->ListLeads(kit::Context::Background(), f), "list");
      // The count uses the same task filter without the page window, as a total belongs to the
      // whole task and not to one page.
      cf::CustomerFindFilter all = f;
      all.Limit = 0;
      all.Offset = 0;
      (void)Must(repo->CountLeads(kit::Context::Background(), all), "count");
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // With six sorted samples, index 3 is the upper of the two middle values.
    std::printf("lead page of 100 with its count at %d leads: median %.1f ms\n", n, times[times.size() / 2]);
    (void)store->Close();
  }

  // Resolves to the real path of the running binary, so execv finds it however the benchmark was
  // launched.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  auto [ours, ours_rss] = RunMeasured({self, "export", db.string(), (dir / "ours.xlsx").string()});
  // Both stay zero if the child printed nothing that can be parsed.
  double ours_secs = 0;
  size_t ours_bytes = 0;
  std::sscanf(ours.c_str(), "%lf %zu", &ours_secs, &ours_bytes);
  std::printf("export of %d leads: %.2f s, %zu bytes, peak RSS %.0f MiB\n", n, ours_secs, ours_bytes, ours_rss);

  // openpyxl in write-only mode, the same nine columns and rows.
  fs::path script = dir / "openpyxl_write.py";
  // The script fetches all rows before starting its clock, so its time covers only building and
  // saving the workbook, while its peak RSS includes the rows. The selected columns and the header
  // row must keep the same order.
  std::ofstream(script) << R"py(
import sqlite3, sys, time
from openpyxl import Workbook
db, out = sys.argv[1], sys.argv[2]
rows = sqlite3.connect(db).execute("SELECT platform, user_id, nickname, region, comment_text, work_title, work_url, comment_at, found_at FROM customer_find_leads ORDER BY comment_at DESC, id DESC").fetchall()
start = time.monotonic()
wb = Workbook(write_only=True)
ws = wb.create_sheet("客户")
ws.append(["平台", "用户ID", "昵称", "地区", "评论原文", "来源作品", "作品链接", "评论时间", "发现时间"])
for r in rows:
    ws.append(list(r))
wb.save(out)
print("%.3f" % (time.monotonic() - start))
)py";
  auto [theirs, theirs_rss] =
      RunMeasured({"/usr/bin/python3", script.string(), db.string(), (dir / "openpyxl.xlsx").string()});
  // Prints a question mark when the script gave no output, for example because openpyxl is not
  // installed.
  std::printf("openpyxl write-only of the same rows: %s s (rows read beforehand), peak RSS %.0f MiB\n",
              theirs.empty() ? "?" : theirs.substr(0, theirs.find('\n')).c_str(), theirs_rss);
  fs::remove_all(dir);
  return 0;
}
