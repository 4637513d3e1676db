// Schema steps shared by the stores: columns added to a table after its first
// release. Each call runs on the given connection, inside whatever
// transaction it has open.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sqlite/conn.h"
#include "kit/context.h"
#include "kit/error.h"

namespace internal::sqlite {

// A column that a table of an earlier release lacks. The texts are the
// store's own, never input: they are written into the statement as they are.
struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;  // e.g. "TEXT NOT NULL DEFAULT ''"
};

// The table's column names in table order, from one PRAGMA table_info; none
// when the table does not exist. Errors read "table_info <table>: <cause>".
kit::Result<std::vector<std::string>> ColumnNames(Conn& conn, const kit::Context& ctx, std::string_view table);

// Adds, in list order, every listed column its table lacks, reading each
// table's columns once; a column the table has is left as it is. A failing
// statement stops there with "add <table>.<column>: <cause>".
kit::Status AddMissingColumns(Conn& conn, const kit::Context& ctx, std::span<const AddedColumn> columns);

}  // namespace internal::sqlite
