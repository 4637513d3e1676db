/*
 * Converts the resume cursor to and from its JSON text, and also reads string lists and platform
 * time stamps. Decoding parses the text, then fills a default cursor side by side through a reader
 * that remembers its first type mismatch and turns later reads into no-ops. The mismatch is looked
 * at once at the end, so a caller gets a full cursor or an error, never a half-read one. Encoding
 * writes the same keys back, so a key changed on one side must change on the other.
 */
#include "app/customerfind/cursor.h"

#include "kit/json.h"
#include "kit/text.h"

namespace app::customerfind {

namespace {

// Seconds from 0001-01-01 to 1970-01-01, and the last second of 9999.
constexpr int64_t kUnixToYearOne = 62135596800;
constexpr int64_t kLastUnixSecond = 253402300799;

// Reads typed members of the stored cursor; the first mismatch is kept.
struct cursorReader {
  std::optional<kit::Error> err;

  // Null means "leave the default": for a missing key, a JSON null, or once an error is kept. That
  // is why callers need no check after each read.
  const kit::JSON* member(const kit::JSON& obj, const char* key) {
    if (err) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void mismatch(const kit::JSON& v, const char* key, const char* want) {
    if (!err) err = kit::Errorf("json: cannot unmarshal {} into field {} of type {}", kit::JSONTypeName(v), key, want);
  }
  void Int(const kit::JSON& obj, const char* key, int64_t& out) {
    const kit::JSON* v = member(obj, key);
    if (!v) return;
    // Signed integers are taken as they are. An unsigned one must fit int64, or the cast would
    // turn it negative; fractions and other types are mismatches.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      mismatch(*v, key, "int64");
    }
  }
  void Str(const kit::JSON& obj, const char* key, std::string& out) {
    const kit::JSON* v = member(obj, key);
    if (!v) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      mismatch(*v, key, "string");
    }
  }
  void Bool(const kit::JSON& obj, const char* key, bool& out) {
    const kit::JSON* v = member(obj, key);
    if (!v) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      mismatch(*v, key, "bool");
    }
  }
  bool Object(const kit::JSON& v, const char* key) {
    if (v.is_object()) return true;
    mismatch(v, key, "object");
    return false;
  }

  void Side(const kit::JSON& root, const char* key, SideCursor& s) {
    const kit::JSON* v = member(root, key);
    if (!v || !Object(*v, key)) return;
    Int(*v, "keyword_index", s.keyword_index);
    Str(*v, "search_cursor", s.search_cursor);
    Str(*v, "search_extra", s.search_extra);
    Int(*v, "page", s.page);
    Bool(*v, "search_done", s.search_done);
    if (const kit::JSON* works = member(*v, "works")) {
      if (!works->is_array()) {
        mismatch(*works, "works", "array");
      } else {
        // Set before the loop so that an empty array gives an empty list, which is distinct from
        // null or a missing key.
        s.works.emplace();
        for (const auto& w : *works) {
          Work work;
          // A null element becomes a blank Work instead of being dropped, so work_index keeps
          // pointing at the same entry.
          if (!w.is_null() && Object(w, "works")) {
            Str(w, "ID", work.ID);
            Str(w, "Title", work.Title);
            Str(w, "URL", work.URL);
            Int(w, "comment_count", work.CommentCount);
          }
          // Stops before the half-read work is added; the reads after it would be no-ops anyway.
          if (err) return;
          s.works->push_back(std::move(work));
        }
      }
    }
    Int(*v, "work_index", s.work_index);
    Str(*v, "comment_cursor", s.comment_cursor);
    Int(*v, "comment_count", s.comment_count);
    Bool(*v, "comments_done", s.comments_done);
  }
};

// The ordered JSON type keeps the keys in the order set here, so equal cursors give equal text.
// The key names, including the capitals in a work, must match cursorReader::Side.
kit::OrderedJSON sideJSON(const SideCursor& s) {
  kit::OrderedJSON j;
  j["keyword_index"] = s.keyword_index;
  j["search_cursor"] = s.search_cursor;
  j["search_extra"] = s.search_extra;
  j["page"] = s.page;
  j["search_done"] = s.search_done;
  if (s.works) {
    kit::OrderedJSON works = kit::OrderedJSON::array();
    for (const auto& w : *s.works) {
      kit::OrderedJSON o;
      o["ID"] = w.ID;
      o["Title"] = w.Title;
      o["URL"] = w.URL;
      o["comment_count"] = w.CommentCount;
      works.push_back(std::move(o));
    }
    j["works"] = std::move(works);
  } else {
    j["works"] = nullptr;
  }
  j["work_index"] = s.work_index;
  j["comment_cursor"] = s.comment_cursor;
  j["comment_count"] = s.comment_count;
  j["comments_done"] = s.comments_done;
  return j;
}

}  // namespace

kit::Result<RunCursor> decodeCursor(std::string_view text) {
  std::string_view t = kit::TrimSpace(text);
  if (t.empty()) t = kEmptyCursor;
  auto parsed = kit::ParseJSON(t);
  if (!parsed) return kit::Fail(kit::Wrap(parsed.error(), "decode cursor"));
  RunCursor c;
  // A bare JSON null is accepted as a default cursor.
  if (parsed->is_null()) return c;
  cursorReader r;
  // A top level such as [] is recorded as a mismatch here and fails just below.
  if (r.Object(*parsed, "cursor")) {
    r.Side(*parsed, "douyin", c.douyin);
    r.Side(*parsed, "xiaohongshu", c.xiaohongshu);
  }
  if (r.err) return kit::Fail(kit::Wrap(*r.err, "decode cursor"));
  return c;
}

kit::Result<std::string> encodeCursor(const RunCursor& c) {
  // Exceptions from building or dumping the JSON become an ordinary failure, so callers have one
  // error path.
  try {
    kit::OrderedJSON j;
    j["douyin"] = sideJSON(c.douyin);
    j["xiaohongshu"] = sideJSON(c.xiaohongshu);
    return kit::Dump(j);
  } catch (const std::exception& e) {
    return kit::Fail(kit::Wrap(kit::Error(e.what()), "encode cursor"));
  }
}

// Blank text gets no special treatment here, unlike in decodeCursor; it goes straight to the
// parser. A JSON null is an empty list.
kit::Result<std::vector<std::string>> decodeStrings(std::string_view text) {
  auto parsed = kit::ParseJSON(text);
  if (!parsed) return kit::Fail(kit::Wrap(parsed.error(), "decode list"));
  std::vector<std::string> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) {
    return kit::Failf("decode list: json: cannot unmarshal {} into list of strings", kit::JSONTypeName(*parsed));
  }
  for (const auto& v : *parsed) {
    if (v.is_null()) {
      // Keeps the positions of the others: ["a",null] gives "a" and "".
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return kit::Failf("decode list: json: cannot unmarshal {} into list element of type string",
                        kit::JSONTypeName(v));
    }
  }
  return out;
}

kit::Time unixTime(int64_t n) {
  if (n <= 0) return {};
  int64_t sec = n;
  int32_t nsec = 0;
  // 1700000000123 splits into 1700000000 seconds and 123000000 nanoseconds.
  if (n > 1000000000000LL) {
    sec = n / 1000;
    nsec = static_cast<int32_t>(n % 1000) * 1000000;
  }
  // Checked after the split, so it bounds both units. Exactly 10^12 still counts as seconds, lies
  // past the limit and gives the zero time.
  if (sec > kLastUnixSecond) return {};
  // kit::Time counts from year one, so the offset is added: 1700000000 becomes 63835596800.
  return kit::Time{sec + kUnixToYearOne, nsec, 0};
}

}  // namespace app::customerfind
