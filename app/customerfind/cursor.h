// The resume cursor of a customer-finding task, stored as JSON in the
// task's CursorJSON: one side per platform with the phrase, search paging,
// the kept works and the comment paging of the current work. Also the
// phrase list codec and the reading of platform time stamps. Pure
// functions; internal to the package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/customerfind/records.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::customerfind {

// A new task's cursor.
inline constexpr std::string_view kEmptyCursor = R"({"douyin":{},"xiaohongshu":{}})";

struct SideCursor {
  int64_t keyword_index = 0;
  std::string search_cursor;
  std::string search_extra;
  int64_t page = 0;
  bool search_done = false;
  std::optional<std::vector<Work>> works;  // written as null when absent
  int64_t work_index = 0;
  std::string comment_cursor;
  int64_t comment_count = 0;
  bool comments_done = false;

  size_t WorkCount() const { return works ? works->size() : 0; }
};

struct RunCursor {
  SideCursor douyin;
  SideCursor xiaohongshu;

  // "xiaohongshu" has its own side; every other name the Douyin side.
  SideCursor& Side(std::string_view platform) { return platform == "xiaohongshu" ? xiaohongshu : douyin; }
};

// Blank text is the new task's cursor; failures "decode cursor: <cause>".
kit::Result<RunCursor> decodeCursor(std::string_view text);
kit::Result<std::string> encodeCursor(const RunCursor& c);
// A JSON list of strings; failures "decode list: <cause>".
kit::Result<std::vector<std::string>> decodeStrings(std::string_view text);
// n <= 0: the zero time; up to 10^12 Unix seconds; above, milliseconds.
// A stamp past the year 9999 reads as unknown (the zero time).
kit::Time unixTime(int64_t n);

}  // namespace app::customerfind
