// The leads workbook: a minimal XLSX package of exactly five parts (content
// types, the package and workbook relationships, the workbook with its one
// sheet "客户", and the sheet of inline-string cells), written by us and
// zipped with Deflate and no modification times. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::customerfind {

using Row = std::vector<std::string>;

// The whole workbook of one header row and the rows after it.
kit::Result<std::string> writeXLSX(const Row& header, const std::vector<Row>& rows);
// The sheet part: the header as row 1, then the rows.
std::string sheetXML(const Row& header, const std::vector<Row>& rows);
// Appends one row element with its cells in column order.
void writeRow(std::string& out, size_t row_number, const Row& cells);
// Bijective base 26: 1 is A, 26 is Z, 27 is AA.
std::string columnLetters(size_t column);
// Cell text as XML: characters XML 1.0 forbids dropped, invalid UTF-8 as
// U+FFFD, then the five escapes.
std::string cellText(std::string_view text);
// "2006-01-02T15:04:05Z" in UTC, whole seconds; "" for the zero time.
std::string formatExportTime(const kit::Time& t);

}  // namespace app::customerfind
