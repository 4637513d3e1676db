// Content storage benchmark (not a test): page search over large pages,
// the notebook list with its page counts, a month of plan items with their
// references, and card search, each through the repositories of app/store
// and, side by side, the same SQL run by the sqlite3 shell on the same file.
// Figures are the median over the runs: wall time, and CPU time (user+sys)
// for the repositories and the shell alike, since the machine may be busy.
// Run on a release build:
//   content_bench [runs=15]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/store/kanban.h"
#include "bench/storebench.h"
#include "app/store/notes.h"
#include "app/store/plans.h"
#include "app/store/store.h"
#include "internal/sqlite/conn.h"
#include "kit/timefmt.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using storebench::Check;
using storebench::Figures;
using storebench::Measure;
using storebench::Report;
using storebench::Shell;

// Writes s as an SQL string literal for the sqlite3 shell, whose statements are plain text with no
// bound parameters. A quote inside is doubled, so it's becomes 'it''s'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Turns telescope into '%telescope%'. Only quotes are escaped, so q must hold no %, _ or
// backslash: the statements declare backslash as the LIKE escape, and a wildcard in q would widen
// the match.
std::string Like(const std::string& q) { return Quoted("%" + q + "%"); }

// Gives the time sec seconds after a fixed base instant, so that the rows and the plan window are
// the same on each run, whatever the clock says.
kit::Time At(int64_t sec) {
  return kit::Time::FromInstant(kit::Time::Nanos(std::chrono::seconds(1'714'521'600 + sec)), 0);
}

// About 10 KB of mixed Chinese and English text; every tenth page holds the
// Chinese and the English needle.
std::string PageBody(int i) {
  // Neither needle may occur in this paragraph, or each page would match instead of one in ten.
  static const std::string para =
      "<p>今天的会议讨论了项目进度和下周的安排，大家对文档的结构提出了不少意见。"
      " The team reviewed the draft report, the budget numbers and the schedule for the next release.</p>\n";
  // The size is counted in UTF-8 bytes, where each of these Chinese characters takes three. Whole
  // paragraphs are added until the body reaches 10,000 bytes, so it ends at most one paragraph
  // above that.
  std::string body;
  while (body.size() < 10'000) body += para;
  // Of 5,000 pages 500 get this line, more than the 80 rows a search asks for, so the limit takes
  // effect for both needles.
  if (i % 10 == 0) body += "<p>航天 missions and the new telescope</p>";
  return body;
}

// A store in a temp folder of its own, named by tag and process id and removed with the object.
// The dsn is kept because the shell opens the same file by path while the store is still open.
struct Bench {
  fs::path dir;
  std::string dsn;
  std::shared_ptr<app::store::Store> store;
  kit::Context ctx = kit::Context::Background();

  explicit Bench(const std::string& tag) {
    dir = fs::temp_directory_path() / fmt::format("content_bench_{}_{}", tag, ::getpid());
    // Rows left by an earlier process with the same id would clash with the fixed ids inserted
    // later. The folder is not made again here; opening the store has to do that.
    fs::remove_all(dir);
    dsn = (dir / "app.db").string();
    auto s = app::store::Open("sqlite", dsn);
    if (!s) {
      std::fprintf(stderr, "open: %s\n", s.error().message().c_str());
      std::exit(1);
    }
    store = *s;
  }
  ~Bench() {
    (void)store->Close();
    // Comes after Close, so that the store no longer holds files in the folder being deleted.
    fs::remove_all(dir);
  }
  // Runs fill inside one transaction of the store's connection.
  void Load(const std::function<void(internal::sqlite::Tx&)>& fill) {
    // With one transaction around the whole fill, SQLite commits once instead of after each of the
    // many thousand inserts. The rows become visible to the shell only after Commit.
    auto tx = store->DB()->Begin(ctx);
    // Check takes a Status, so the failed result is turned into one. The next step dereferences tx
    // and relies on Check not returning after a failure.
    Check(tx ? kit::Status{} : kit::Status(kit::Fail(tx.error())), "begin");
    fill(*tx);
    Check(tx->Commit(), "commit");
  }
};

// Runs one insert with args bound to the question marks in order. The first failure ends the
// program, since times over a partly filled database could not be compared.
void Exec(internal::sqlite::Tx& tx, const std::string& sql, const internal::sqlite::Args& args) {
  auto r = tx.Exec(kit::Context::Background(), sql, args);
  if (!r) {
    std::fprintf(stderr, "load: %s\n", r.error().message().c_str());
    std::exit(1);
  }
}

// A format string: {0} appears twice and both places take the same quoted pattern from Like. The
// LIMIT of 80 has to match the count passed to SearchPages, or the two sides do different work.
const char* kPageSearchSQL =
    "SELECT p.id, p.notebook_id, p.title, p.body, p.color, p.sort_order, p.accessed_at, p.created_at, p.updated_at, "
    "n.title, n.color FROM notebook_pages p JOIN notebooks n ON n.id = p.notebook_id WHERE p.title LIKE {0} ESCAPE "
    "'\\' OR p.body LIKE {0} ESCAPE '\\' ORDER BY p.updated_at DESC, p.id DESC LIMIT 80";

void PageSearch(int runs) {
  Bench b("pages");
  b.Load([](internal::sqlite::Tx& tx) {
    for (int n = 0; n < 50; ++n) {
      Exec(tx, "INSERT INTO notebooks (id, title, description, color, pinned, created_at, updated_at) "
               "VALUES (?, ?, '', 'blue', 0, ?, ?)",
           {fmt::format("nb{:03}", n), fmt::format("Notebook {}", n), kit::FormatStored(At(n)),
            kit::FormatStored(At(n))});
    }
    // Page i goes to notebook i % 50, which gives each notebook 100 pages; page 123 lands in
    // nb023.
    for (int i = 0; i < 5000; ++i) {
      Exec(tx, "INSERT INTO notebook_pages (id, notebook_id, title, body, color, sort_order, created_at, updated_at) "
               "VALUES (?, ?, ?, ?, 'yellow', ?, ?, ?)",
           {fmt::format("pg{:05}", i), fmt::format("nb{:03}", i % 50), fmt::format("Page {}", i), PageBody(i), i,
            kit::FormatStored(At(i)), kit::FormatStored(At(i))});
    }
  });
  auto notes = b.store->Notes();
  // The first two needles are each in 500 pages; the last is in none, so its search finds nothing
  // to stop at and has to look through all the text.
  for (const char* q : {"航天", "telescope", "zzqx"}) {
    Figures repo = Measure(runs, [&] {
      auto r = notes->SearchPages(b.ctx, q, 80);
      // A failed search returns 0 and so looks the same as one without hits.
      return r ? r->size() : 0;
    });
    Figures shell = Shell(b.dsn, runs, {fmt::format(fmt::runtime(kPageSearchSQL), Like(q))});
    Report(fmt::format("SearchPages {:>9} (5,000 pages x 10 KB)", q).c_str(), repo, shell);
  }
}

void Lists(int runs) {
  Bench b("lists");
  b.Load([](internal::sqlite::Tx& tx) {
    for (int n = 0; n < 1000; ++n) {
      Exec(tx, "INSERT INTO notebooks (id, title, description, color, pinned, created_at, updated_at) "
               "VALUES (?, ?, 'about things', 'blue', 0, ?, ?)",
           {fmt::format("nb{:04}", n), fmt::format("Notebook {}", n), kit::FormatStored(At(n)),
            kit::FormatStored(At(n))});
    }
    // Page i belongs to notebook i % 1000, so each notebook has 50 pages to count.
    for (int i = 0; i < 50'000; ++i) {
      Exec(tx, "INSERT INTO notebook_pages (id, notebook_id, title, body, color, sort_order, created_at, updated_at) "
               "VALUES (?, ?, ?, '<p>short page</p>', 'yellow', ?, ?, ?)",
           {fmt::format("pg{:05}", i), fmt::format("nb{:04}", i % 1000), fmt::format("Page {}", i), i,
            kit::FormatStored(At(i)), kit::FormatStored(At(i))});
    }
    // 10,000 plan items over about 300 days, two references each.
    for (int i = 0; i < 10'000; ++i) {
      std::string id = fmt::format("plan{:05}", i);
      // Items start 2,600 seconds apart. Each third one has an empty end time and the others last
      // an hour, so both branches of the window condition below meet rows.
      int64_t start = static_cast<int64_t>(i) * 2600;
      Exec(tx, "INSERT INTO plan_items (id, title, notes, start_at, end_at, all_day, status, created_at, updated_at) "
               "VALUES (?, ?, 'notes', ?, ?, 0, 'todo', ?, ?)",
           {id, fmt::format("Plan {}", i), kit::FormatStored(At(start)),
            i % 3 == 0 ? std::string() : kit::FormatStored(At(start + 3600)), kit::FormatStored(At(0)),
            kit::FormatStored(At(0))});
      // Item i refers to pages 2i and 2i + 1. The last item, 9999, names pg19998 and pg19999,
      // which is still within the 50,000 pages above.
      for (int j = 0; j < 2; ++j) {
        Exec(tx, "INSERT INTO plan_item_refs (id, plan_item_id, ref_kind, ref_id, ref_aux, created_at) "
                 "VALUES (?, ?, 'notebook_page', ?, 'nb0001', ?)",
             {fmt::format("{}-{}", id, j), id, fmt::format("pg{:05}", i * 2 + j), kit::FormatStored(At(j))});
      }
    }
    // 20,000 cards in 200 columns of 20 boards; every 50th card is "urgent".
    for (int bd = 0; bd < 20; ++bd) {
      Exec(tx, "INSERT INTO kanban_boards (id, title, viewport_x, viewport_y, viewport_zoom, created_at, updated_at) "
               "VALUES (?, ?, 0, 0, 1, ?, ?)",
           {fmt::format("b{:02}", bd), fmt::format("Board {}", bd), kit::FormatStored(At(bd)),
            kit::FormatStored(At(bd))});
    }
    for (int c = 0; c < 200; ++c) {
      Exec(tx, "INSERT INTO kanban_columns (id, board_id, title, color, x, y, sort_index, created_at, updated_at) "
               "VALUES (?, ?, ?, 'red', 0, 0, ?, ?, ?)",
           {fmt::format("c{:03}", c), fmt::format("b{:02}", c % 20), fmt::format("Column {}", c), c,
            kit::FormatStored(At(c)), kit::FormatStored(At(c))});
    }
    // Card i sits in column i % 200, so a column holds 100 cards. The 400 cards titled "Urgent"
    // are matched by the lower-case needle because SQLite's LIKE ignores the case of ASCII
    // letters.
    for (int i = 0; i < 20'000; ++i) {
      Exec(tx, "INSERT INTO kanban_items (id, column_id, title, done, sort_index, created_at, updated_at) "
               "VALUES (?, ?, ?, 0, ?, ?, ?)",
           {fmt::format("k{:05}", i), fmt::format("c{:03}", i % 200),
            i % 50 == 0 ? fmt::format("Urgent card {}", i) : fmt::format("Card number {} of the week", i), i,
            kit::FormatStored(At(i)), kit::FormatStored(At(i))});
    }
  });

  auto notes = b.store->Notes();
  Figures repo = Measure(runs, [&] {
    auto r = notes->ListNotebooks(b.ctx);
    return r ? r->size() : 0;
  });
  Figures shell = Shell(
      b.dsn, runs,
      {"SELECT n.id, n.parent_id, n.title, n.description, n.color, n.mark_color, n.pinned, n.created_at, "
       "n.updated_at, COUNT(p.id) FROM notebooks n LEFT JOIN notebook_pages p ON p.notebook_id = n.id GROUP BY n.id "
       "ORDER BY n.created_at DESC, n.id DESC"});
  Report("ListNotebooks (1,000 notebooks, 50,000 pages)", repo, shell);

  auto plans = b.store->Plans();
  // The window runs from second 10,000,000 to 12,678,400. Items 3847 to 4876 start inside it, and
  // item 3845 starts earlier but ends at 10,000,600, so it overlaps; item 3846 has no end and
  // starts too early. That makes 1,031 items.
  app::store::PlanListFilter window{At(10'000'000), At(10'000'000 + 31 * 86'400), false};
  std::vector<std::string> ids;
  repo = Measure(runs, [&] {
    auto r = plans->List(b.ctx, window);
    if (!r) return size_t{0};
    // Cleared on each run, so that after the last one ids holds each item once; the shell's
    // reference queries are built from it.
    ids.clear();
    for (const auto& it : *r) ids.push_back(Quoted(it.ID));
    return r->size();
  });
  std::string from = Quoted(kit::FormatStored(window.From)), to = Quoted(kit::FormatStored(window.To));
  // The term 0 = 1 is the window's false flag written out: items without a start time are left
  // out.
  std::vector<std::string> statements = {fmt::format(
      "SELECT id, title, notes, start_at, end_at, all_day, status, created_at, updated_at FROM plan_items WHERE "
      "({0} != '' AND {1} != '' AND start_at != '' AND start_at < {1} AND ((end_at = '' AND start_at >= {0}) OR "
      "(end_at != '' AND end_at > {0}))) OR (0 = 1 AND start_at = '') ORDER BY CASE WHEN start_at = '' THEN 1 ELSE 0 "
      "END, start_at, id",
      from, to)};
  // The references are fetched by lists of at most 1,000 ids; the 1,031 items give two statements,
  // of 1,000 and 31 ids. With no ids there is no such statement at all.
  for (size_t i = 0; i < ids.size(); i += 1000) {
    std::string list;
    for (size_t j = i; j < std::min(ids.size(), i + 1000); ++j) list += (j > i ? "," : "") + ids[j];
    statements.push_back(fmt::format(
        "SELECT id, plan_item_id, ref_kind, ref_id, ref_aux, created_at FROM plan_item_refs WHERE plan_item_id IN "
        "({}) ORDER BY created_at ASC, id ASC",
        list));
  }
  shell = Shell(b.dsn, runs, statements);
  Report("Plans.List 31 days (10,000 items, 20,000 refs)", repo, shell);

  auto kanban = b.store->Kanban().Items;
  for (const char* q : {"urgent", "zzqx"}) {
    repo = Measure(runs, [&] {
      auto r = kanban->SearchItems(b.ctx, q, 80);
      return r ? r->size() : 0;
    });
    shell = Shell(b.dsn, runs,
                  {fmt::format("SELECT i.id, i.column_id, i.title, i.done, i.color, i.show_numbers, i.sort_index, "
                               "i.created_at, i.updated_at, c.board_id, b.title, c.title FROM kanban_items i JOIN "
                               "kanban_columns c ON c.id = i.column_id JOIN kanban_boards b ON b.id = c.board_id "
                               "WHERE i.title LIKE {} ESCAPE '\\' ORDER BY i.updated_at DESC, i.id DESC LIMIT 80",
                               Like(q))});
    Report(fmt::format("SearchItems {:>6} (20,000 cards)", q).c_str(), repo, shell);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  // atoi gives 0 for text that is not a number; at least one run is needed for a median to exist.
  if (runs < 1) runs = 1;
  PageSearch(runs);
  Lists(runs);
  return 0;
}
