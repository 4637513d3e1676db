// sqliteCustomerFind: tasks and de-duplicated leads of customer finding.
#include <fmt/format.h>

#include "app/store/content_support.h"
#include "app/store/customer_find.h"
#include "app/store/search.h"
#include "app/store/social_support.h"
#include "internal/sqlite/schema.h"
#include "kit/snippet.h"
#include "kit/text.h"

namespace app::store {

// Returned by the single-task reads when no row matches, and by SaveTask and DeleteTask when no
// task has the id. It is handed over without a log line of its own.
const kit::Error ErrCustomerFindTaskNotFound(kit::ErrorKind::kNotFound, "customer find task not found");

namespace {

// Statements run one at a time, in this order, so the tables exist before their indexes. The
// unique index holds the rule for leads: one row per platform, user and content_md5. task_id is
// not part of it, so the rule spans all tasks.
constexpr const char* kCustomerFindSchema[] = {
    R"sql(CREATE TABLE IF NOT EXISTS customer_find_tasks (
  id TEXT PRIMARY KEY,
  mode TEXT NOT NULL,
  keyword TEXT NOT NULL,
  links_json TEXT NOT NULL,
  platforms TEXT NOT NULL,
  target_count INTEGER NOT NULL,
  target_region TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  keywords TEXT NOT NULL,
  found_count INTEGER NOT NULL,
  error TEXT NOT NULL,
  cursor_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  demand_insight INTEGER NOT NULL DEFAULT 0,
  keyword_expand INTEGER NOT NULL DEFAULT 0,
  customer_demand TEXT NOT NULL DEFAULT '',
  max_works_per_keyword INTEGER NOT NULL DEFAULT 100,
  max_comments_per_work INTEGER NOT NULL DEFAULT 500,
  min_work_comment_count INTEGER NOT NULL DEFAULT 3
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS customer_find_leads (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  platform TEXT NOT NULL,
  user_id TEXT NOT NULL,
  nickname TEXT NOT NULL,
  region TEXT NOT NULL,
  gender TEXT NOT NULL,
  age TEXT NOT NULL,
  comment_text TEXT NOT NULL,
  comment_at TEXT NOT NULL,
  work_id TEXT NOT NULL,
  work_title TEXT NOT NULL,
  work_url TEXT NOT NULL,
  content_md5 TEXT NOT NULL,
  found_at TEXT NOT NULL,
  user_url TEXT NOT NULL DEFAULT ''
))sql",
    "CREATE UNIQUE INDEX IF NOT EXISTS customer_find_leads_dedupe ON customer_find_leads (platform, user_id, "
    "content_md5)",
    "CREATE INDEX IF NOT EXISTS customer_find_leads_found ON customer_find_leads (found_at DESC, id DESC)",
};

// The columns the tables gained after their first release, in the order they
// came: a new table has them from its CREATE above, an older one gets the
// ones it lacks.
constexpr internal::sqlite::AddedColumn kCustomerFindAdditions[] = {
    {"customer_find_tasks", "target_region", "TEXT NOT NULL DEFAULT ''"},
    {"customer_find_leads", "user_url", "TEXT NOT NULL DEFAULT ''"},
    {"customer_find_tasks", "demand_insight", "INTEGER NOT NULL DEFAULT 0"},
    {"customer_find_tasks", "keyword_expand", "INTEGER NOT NULL DEFAULT 0"},
    {"customer_find_tasks", "customer_demand", "TEXT NOT NULL DEFAULT ''"},
    {"customer_find_tasks", "max_works_per_keyword", "INTEGER NOT NULL DEFAULT 100"},
    {"customer_find_tasks", "max_comments_per_work", "INTEGER NOT NULL DEFAULT 500"},
    {"customer_find_tasks", "min_work_comment_count", "INTEGER NOT NULL DEFAULT 3"},
};

// The lead lists of one task, newest comment first or last, and their
// counts: without it every page of a task reads the whole lead table.
constexpr const char* kCustomerFindTaskIndex =
    "CREATE INDEX IF NOT EXISTS customer_find_leads_task ON customer_find_leads (task_id, comment_at, id)";

// Twenty columns, in an order that differs from the table's: customer_demand is fourth here but
// near the end of the CREATE. Naming them keeps reads independent of where a later column sits in
// an older table. scanCustomerFindTask reads by this position and CreateTask binds in it, so a new
// column must go into all three at the same place.
constexpr const char* kTaskColumns =
    "id, mode, keyword, customer_demand, links_json, platforms, target_count, target_region, demand_insight, "
    "keyword_expand, max_works_per_keyword, max_comments_per_work, min_work_comment_count, status, keywords, "
    "found_count, error, cursor_json, created_at, updated_at";
// Sixteen columns shared by InsertLead, ListLeads and scanCustomerFindLead, with the same need to
// keep list, bindings and positions in step.
constexpr const char* kLeadColumns =
    "id, task_id, platform, user_id, user_url, nickname, region, gender, age, comment_text, comment_at, work_id, "
    "work_title, work_url, content_md5, found_at";

// Reads by position in kTaskColumns. Both times are required: if either does not parse, the whole
// row is an error and a list that holds it gets that error from the scan.
kit::Result<CustomerFindTask> scanCustomerFindTask(const Row& r) {
  CustomerFindTask t;
  t.ID = r.Text(0);
  t.Mode = r.Text(1);
  t.Keyword = r.Text(2);
  t.CustomerDemand = r.Text(3);
  t.LinksJSON = r.Text(4);
  t.Platforms = r.Text(5);
  t.TargetCount = r.Int64(6);
  t.TargetRegion = r.Text(7);
  // SQLite has no boolean type: CreateTask stores 0 or 1, and any nonzero value reads as true.
  t.DemandInsight = r.Int64(8) != 0;
  t.KeywordExpand = r.Int64(9) != 0;
  t.MaxWorksPerKeyword = r.Int64(10);
  t.MaxCommentsPerWork = r.Int64(11);
  t.MinWorkCommentCount = r.Int64(12);
  t.Status = r.Text(13);
  t.Keywords = r.Text(14);
  t.FoundCount = r.Int64(15);
  t.Error = r.Text(16);
  t.CursorJSON = r.Text(17);
  auto c = parseRequiredTime(r.Text(18), "customer find created_at");
  if (!c) return kit::Fail(c.error());
  auto u = parseRequiredTime(r.Text(19), "customer find updated_at");
  if (!u) return kit::Fail(u.error());
  t.CreatedAt = *c;
  t.UpdatedAt = *u;
  return t;
}

kit::Result<CustomerFindLead> scanCustomerFindLead(const Row& r) {
  CustomerFindLead l;
  l.ID = r.Text(0);
  l.TaskID = r.Text(1);
  l.Platform = r.Text(2);
  l.UserID = r.Text(3);
  l.UserURL = r.Text(4);
  l.Nickname = r.Text(5);
  l.Region = r.Text(6);
  l.Gender = r.Text(7);
  l.Age = r.Text(8);
  l.CommentText = r.Text(9);
  std::string comment_at = r.Text(10);
  l.WorkID = r.Text(11);
  l.WorkTitle = r.Text(12);
  l.WorkURL = r.Text(13);
  l.ContentMD5 = r.Text(14);
  // A lead may lack a comment time. An empty text leaves CommentAt at its default value, while a
  // text that is present but malformed still fails the row. found_at below has no such leave and
  // must parse.
  if (!comment_at.empty()) {
    auto c = parseRequiredTime(comment_at, "customer find comment_at");
    if (!c) return kit::Fail(c.error());
    l.CommentAt = *c;
  }
  auto f = parseRequiredTime(r.Text(15), "customer find found_at");
  if (!f) return kit::Fail(f.error());
  l.FoundAt = *f;
  return l;
}

// The writes are single statements except DeleteTask, which changes two tables and so needs a
// transaction.
class sqliteCustomerFind final : public CustomerFindRepository {
 public:
  explicit sqliteCustomerFind(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  // Stores the task as given, progress fields included; the column defaults in the schema never
  // apply here, because every column is bound.
  kit::Status CreateTask(const kit::Context& ctx, const CustomerFindTask& t) override {
    auto res = db_->Exec(
        ctx,
        fmt::format("INSERT INTO customer_find_tasks ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                    "?, ?)",
                    kTaskColumns),
        {t.ID, t.Mode, t.Keyword, t.CustomerDemand, t.LinksJSON, t.Platforms, t.TargetCount, t.TargetRegion,
         t.DemandInsight ? 1 : 0, t.KeywordExpand ? 1 : 0, t.MaxWorksPerKeyword, t.MaxCommentsPerWork,
         t.MinWorkCommentCount, t.Status, t.Keywords, t.FoundCount, t.Error, t.CursorJSON, formatTime(t.CreatedAt),
         formatTime(t.UpdatedAt)});
    if (!res) return kit::Fail(Logged(res.error(), "create customer find task"));
    return {};
  }

  kit::Result<CustomerFindTask> GetTask(const kit::Context& ctx, std::string_view id) override {
    return oneTask(ctx, fmt::format("SELECT {} FROM customer_find_tasks WHERE id = ?", kTaskColumns), {id});
  }

  // Newest by created_at, with the id deciding between tasks created at the same time, so the
  // choice is stable. The list methods use the same order.
  kit::Result<CustomerFindTask> LatestTask(const kit::Context& ctx) override {
    return oneTask(ctx,
                   fmt::format("SELECT {} FROM customer_find_tasks ORDER BY created_at DESC, id DESC LIMIT 1",
                               kTaskColumns),
                   {});
  }

  kit::Result<std::vector<CustomerFindTask>> ListTasks(const kit::Context& ctx, int64_t limit,
                                                       int64_t offset) override {
    std::string sql = fmt::format("SELECT {} FROM customer_find_tasks ORDER BY created_at DESC, id DESC", kTaskColumns);
    Args args;
    // A limit of zero or less means all tasks, and then the offset is ignored too. With limit 20
    // and offset 40 the result is the 41st to the 60th newest task.
    if (limit > 0) {
      sql += " LIMIT ? OFFSET ?";
      args = {limit, offset};
    }
    return collect<CustomerFindTask>(ctx, sql, args, scanCustomerFindTask, "list customer find tasks",
                                     "iterate customer find tasks");
  }

  kit::Result<std::vector<CustomerFindTask>> ListTasksWithStatus(const kit::Context& ctx,
                                                                 const std::vector<std::string>& statuses) override {
    // No statuses match no tasks, so the answer is an empty list and the database is not asked.
    if (statuses.empty()) return std::vector<CustomerFindTask>{};
    // One bound value per status, in step with the number of placeholders made from
    // statuses.size() below.
    Args args(statuses.begin(), statuses.end());
    return collect<CustomerFindTask>(
        ctx,
        fmt::format("SELECT {} FROM customer_find_tasks WHERE status IN ({}) ORDER BY created_at DESC, id DESC",
                    kTaskColumns, StorePlaceholders(statuses.size())),
        args, scanCustomerFindTask, "list customer find tasks", "iterate customer find tasks");
  }

  kit::Result<int64_t> CountTasks(const kit::Context& ctx) override {
    return count(ctx, "SELECT COUNT(*) FROM customer_find_tasks", {}, "count customer find tasks");
  }

  // Writes back only the progress of a task: status, keywords, found count, error, cursor and
  // update time. What the task was asked to do, such as mode, platforms or limits, stays as
  // CreateTask stored it, and changes to those fields in t are dropped without an error.
  kit::Status SaveTask(const kit::Context& ctx, const CustomerFindTask& t) override {
    auto res = db_->Exec(ctx,
                         "UPDATE customer_find_tasks SET status = ?, keywords = ?, found_count = ?, error = ?, "
                         "cursor_json = ?, updated_at = ? WHERE id = ?",
                         {t.Status, t.Keywords, t.FoundCount, t.Error, t.CursorJSON, formatTime(t.UpdatedAt), t.ID});
    if (!res) {
      kit::LogLine(fmt::format("save customer find task {}: {}", t.ID, res.error().message()));
      return kit::Fail(kit::Wrap(res.error(), "save customer find task"));
    }
    // The id is the primary key, so the update hits one row or none. SQLite counts a matched row
    // even if its values stay the same, so saving an unchanged task still succeeds and zero means
    // that the task is gone.
    if (res->changes != 1) return kit::Fail(ErrCustomerFindTaskNotFound);
    return {};
  }

  // Removes a task and its leads together, or neither.
  kit::Status DeleteTask(const kit::Context& ctx, std::string_view id_arg) override {
    std::string id(kit::TrimSpace(id_arg));
    // The id is trimmed first, so one made only of spaces is refused here before a transaction is
    // opened.
    if (id.empty()) return kit::Fail("task id is required");
    // Logs "<words> <id>: <cause>" and returns "<returned words>: <cause>".
    auto failed = [&](const kit::Error& cause, std::string_view words, std::string_view returned) {
      kit::LogLine(fmt::format("{} {}: {}", words, id, cause.message()));
      return kit::Wrap(cause, "{}", returned);
    };
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(failed(tx.error(), "delete customer find task begin tx", "delete customer find task"));
    // Every way out before the commit rolls back; a failed commit has ended
    // the transaction itself.
    auto abort = [&](kit::Error err) -> kit::Status {
      if (auto rb = tx->Rollback(); !rb) {
        kit::LogLine(fmt::format("delete customer find task rollback {}: {}", id, rb.error().message()));
      }
      return kit::Fail(std::move(err));
    };
    // There is no foreign key to cascade, so the leads are deleted by hand. Finding none is fine:
    // the count is not checked.
    auto leads = tx->Exec(ctx, "DELETE FROM customer_find_leads WHERE task_id = ?", {id});
    if (!leads) return abort(failed(leads.error(), "delete customer find leads", "delete customer find leads"));
    auto task = tx->Exec(ctx, "DELETE FROM customer_find_tasks WHERE id = ?", {id});
    if (!task) return abort(failed(task.error(), "delete customer find task", "delete customer find task"));
    // The check comes after the leads were deleted, so a missing task must go through abort, which
    // puts back any leads filed under that id.
    if (task->changes != 1) return abort(ErrCustomerFindTaskNotFound);
    if (auto st = tx->Commit(); !st) {
      return kit::Fail(failed(st.error(), "delete customer find task commit", "delete customer find task commit"));
    }
    return {};
  }

  // Returns true if the lead was stored and false if it was skipped as already known; false is not
  // an error. The key has no task_id: a comment stored for task A and met again by task B gives
  // false and stays with A. Once A is deleted with its leads, the same comment can be stored
  // again.
  kit::Result<bool> InsertLead(const kit::Context& ctx, const CustomerFindLead& l) override {
    // OR IGNORE skips the row on a repeated primary key as well, so a reused lead id also ends as
    // false.
    auto res = db_->Exec(
        ctx,
        fmt::format("INSERT OR IGNORE INTO customer_find_leads ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                    "?, ?)",
                    kLeadColumns),
        {l.ID, l.TaskID, l.Platform, l.UserID, l.UserURL, l.Nickname, l.Region, l.Gender, l.Age, l.CommentText,
         formatTime(l.CommentAt), l.WorkID, l.WorkTitle, l.WorkURL, l.ContentMD5, formatTime(l.FoundAt)});
    if (!res) return kit::Fail(Logged(res.error(), "insert customer find lead"));
    return res->changes == 1;
  }

  kit::Result<std::vector<CustomerFindLead>> ListLeads(const kit::Context& ctx,
                                                       const CustomerFindFilter& filter) override {
    CustomerFindWhere where = customerFindWhere(filter);
    // Only the exact word asc, after trimming, puts the oldest first; other values, an empty one
    // or ASC in capitals included, give newest first. Leads with an empty comment_at sort as the
    // smallest text: first when ascending, last when descending.
    bool asc = kit::TrimSpace(filter.CommentSort) == "asc";
    std::string sql = fmt::format("SELECT {} FROM customer_find_leads{} ORDER BY {}", kLeadColumns, where.clause,
                                  asc ? "comment_at ASC, id ASC" : "comment_at DESC, id DESC");
    // The two values must be appended after the filter's own, because placeholders are bound in
    // the order they appear. For TaskID t1 and Limit 10 with Offset 0 the arguments are t1, 10, 0.
    // Without a positive limit the offset is ignored.
    if (filter.Limit > 0) {
      sql += " LIMIT ? OFFSET ?";
      where.args.emplace_back(filter.Limit);
      where.args.emplace_back(filter.Offset);
    }
    return collect<CustomerFindLead>(ctx, sql, where.args, scanCustomerFindLead, "list customer find leads",
                                     "iterate customer find leads");
  }

  // Uses the same condition as ListLeads but neither Limit nor Offset, so it gives the total over
  // all pages.
  kit::Result<int64_t> CountLeads(const kit::Context& ctx, const CustomerFindFilter& filter) override {
    CustomerFindWhere where = customerFindWhere(filter);
    return count(ctx, "SELECT COUNT(*) FROM customer_find_leads" + where.clause, where.args,
                 "count customer find leads");
  }

 private:
  // Sorts out three kinds of failure: a row that did not parse is returned as it is, no row
  // becomes ErrCustomerFindTaskNotFound, and the rest is logged and wrapped.
  kit::Result<CustomerFindTask> oneTask(const kit::Context& ctx, const std::string& sql, const Args& args) {
    bool scan_failed = false;
    auto t = queryContentRow<CustomerFindTask>(*db_, ctx, sql, args, scanCustomerFindTask, &scan_failed);
    if (t || scan_failed) return t;
    if (t.error() == ErrNoRows) return kit::Fail(ErrCustomerFindTaskNotFound);
    return kit::Fail(Logged(t.error(), "scan customer find task"));
  }

  // T has to be named by the caller, as it cannot be deduced from the arguments; Scan can.
  // list_words describes a query that does not start, iterate_words goes along with reading the
  // rows.
  template <typename T, typename Scan>
  kit::Result<std::vector<T>> collect(const kit::Context& ctx, const std::string& sql, const Args& args, Scan&& scan,
                                      std::string_view list_words, std::string_view iterate_words) {
    auto rows = db_->Query(ctx, sql, args);
    if (!rows) return kit::Fail(Logged(rows.error(), "{}", list_words));
    return collectContentRows<T>(std::move(*rows), scan, iterate_words);
  }

  // For COUNT queries, which return exactly one row even when nothing matches, so an empty table
  // gives 0 and not ErrNoRows.
  kit::Result<int64_t> count(const kit::Context& ctx, const std::string& sql, const Args& args,
                             std::string_view words) {
    int64_t n = 0;
    auto st = db_->QueryRow(ctx, sql, args, [&](const Row& r) -> kit::Status {
      n = r.Int64(0);
      return {};
    });
    if (!st) return kit::Fail(Logged(st.error(), "{}", words));
    return n;
  }

  std::shared_ptr<Conn> db_;
};

}  // namespace

// Builds the condition shared by ListLeads and CountLeads, which keeps a page and its total in
// agreement. Each condition is added together with its argument, so placeholders and values stay
// in the same order. User text goes only into the arguments; the clause is made of fixed column
// names and operators.
CustomerFindWhere customerFindWhere(const CustomerFindFilter& f) {
  CustomerFindWhere w;
  std::vector<std::string> conds;
  auto like = [&](const std::string& field, const char* column) {
    std::string_view v = kit::TrimSpace(field);
    // A blank field means no restriction, not a search for empty values.
    if (v.empty()) return;
    // LIKE has no escape character in SQLite unless one is named, so the clause declares the
    // backslash for the pattern that LikeContains makes. The doubled backslash is C++ spelling:
    // SQLite sees one.
    conds.push_back(fmt::format("{} LIKE ? ESCAPE '\\'", column));
    w.args.emplace_back(kit::LikeContains(v));
  };
  // Compares the whole trimmed value, for fields that hold identifiers rather than free text.
  auto exact = [&](const std::string& field, const char* column) {
    std::string_view v = kit::TrimSpace(field);
    if (v.empty()) return;
    conds.push_back(fmt::format("{} = ?", column));
    w.args.emplace_back(v);
  };
  like(f.Region, "region");
  like(f.Comment, "comment_text");
  like(f.Work, "work_title");
  exact(f.TaskID, "task_id");
  exact(f.Platform, "platform");
  // The first condition brings WHERE and the others AND, each with a leading space, so the clause
  // can be appended straight after the table name. Work and TaskID together give a LIKE on
  // work_title followed by AND task_id = ?; with no filter the clause stays empty and all leads
  // match.
  for (size_t i = 0; i < conds.size(); ++i) w.clause += (i == 0 ? " WHERE " : " AND ") + conds[i];
  return w;
}

// Can be run again on a migrated database: the statements use IF NOT EXISTS and only missing
// columns are added. It stops at the first failure, and a later run picks up what is left.
kit::Status migrateCustomerFind(const std::shared_ptr<Conn>& db) {
  const kit::Context bg = kit::Context::Background();
  for (const char* sql : kCustomerFindSchema) {
    if (auto st = db->ExecScript(bg, sql); !st) return kit::Fail(Logged(st.error(), "migrate customer find"));
  }
  // Needs the tables from the loop above. The added columns carry defaults because SQLite refuses
  // to add a NOT NULL column without one, and existing rows then read as that default.
  if (auto st = internal::sqlite::AddMissingColumns(*db, bg, kCustomerFindAdditions); !st) {
    return kit::Fail(Logged(st.error(), "migrate customer find"));
  }
  if (auto st = db->ExecScript(bg, kCustomerFindTaskIndex); !st) {
    return kit::Fail(Logged(st.error(), "migrate customer find"));
  }
  return {};
}

std::shared_ptr<CustomerFindRepository> NewSQLiteCustomerFind(std::shared_ptr<Conn> db) {
  return std::make_shared<sqliteCustomerFind>(std::move(db));
}

}  // namespace app::store
