/*
 * Brings older tables up to date by comparing what SQLite reports with a list of wanted columns.
 * AddMissingColumns gets a table's names from ColumnNames at its first mention and keeps them for
 * the rest of the call. It opens no transaction itself, so without one from the caller the columns
 * added before a failure remain.
 */
#include "internal/sqlite/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace internal::sqlite {

kit::Result<std::vector<std::string>> ColumnNames(Conn& conn, const kit::Context& ctx, std::string_view table) {
  auto rows = conn.Query(ctx, fmt::format("PRAGMA table_info({})", table));
  if (!rows) return kit::Fail(kit::Wrap(rows.error(), "table_info {}", table));
  std::vector<std::string> out;
  while (true) {
    auto next = rows->Next();
    if (!next) return kit::Fail(kit::Wrap(next.error(), "table_info {}", table));
    if (!*next) return out;
    // The second value of each row is the column's name.
    if (rows->row().Columns() < 2) return kit::Fail(kit::Errorf("table_info {}: too few columns", table));
    out.push_back(rows->row().Text(1));
  }
}

kit::Status AddMissingColumns(Conn& conn, const kit::Context& ctx, std::span<const AddedColumn> columns) {
  // The keys point into the caller's list, which outlives the map.
  std::map<std::string_view, std::vector<std::string>> known;
  for (const auto& c : columns) {
    auto it = known.find(c.table);
    if (it == known.end()) {
      auto names = ColumnNames(conn, ctx, c.table);
      if (!names) return kit::Fail(names.error());
      it = known.emplace(c.table, std::move(*names)).first;
    }
    // Compared byte for byte, so the list must spell a column as the table does: SQLite ignores
    // case and would refuse "Name" beside "name" as a duplicate.
    if (std::find(it->second.begin(), it->second.end(), c.column) != it->second.end()) continue;
    std::string alter = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.column, c.declaration);
    if (auto st = conn.ExecScript(ctx, alter); !st) {
      return kit::Fail(kit::Wrap(st.error(), "add {}.{}", c.table, c.column));
    }
    // Remembered so that a column listed twice is added once.
    it->second.emplace_back(c.column);
  }
  return {};
}

}  // namespace internal::sqlite
