// Private to app/store: what the content repositories (notes, plans, the
// profile, kanban, briefings, entity links, discover) share beyond
// sqlite_support.h, and their migrations, which the opener runs at their
// fixed steps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/store/search.h"
#include "app/store/sqlite_support.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace app::store {

// A time as stored by the content repositories: UTC RFC 3339 with the
// trailing zeros of the fraction dropped; the zero time is written like any
// other, as 0001-01-01T00:00:00Z.
inline std::string contentTime(const kit::Time& t) { return kit::FormatStored(t); }

// A stored time read back in UTC; a text that does not parse (the empty text
// included) is logged and returned as "parse <label> <quoted text>: <cause>".
inline kit::Result<kit::Time> parseContentTime(std::string_view text, std::string_view label) {
  auto t = parseRequiredTime(text, label);
  if (!t) return kit::Fail(t.error());
  return t->UTC();
}

// An optional time: the empty text is the zero time, anything else as
// parseContentTime.
inline kit::Result<kit::Time> parseOptionalContentTime(std::string_view text, std::string_view label) {
  if (text.empty()) return kit::Time{};
  return parseContentTime(text, label);
}

// A unique or primary-key violation.
inline bool isUniqueViolation(const kit::Error& err) { return kit::Is(err, internal::sqlite::ErrUnique); }

// The search limit: below 1 it is 80.
inline int64_t contentSearchLimit(int64_t limit) { return limit < 1 ? 80 : limit; }

// The migrations of the content steps, in their order.
kit::Status migrateNotes(const std::shared_ptr<Conn>& db);
kit::Status migrateLeads(const std::shared_ptr<Conn>& db);
kit::Status migrateProfile(const std::shared_ptr<Conn>& db, const kit::Time& at);
kit::Status migratePlans(const std::shared_ptr<Conn>& db);
kit::Status migrateKanban(const std::shared_ptr<Conn>& db);
kit::Status migrateGraph(const std::shared_ptr<Conn>& db);
kit::Status migrateDiscover(const std::shared_ptr<Conn>& db, const kit::Time& at);
kit::Status migrateBriefings(const std::shared_ptr<Conn>& db);

// Runs the statements in order on a background context; the first failure is
// logged and returned as "<words>: <cause>".
template <size_t N>
kit::Status runContentSchema(const std::shared_ptr<Conn>& db, const char* const (&statements)[N],
                             std::string_view words) {
  for (const char* sql : statements) {
    if (auto st = db->ExecScript(kit::Context::Background(), sql); !st) {
      return kit::Fail(Logged(st.error(), "{}", words));
    }
  }
  return {};
}

}  // namespace app::store

namespace app::store {

// Reads every row of rows with scan (Row -> Result<T>), in order. A failing
// row ends the read with its reader's error unchanged; a cursor failure is
// logged and returned as "<iterate words>: <cause>". Rows is closed on every
// way out.
template <typename T, typename Scan>
kit::Result<std::vector<T>> collectContentRows(Rows rows, Scan&& scan, std::string_view iterate_words) {
  std::vector<T> out;
  while (true) {
    auto next = rows.Next();
    if (!next) return kit::Fail(Logged(next.error(), "{}", iterate_words));
    if (!*next) break;
    auto v = scan(rows.row());
    if (!v) return kit::Fail(v.error());
    out.push_back(std::move(*v));
  }
  rows.Close();
  return out;
}

// One row read with scan. ErrNoRows when there is none. *scan_failed tells a
// failure of the reader (already worded) from one of the query itself.
template <typename T, typename Scan, typename DB>
kit::Result<T> queryContentRow(DB& db, const kit::Context& ctx, std::string_view sql, const Args& args, Scan&& scan,
                               bool* scan_failed) {
  T value{};
  *scan_failed = false;
  auto st = db.QueryRow(ctx, sql, args, [&](const Row& row) -> kit::Status {
    auto v = scan(row);
    if (!v) {
      *scan_failed = true;
      return kit::Fail(v.error());
    }
    value = std::move(*v);
    return {};
  });
  if (!st) return kit::Fail(st.error());
  return value;
}

}  // namespace app::store
