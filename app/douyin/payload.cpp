/*
 * Reads JSON text into records of fixed shape, cleans them and writes them back as text. Each
 * shape is a constant table of members; ReadRecord walks a table, looks up each key in the input,
 * and ReadMember checks the type and puts a default where the value is absent or null. Input keys
 * that a table does not name are therefore dropped, and members come out in table order. The
 * public functions add the rules on top: required ids, trimming, empty lists in place of null, and
 * the short forms for missing or empty data. Only the constant tables are shared between calls.
 */
#include "app/douyin/payload.h"

#include <cstdint>
#include <map>
#include <span>

#include "kit/json.h"
#include "kit/jsonkey.h"
#include "kit/text.h"

namespace app::douyin {

namespace {

using kit::JSON;
using kit::OrderedJSON;

// How a member is read and written.
enum class Kind {
  kString,
  kInt,
  kFloat,
  kBool,
  kBoolOmitFalse,  // left out when false
  kStrings,        // a list of texts; null when absent
  kList,           // a list of records; null when absent
  kObject,         // a record; its zero record when absent
  kObjectOmit,     // a record; left out when absent
  kObjectNull,     // a record; null when absent
};

// Declared ahead because the two types refer to each other: a Member points to a function that
// returns a Record, and a Record is a span of Members.
struct Member;
using Record = std::span<const Member>;

// One row of a layout table: the JSON key, how to treat its value, and the table of the nested
// record if there is one.
struct Member {
  std::string_view key;
  Kind kind;
  // Must be set for kList and the three object kinds, since ReadMember calls it without a check;
  // the other kinds leave it null. Being a function and not a span, it gets the nested table when
  // it is needed, whatever the order of initialization.
  Record (*sub)() = nullptr;
};

// Defines a function that returns a span over its own static array. The array is built on the
// first call and lives until the program ends, so the span may be kept and passed on freely.
#define LAYOUT(name, ...)                              \
  Record name() {                                      \
    static const Member members[] = {__VA_ARGS__};     \
    return members;                                    \
  }

Record AuthorRec();
Record MusicRec();

// The order of rows is the order of members in the written text, so moving a row changes the
// output. Changing a kind changes both what input is accepted and what stands in for an absent
// value.
LAYOUT(AuthorRec, {"uid", Kind::kString}, {"secUid", Kind::kString}, {"nickname", Kind::kString},
       {"uniqueId", Kind::kString}, {"avatar", Kind::kString}, {"cover", Kind::kString}, {"follower", Kind::kInt},
       {"following", Kind::kInt}, {"awemeCount", Kind::kInt}, {"totalFavorited", Kind::kInt},
       {"favoritingCount", Kind::kInt}, {"maxFollower", Kind::kInt}, {"signature", Kind::kString},
       {"ipLocation", Kind::kString}, {"userAge", Kind::kInt}, {"gender", Kind::kInt}, {"city", Kind::kString},
       {"province", Kind::kString}, {"customVerify", Kind::kString}, {"enterpriseVerify", Kind::kString},
       {"labels", Kind::kStrings}, {"liveStatus", Kind::kInt})
LAYOUT(StatsRec, {"play", Kind::kInt}, {"digg", Kind::kInt}, {"comment", Kind::kInt}, {"share", Kind::kInt},
       {"collect", Kind::kInt})
LAYOUT(MusicRec, {"id", Kind::kString}, {"title", Kind::kString}, {"author", Kind::kString},
       {"ownerHandle", Kind::kString}, {"duration", Kind::kInt}, {"original", Kind::kBool}, {"cover", Kind::kString},
       {"playUrl", Kind::kString}, {"userCount", Kind::kInt}, {"collectCount", Kind::kInt})
LAYOUT(VideoRec, {"awemeId", Kind::kString}, {"desc", Kind::kString}, {"cover", Kind::kString},
       {"playUrl", Kind::kString}, {"awemeType", Kind::kInt}, {"imageCount", Kind::kInt}, {"images", Kind::kStrings},
       {"createTime", Kind::kInt}, {"duration", Kind::kInt}, {"stats", Kind::kObject, StatsRec},
       {"author", Kind::kObjectOmit, AuthorRec}, {"music", Kind::kObjectOmit, MusicRec})
LAYOUT(KPIRec, {"name", Kind::kString}, {"week", Kind::kFloat}, {"month", Kind::kFloat},
       {"weekChange", Kind::kFloat}, {"monthChange", Kind::kFloat})
LAYOUT(BarRec, {"name", Kind::kString}, {"week", Kind::kFloat}, {"month", Kind::kFloat})
LAYOUT(CoreRec, {"kpis", Kind::kList, KPIRec}, {"chart", Kind::kList, BarRec})
LAYOUT(ShareRec, {"name", Kind::kString}, {"value", Kind::kFloat})
LAYOUT(TrendRec, {"name", Kind::kString}, {"items", Kind::kList, ShareRec})
LAYOUT(FansRec, {"gender", Kind::kList, ShareRec}, {"age", Kind::kList, ShareRec},
       {"province", Kind::kList, ShareRec}, {"city", Kind::kList, ShareRec}, {"cityLabel", Kind::kList, ShareRec},
       {"devicePrice", Kind::kList, ShareRec}, {"deviceBrand", Kind::kList, ShareRec},
       {"firstTag", Kind::kList, ShareRec}, {"secondTag", Kind::kList, ShareRec},
       {"genderTgi", Kind::kList, ShareRec}, {"ageTgi", Kind::kList, ShareRec},
       {"provinceTgi", Kind::kList, ShareRec}, {"cityTgi", Kind::kList, ShareRec},
       {"cityLabelTgi", Kind::kList, ShareRec}, {"devicePriceTgi", Kind::kList, ShareRec},
       {"deviceBrandTgi", Kind::kList, ShareRec}, {"firstTagTgi", Kind::kList, ShareRec},
       {"secondTagTgi", Kind::kList, ShareRec})
LAYOUT(CreatorRec, {"userId", Kind::kString}, {"name", Kind::kString}, {"avatar", Kind::kString},
       {"followers", Kind::kInt}, {"likes", Kind::kInt}, {"works", Kind::kInt}, {"firstTag", Kind::kString},
       {"secondTag", Kind::kString}, {"awemeUrl", Kind::kString}, {"rank", Kind::kInt})
LAYOUT(SimilarRec, {"list", Kind::kList, CreatorRec})
LAYOUT(CreatorTrendRec, {"days", Kind::kInt}, {"newFans", Kind::kInt}, {"newFansChange", Kind::kFloat},
       {"newLikes", Kind::kInt}, {"newLikesChange", Kind::kFloat}, {"newPosts", Kind::kInt},
       {"newPostsChange", Kind::kFloat}, {"newComments", Kind::kInt}, {"newCommentsChange", Kind::kFloat},
       {"newShares", Kind::kInt}, {"newSharesChange", Kind::kFloat}, {"avgFans", Kind::kFloat},
       {"avgFansChange", Kind::kFloat}, {"avgLikes", Kind::kFloat}, {"avgLikesChange", Kind::kFloat},
       {"avgComments", Kind::kFloat}, {"avgCommentsChange", Kind::kFloat}, {"avgShares", Kind::kFloat},
       {"avgSharesChange", Kind::kFloat})
LAYOUT(ReportRec, {"empty", Kind::kBoolOmitFalse}, {"counts", Kind::kList, TrendRec},
       {"rates", Kind::kList, TrendRec})
LAYOUT(AudienceRec, {"empty", Kind::kBoolOmitFalse}, {"gender", Kind::kList, ShareRec},
       {"age", Kind::kList, ShareRec}, {"province", Kind::kList, ShareRec})
LAYOUT(AwemeRec, {"recommend", Kind::kInt}, {"admire", Kind::kInt}, {"download", Kind::kInt},
       {"danmaku", Kind::kInt}, {"durationMs", Kind::kInt}, {"width", Kind::kInt}, {"height", Kind::kInt},
       {"ratio", Kind::kString}, {"region", Kind::kString}, {"ip", Kind::kString}, {"shareUrl", Kind::kString},
       {"hashtags", Kind::kStrings}, {"tags", Kind::kStrings}, {"seriesName", Kind::kString},
       {"seriesDesc", Kind::kString}, {"seriesStatus", Kind::kString}, {"episode", Kind::kString},
       {"trendTitle", Kind::kString}, {"music", Kind::kObjectNull, MusicRec})
LAYOUT(SummaryRec, {"title", Kind::kString}, {"value", Kind::kFloat}, {"diff", Kind::kFloat})
LAYOUT(RatioRec, {"name", Kind::kString}, {"ratio", Kind::kFloat})
LAYOUT(PanelRec, {"title", Kind::kString}, {"mine", Kind::kFloat}, {"avgItems", Kind::kList, ShareRec},
       {"maxItems", Kind::kList, ShareRec}, {"vsAvg", Kind::kList, RatioRec})
LAYOUT(CompareRec, {"empty", Kind::kBoolOmitFalse}, {"summary", Kind::kList, SummaryRec},
       {"comparisons", Kind::kList, PanelRec}, {"dailyTrends", Kind::kList, TrendRec},
       {"accTrends", Kind::kList, TrendRec}, {"avgs", Kind::kList, ShareRec})
LAYOUT(DetailRec, {"video", Kind::kObject, VideoRec}, {"index", Kind::kObjectNull, ReportRec},
       {"audience", Kind::kObjectNull, AudienceRec}, {"aweme", Kind::kObjectOmit, AwemeRec},
       {"compare", Kind::kObjectNull, CompareRec}, {"playFetched", Kind::kBool})
LAYOUT(VideoInfoRec, {"video", Kind::kObject, VideoRec}, {"extra", Kind::kObjectOmit, AwemeRec})
LAYOUT(HotItemRec, {"word", Kind::kString}, {"heat", Kind::kFloat}, {"play", Kind::kFloat},
       {"eventTime", Kind::kFloat}, {"mark", Kind::kString}, {"category", Kind::kString}, {"cover", Kind::kString},
       {"author", Kind::kString}, {"comment", Kind::kFloat}, {"duration", Kind::kFloat})
LAYOUT(HotBoardRec, {"trending", Kind::kList, HotItemRec}, {"search", Kind::kList, HotItemRec})
LAYOUT(HotListRec, {"list", Kind::kList, HotItemRec})
LAYOUT(CommentRec, {"cid", Kind::kString}, {"awemeId", Kind::kString}, {"text", Kind::kString},
       {"createTime", Kind::kInt}, {"digg", Kind::kInt}, {"replyCount", Kind::kInt}, {"ipLabel", Kind::kString},
       {"isHot", Kind::kBool}, {"author", Kind::kObject, AuthorRec})
LAYOUT(CommentsRec, {"list", Kind::kList, CommentRec}, {"cursor", Kind::kString}, {"hasMore", Kind::kBool},
       {"total", Kind::kInt})

LAYOUT(TrendViewRec, {"days", Kind::kFloat}, {"newFans", Kind::kFloat}, {"newFansChange", Kind::kFloat},
       {"newLikes", Kind::kFloat}, {"newLikesChange", Kind::kFloat}, {"newPosts", Kind::kFloat},
       {"newPostsChange", Kind::kFloat}, {"newComments", Kind::kFloat}, {"newCommentsChange", Kind::kFloat},
       {"newShares", Kind::kFloat}, {"newSharesChange", Kind::kFloat}, {"avgFans", Kind::kFloat},
       {"avgFansChange", Kind::kFloat}, {"avgLikes", Kind::kFloat}, {"avgLikesChange", Kind::kFloat},
       {"avgComments", Kind::kFloat}, {"avgCommentsChange", Kind::kFloat}, {"avgShares", Kind::kFloat},
       {"avgSharesChange", Kind::kFloat})
LAYOUT(CreatorViewRec, {"userId", Kind::kString}, {"name", Kind::kString}, {"followers", Kind::kFloat},
       {"likes", Kind::kFloat}, {"works", Kind::kFloat}, {"firstTag", Kind::kString}, {"secondTag", Kind::kString},
       {"rank", Kind::kFloat})
LAYOUT(SimilarViewRec, {"list", Kind::kList, CreatorViewRec})
LAYOUT(WorkDetailViewRec, {"audience", Kind::kObjectNull, AudienceRec}, {"index", Kind::kObjectNull, ReportRec},
       {"compare", Kind::kObjectNull, CompareRec})

#undef LAYOUT

Record RecordOf(Layout l) {
  switch (l) {
    case Layout::kAuthor: return AuthorRec();
    case Layout::kVideo: return VideoRec();
    case Layout::kCore: return CoreRec();
    case Layout::kFans: return FansRec();
    case Layout::kSimilar: return SimilarRec();
    case Layout::kTrend: return CreatorTrendRec();
    case Layout::kDetail: return DetailRec();
    case Layout::kVideoInfo: return VideoInfoRec();
    case Layout::kHotItem: return HotItemRec();
    case Layout::kHotBoard: return HotBoardRec();
    case Layout::kHotList: return HotListRec();
    case Layout::kComments: return CommentsRec();
    case Layout::kShare: return ShareRec();
    case Layout::kTrendView: return TrendViewRec();
    case Layout::kSimilarView: return SimilarViewRec();
    case Layout::kWorkDetailView: return WorkDetailViewRec();
  }
  // Reached only by a value that matches none of the cases above.
  return AuthorRec();
}

// Builds the dotted path used in error messages: "stats" and "digg" give "stats.digg", while a key
// at the top level stands alone without a leading dot.
std::string JoinWhere(std::string_view where, std::string_view key) {
  if (where.empty()) return std::string(key);
  return fmt::format("{}.{}", where, key);
}

kit::Error Mismatch(const JSON& v, std::string_view where, std::string_view want) {
  std::string_view got = kit::JSONTypeName(v);
  // A number in an integer member says which number it was: a fraction or a
  // value beyond 64 bits, never the value itself.
  return kit::Errorf("json: cannot unmarshal {} into field {} of type {}", got, where, want);
}

// Declared ahead because reading is mutually recursive: a record reads its members, and a list or
// object member reads records.
kit::Status ReadRecord(const JSON& v, Record rec, std::string_view where, OrderedJSON& out);

// Gets the defaults by reading a null through the same table, so they are defined in ReadMember
// alone. The status can be dropped because a null fails no type check. A kObject member recurses
// into its own zero record, so a layout must not contain itself through kObject, or this would
// never end.
OrderedJSON ZeroRecord(Record rec) {
  OrderedJSON out = OrderedJSON::object();
  (void)ReadRecord(JSON(nullptr), rec, "", out);
  return out;
}

// Reads one member into out under its key. A null v means the key was not found, and a JSON null
// is treated the same way. On a mismatch nothing is written for this member, but earlier ones stay
// in out, so a caller must discard out when this fails.
kit::Status ReadMember(const JSON* v, const Member& m, std::string_view where, OrderedJSON& out) {
  const bool absent = v == nullptr || v->is_null();
  switch (m.kind) {
    case Kind::kString:
      if (absent) {
        out[std::string(m.key)] = "";
      } else if (!v->is_string()) {
        return kit::Fail(Mismatch(*v, where, "string"));
      } else {
        out[std::string(m.key)] = v->get<std::string>();
      }
      return {};
    case Kind::kInt: {
      int64_t n = 0;
      if (!absent) {
        // Tested before is_number_integer, which is also true for unsigned values. Without the
        // range check, 9223372036854775808 would wrap to a negative number; here it is refused.
        // Numbers held as floating point, such as 2.0, end in the last branch and are refused too.
        if (v->is_number_unsigned()) {
          uint64_t u = v->get<uint64_t>();
          if (u > static_cast<uint64_t>(INT64_MAX)) return kit::Fail(Mismatch(*v, where, "int64"));
          n = static_cast<int64_t>(u);
        } else if (v->is_number_integer()) {
          n = v->get<int64_t>();
        } else {
          return kit::Fail(Mismatch(*v, where, "int64"));
        }
      }
      out[std::string(m.key)] = n;
      return {};
    }
    case Kind::kFloat: {
      double d = 0;
      if (!absent) {
        // Whole numbers are accepted as well; those beyond 2^53 may lose their lowest digits in
        // the conversion to double.
        if (!v->is_number()) return kit::Fail(Mismatch(*v, where, "float64"));
        d = v->get<double>();
      }
      out[std::string(m.key)] = d;
      return {};
    }
    case Kind::kBool:
    case Kind::kBoolOmitFalse: {
      bool b = false;
      if (!absent) {
        if (!v->is_boolean()) return kit::Fail(Mismatch(*v, where, "bool"));
        b = v->get<bool>();
      }
      // A false kBoolOmitFalse leaves no key behind, whether it was absent or given as false, so
      // the two cannot be told apart afterwards. A kBool is written either way.
      if (b || m.kind == Kind::kBool) out[std::string(m.key)] = b;
      return {};
    }
    case Kind::kStrings: {
      if (absent) {
        out[std::string(m.key)] = nullptr;
        return {};
      }
      if (!v->is_array()) return kit::Fail(Mismatch(*v, where, "[]string"));
      OrderedJSON list = OrderedJSON::array();
      for (size_t i = 0; i < v->size(); ++i) {
        const JSON& e = (*v)[i];
        // A null entry becomes an empty text instead of being skipped, so the later entries keep
        // their positions.
        if (e.is_null()) {
          list.push_back("");
        } else if (!e.is_string()) {
          return kit::Fail(Mismatch(e, fmt::format("{}[{}]", where, i), "string"));
        } else {
          list.push_back(e.get<std::string>());
        }
      }
      out[std::string(m.key)] = std::move(list);
      return {};
    }
    case Kind::kList: {
      if (absent) {
        out[std::string(m.key)] = nullptr;
        return {};
      }
      if (!v->is_array()) return kit::Fail(Mismatch(*v, where, "array"));
      OrderedJSON list = OrderedJSON::array();
      for (size_t i = 0; i < v->size(); ++i) {
        OrderedJSON item = OrderedJSON::object();
        // One bad item fails the whole list, with its index in the path, such as list[2].digg. A
        // null item is no mismatch: it comes back as a record of defaults.
        if (auto st = ReadRecord((*v)[i], m.sub(), fmt::format("{}[{}]", where, i), item); !st) return st;
        list.push_back(std::move(item));
      }
      out[std::string(m.key)] = std::move(list);
      return {};
    }
    case Kind::kObject:
    case Kind::kObjectOmit:
    case Kind::kObjectNull: {
      // This is where the three object kinds part. In a video without nested records, stats
      // becomes a record of zeros and author gets no key at all; in a detail, a missing index is
      // written as null.
      if (absent) {
        if (m.kind == Kind::kObject) out[std::string(m.key)] = ZeroRecord(m.sub());
        if (m.kind == Kind::kObjectNull) out[std::string(m.key)] = nullptr;
        return {};
      }
      OrderedJSON rec = OrderedJSON::object();
      if (auto st = ReadRecord(*v, m.sub(), where, rec); !st) return st;
      out[std::string(m.key)] = std::move(rec);
      return {};
    }
  }
  return {};
}

// The loop runs over the table and not over the input, which fixes the member order, drops unknown
// keys and bounds the recursion by the layouts instead of by the input's depth. The first mismatch
// ends the read.
kit::Status ReadRecord(const JSON& v, Record rec, std::string_view where, OrderedJSON& out) {
  if (!v.is_null() && !v.is_object()) return kit::Fail(Mismatch(v, where.empty() ? "(root)" : where, "object"));
  // Discards whatever out held before, so members of an earlier read cannot linger.
  out = OrderedJSON::object();
  for (const Member& m : rec) {
    // For a null record each lookup is skipped, and ReadMember gets a null pointer and writes the
    // default.
    const JSON* member = v.is_object() ? kit::FindKey(v, m.key) : nullptr;
    if (auto st = ReadMember(member, m, JoinWhere(where, m.key), out); !st) return st;
  }
  return {};
}

kit::Result<JSON> Parse(std::string_view text) { return kit::ParseJSON(text); }

// Blanks around the word are ignored, so " null " counts as null; "{}" does not.
bool BlankOrNull(std::string_view raw) {
  std::string_view t = kit::TrimSpace(raw);
  return t.empty() || t == "null";
}

// Turns a null list into [] so that readers of the output get an array. A key that is missing
// stays missing, and a list that has entries is left as it is.
void FillList(OrderedJSON& rec, std::string_view key) {
  auto it = rec.find(std::string(key));
  if (it != rec.end() && it->is_null()) *it = OrderedJSON::array();
}

// An object member that is present and not null.
OrderedJSON* Present(OrderedJSON& rec, std::string_view key) {
  // The result points into rec, so adding or removing members of rec can invalidate it; finish
  // such changes first.
  auto it = rec.find(std::string(key));
  if (it == rec.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Trims the work id in place before checking it, so the stored id and the one in the error message
// agree. A failure leaves the video partly changed.
kit::Status NormalizeVideo(OrderedJSON& video, bool fill_images, bool required_id) {
  std::string id(kit::TrimSpace(Text(video, "awemeId")));
  video["awemeId"] = id;
  if (required_id && id.empty()) return kit::Fail(kit::Error::Invalid("awemeId is required"));
  if (fill_images) FillList(video, "images");
  // A video without an author passes, but one with an author must have a secUid: "author":{} is
  // read into a record with an empty secUid and fails the whole video.
  if (OrderedJSON* author = Present(video, "author")) {
    if (auto st = normalizeAuthor(*author); !st) return kit::Fail(kit::Wrap(st.error(), "video {} author", id));
  }
  return {};
}

// Fills only the lists directly inside the three sections. A section that is null stays null, and
// lists deeper down, such as the items of a trend, keep their null.
void normalizeVideoDetail(OrderedJSON& detail) {
  if (OrderedJSON* index = Present(detail, "index")) {
    FillList(*index, "counts");
    FillList(*index, "rates");
  }
  if (OrderedJSON* audience = Present(detail, "audience")) {
    for (auto key : {"gender", "age", "province"}) FillList(*audience, key);
  }
  if (OrderedJSON* compare = Present(detail, "compare")) {
    for (auto key : {"summary", "comparisons", "dailyTrends", "accTrends", "avgs"}) FillList(*compare, key);
  }
}

// Gives one of three texts: "null" for blank or null input, the fixed marker for data known to be
// empty, or the record rewritten in its layout. The lists argument names top-level keys whose null
// becomes [].
kit::Result<std::string> EncodeOptional(std::string_view raw, Layout layout, std::string_view name,
                                        std::initializer_list<std::string_view> lists) {
  if (BlankOrNull(raw)) return std::string("null");
  // Must come before the layout is read: the layouts passed here have no "empty" member, so the
  // flag would be dropped and the marker would turn into a record of defaults. Anything that
  // stands beside the flag is discarded.
  if (isEmptyMarker(raw)) return std::string(kEmptyMarker);
  auto rec = ReadLayoutText(raw, layout);
  if (!rec) return kit::Fail(kit::Wrap(rec.error(), "decode {}", name));
  for (auto key : lists) FillList(*rec, key);
  return kit::Dump(*rec);
}

// Reads an object of work details by key. A null gives an empty map, and one unreadable detail
// fails the whole read. The std::map keeps the keys sorted, which fixes the order in which
// DumpDetails writes them.
kit::Result<std::map<std::string, OrderedJSON>> ReadDetails(std::string_view raw) {
  auto v = Parse(raw);
  if (!v) return kit::Fail(v.error());
  std::map<std::string, OrderedJSON> out;
  if (v->is_null()) return out;
  if (!v->is_object()) return kit::Fail(Mismatch(*v, "(root)", "map[string]VideoDetail"));
  for (auto it = v->begin(); it != v->end(); ++it) {
    auto rec = ReadLayout(it.value(), Layout::kDetail);
    if (!rec) return kit::Fail(rec.error());
    out.emplace(it.key(), std::move(*rec));
  }
  return out;
}

std::string DumpDetails(const std::map<std::string, OrderedJSON>& details) {
  OrderedJSON obj = OrderedJSON::object();
  for (const auto& [k, d] : details) obj[k] = d;
  return kit::Dump(obj);
}

}  // namespace

// Has to hold the same keys as FansRec. FillList passes over a key the record lacks without any
// sign, and a chart left out here would be written as null instead of [].
const std::vector<std::string_view> kFansCharts = {
    "gender",    "age",          "province",       "city",           "cityLabel",   "devicePrice",
    "deviceBrand", "firstTag",   "secondTag",      "genderTgi",      "ageTgi",      "provinceTgi",
    "cityTgi",   "cityLabelTgi", "devicePriceTgi", "deviceBrandTgi", "firstTagTgi", "secondTagTgi"};

// A missing key, a null and a value of another type all give an empty text, so callers need only
// the one test for empty. Blanks are kept; callers trim where it matters.
std::string Text(const OrderedJSON& rec, std::string_view key) {
  auto it = rec.find(std::string(key));
  if (it == rec.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A null v is accepted and gives the layout's defaults, so a caller that needs real data must
// check a required member afterwards.
kit::Result<OrderedJSON> ReadLayout(const JSON& v, Layout layout) {
  OrderedJSON out = OrderedJSON::object();
  if (auto st = ReadRecord(v, RecordOf(layout), "", out); !st) return kit::Fail(st.error());
  return out;
}

kit::Result<OrderedJSON> ReadLayoutText(std::string_view text, Layout layout) {
  auto v = Parse(text);
  if (!v) return kit::Fail(v.error());
  return ReadLayout(*v, layout);
}

// Only a boolean true counts: {"empty":1} and {"empty":"true"} are not markers. Unreadable text
// gives false instead of an error, which leaves it to the caller's full read to report the fault.
bool isEmptyMarker(std::string_view raw) {
  auto v = Parse(raw);
  if (!v || !v->is_object()) return false;
  const JSON* e = kit::FindKey(*v, "empty");
  return e != nullptr && e->is_boolean() && e->get<bool>();
}

// The trimmed secUid is written back before the check, so a failed call has already changed the
// author. Labels are filled only on success.
kit::Status normalizeAuthor(OrderedJSON& author) {
  std::string sec(kit::TrimSpace(Text(author, "secUid")));
  author["secUid"] = sec;
  if (sec.empty()) return kit::Fail(kit::Error::Invalid("secUid is required"));
  FillList(author, "labels");
  return {};
}

// The text null parses and reads as a record of defaults, so it fails on the missing secUid and
// not as a decode error.
kit::Result<OrderedJSON> decodeAuthor(std::string_view raw) {
  auto author = ReadLayoutText(raw, Layout::kAuthor);
  if (!author) return kit::Fail(kit::Wrap(author.error(), "decode author"));
  if (auto st = normalizeAuthor(*author); !st) return kit::Fail(st.error());
  return author;
}

kit::Result<std::vector<OrderedJSON>> decodeVideos(std::string_view raw) {
  std::vector<OrderedJSON> out;
  // Only a text of length zero is taken as no videos here; one made of blanks goes on to the
  // parser.
  if (raw.empty()) return out;
  auto v = Parse(raw);
  if (!v) return kit::Fail(kit::Wrap(v.error(), "decode videos"));
  if (v->is_null()) return out;
  if (!v->is_array()) return kit::Fail(kit::Wrap(Mismatch(*v, "(root)", "[]Video"), "decode videos"));
  out.reserve(v->size());
  // The whole list is read before any video is normalized, so a type mismatch in the last entry is
  // reported ahead of a missing id in the first. A null entry passes this loop as a record of
  // defaults and then fails below for its empty awemeId.
  for (size_t i = 0; i < v->size(); ++i) {
    auto rec = ReadLayout((*v)[i], Layout::kVideo);
    if (!rec) return kit::Fail(kit::Wrap(rec.error(), "decode videos"));
    out.push_back(std::move(*rec));
  }
  for (OrderedJSON& video : out) {
    if (auto st = NormalizeVideo(video, true, true); !st) return kit::Fail(st.error());
  }
  return out;
}

std::string encodeVideos(const std::vector<OrderedJSON>& videos) {
  // Starting from an array and not from a plain value makes an empty vector come out as [].
  OrderedJSON list = OrderedJSON::array();
  for (const auto& v : videos) list.push_back(v);
  return kit::Dump(list);
}

std::string encodeAuthor(const OrderedJSON& author) { return kit::Dump(author); }

// An input of {} is neither blank nor a marker, so it gives a core record with kpis and chart both
// [].
kit::Result<std::string> encodeOptionalCore(std::string_view raw) {
  return EncodeOptional(raw, Layout::kCore, "core", {"kpis", "chart"});
}

// Follows the same three ways as EncodeOptional, but its keys are in a vector, which cannot be
// passed as that function's initializer_list. A change to the shared steps has to be made in both.
kit::Result<std::string> encodeOptionalFans(std::string_view raw) {
  if (BlankOrNull(raw)) return std::string("null");
  if (isEmptyMarker(raw)) return std::string(kEmptyMarker);
  auto rec = ReadLayoutText(raw, Layout::kFans);
  if (!rec) return kit::Fail(kit::Wrap(rec.error(), "decode fans"));
  for (auto key : kFansCharts) FillList(*rec, key);
  return kit::Dump(*rec);
}

kit::Result<std::string> encodeOptionalSimilar(std::string_view raw) {
  return EncodeOptional(raw, Layout::kSimilar, "similar", {"list"});
}

// The trend layout holds only numbers, so there are no lists to fill.
kit::Result<std::string> encodeOptionalTrend(std::string_view raw) {
  return EncodeOptional(raw, Layout::kTrend, "trend compare", {});
}

kit::Result<std::string> encodeOptionalDetails(std::string_view raw) {
  // Missing details become an empty object and not "null", because the text stands for a map and
  // readers can go over it without a special case.
  if (BlankOrNull(raw)) return std::string("{}");
  auto details = ReadDetails(raw);
  if (!details) return kit::Fail(kit::Wrap(details.error(), "decode details"));
  for (auto& [key, detail] : *details) {
    // Adds nothing to detail: the layout reads video as kObject, so it is there even when the
    // input had none. In that case its awemeId is empty and the check below refuses the detail.
    OrderedJSON& video = detail["video"];
    std::string id(kit::TrimSpace(Text(video, "awemeId")));
    video["awemeId"] = id;
    // The map key names the faulty entry, since there is no work id to show.
    if (id.empty()) return kit::Failf(kit::ErrorKind::kInvalid, "details {} awemeId is required", key);
    if (OrderedJSON* author = Present(video, "author")) {
      if (auto st = normalizeAuthor(*author); !st) return kit::Fail(kit::Wrap(st.error(), "details {} author", key));
    }
    if (OrderedJSON* aweme = Present(detail, "aweme")) {
      FillList(*aweme, "hashtags");
      FillList(*aweme, "tags");
    }
    normalizeVideoDetail(detail);
  }
  return DumpDetails(*details);
}

// Puts the covers of the given works into the stored details. Blank or null details come back
// unchanged; otherwise the whole text is rewritten through the layout, even if no cover was
// replaced.
kit::Result<std::string> patchDetailCovers(std::string_view details, const std::vector<OrderedJSON>& works) {
  if (BlankOrNull(details)) return std::string(details);
  auto parsed = ReadDetails(details);
  if (!parsed) return kit::Fail(kit::Wrap(parsed.error(), "decode details for media"));
  std::map<std::string, std::string> covers;
  // When two works share an id, the later one's cover wins. A work without a cover is entered with
  // an empty text, which counts as not found below.
  for (const auto& w : works) covers[Text(w, "awemeId")] = Text(w, "cover");
  for (auto& [key, detail] : *parsed) {
    OrderedJSON& video = detail["video"];
    std::string cover;
    if (auto it = covers.find(Text(video, "awemeId")); it != covers.end()) cover = it->second;
    // The video's own id is tried first and the map key second. A detail stored under 7 whose
    // video has no awemeId still gets the cover of work 7.
    if (cover.empty()) {
      if (auto it = covers.find(key); it != covers.end()) cover = it->second;
    }
    // With no cover found, the one already stored is kept and not blanked.
    if (!cover.empty()) video["cover"] = cover;
  }
  return DumpDetails(*parsed);
}

// Returns only the video record; extra is checked against its layout, so a mismatch there still
// fails, but is not handed out. The id is trimmed for the check alone and is returned as it was
// read.
kit::Result<OrderedJSON> DecodeVideoInfo(std::string_view raw) {
  auto info = ReadLayoutText(raw, Layout::kVideoInfo);
  if (!info) return kit::Fail(kit::Wrap(info.error(), "decode video_info"));
  OrderedJSON video = (*info)["video"];
  if (kit::TrimSpace(Text(video, "awemeId")).empty()) return kit::Fail("video_info missing awemeId");
  FillList(video, "images");
  return video;
}

// Looks for the link in extra.music first and in video.music second; a blank link in the first
// place does not stop the search. Finding neither is an error, so a successful result is never
// empty.
kit::Result<std::string> MusicPlayURLFromVideoInfo(std::string_view raw) {
  auto info = ReadLayoutText(raw, Layout::kVideoInfo);
  if (!info) return kit::Fail(kit::Wrap(info.error(), "decode video_info extra"));
  auto music_url = [](const OrderedJSON& holder) -> std::string {
    auto it = holder.find("music");
    // Both tests are needed: a video without music has no such key, whereas in extra the key is
    // there with a null.
    if (it == holder.end() || !it->is_object()) return "";
    return std::string(kit::TrimSpace(Text(*it, "playUrl")));
  };
  if (auto it = info->find("extra"); it != info->end() && it->is_object()) {
    if (std::string u = music_url(*it); !u.empty()) return u;
  }
  if (std::string u = music_url((*info)["video"]); !u.empty()) return u;
  return kit::Fail("video_info missing extra.music.playUrl");
}

}  // namespace app::douyin
