/*
 * Turns Douyin records into the small JSON objects that agents read. The builders name each output
 * key beside the record key it comes from and pass these pairs to shared helpers, which read
 * through one lookup that tolerates missing members. Numbers fall back to zero, while blank texts
 * leave their key out. Records of the wrong shape therefore give thinner output, not an error.
 * Larger forms build on smaller ones: a video's details extend the work form, and a comment embeds
 * the author form.
 */
#include "app/douyin/compact.h"

#include <string>

#include "app/douyin/payload.h"
#include "kit/text.h"

namespace app::douyin {

using kit::JSON;
using kit::OrderedJSON;

namespace {

// Gives a reference, not a copy, to the member, or to one shared null when rec is no object or
// lacks the key. The null is static so that the reference outlives the call. Lookups can be
// nested, since a member of null is null again. find is used because operator[] on a const object
// must not be given a missing key.
const OrderedJSON& Member(const OrderedJSON& rec, std::string_view key) {
  static const OrderedJSON kNull;
  if (!rec.is_object()) return kNull;
  auto it = rec.find(std::string(key));
  return it == rec.end() ? kNull : *it;
}

// Each pair is {output key, record key}. The output key is written even when the record lacks the
// member, with 0 as its value.
void PutInts(JSON& out, const OrderedJSON& rec, std::initializer_list<std::pair<std::string_view, std::string_view>> m) {
  for (auto [as, key] : m) out[std::string(as)] = IntOf(rec, key);
}

// Same pair order as PutInts, but a blank or non-string member leaves its output key out.
void PutTexts(JSON& out, const OrderedJSON& rec,
              std::initializer_list<std::pair<std::string_view, std::string_view>> m) {
  for (auto [as, key] : m) PutText(out, as, rec, key);
}

}  // namespace

// A fractional number is cut toward zero, so 12.9 gives 12. A number stored as text, such as "12",
// is not parsed and gives 0.
int64_t IntOf(const OrderedJSON& rec, std::string_view key) {
  const OrderedJSON& v = Member(rec, key);
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

double FloatOf(const OrderedJSON& rec, std::string_view key) {
  const OrderedJSON& v = Member(rec, key);
  return v.is_number() ? v.get<double>() : 0.0;
}

// Only a JSON true counts; 1 or "true" gives false.
bool BoolOf(const OrderedJSON& rec, std::string_view key) {
  const OrderedJSON& v = Member(rec, key);
  return v.is_boolean() && v.get<bool>();
}

// " abc " is stored as "abc", while a text of blanks adds no key. The trimmed view points into the
// record, so it is copied into the output.
void PutText(JSON& out, std::string_view as, const OrderedJSON& rec, std::string_view key) {
  const OrderedJSON& v = Member(rec, key);
  if (!v.is_string()) return;
  std::string_view t = kit::TrimSpace(v.get_ref<const std::string&>());
  if (!t.empty()) out[std::string(as)] = std::string(t);
}

// The result is an array even when list is missing or of another type, so callers can test it with
// empty(). Entries that are not strings are skipped.
JSON compactStrings(const OrderedJSON& list) {
  JSON out = JSON::array();
  if (!list.is_array()) return out;
  for (const auto& s : list) {
    if (!s.is_string()) continue;
    std::string_view t = kit::TrimSpace(s.get_ref<const std::string&>());
    if (!t.empty()) out.push_back(std::string(t));
  }
  return out;
}

// Entries are not filtered, so the output has as many pairs as the list; a missing or non-numeric
// value becomes 0.
JSON namedValues(const OrderedJSON& list) {
  JSON out = JSON::array();
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    out.push_back(JSON{{"name", Text(item, "name")}, {"value", FloatOf(item, "value")}});
  }
  return out;
}

// "items" is present for each trend, as an empty array if it stored none; "name" only when it is
// not blank.
JSON workTrendMaps(const OrderedJSON& list) {
  JSON out = JSON::array();
  if (!list.is_array()) return out;
  for (const auto& trend : list) {
    JSON e{{"items", namedValues(Member(trend, "items"))}};
    PutText(e, "name", trend, "name");
    out.push_back(std::move(e));
  }
  return out;
}

JSON compactAuthor(const OrderedJSON& a) {
  JSON out = JSON::object();
  PutInts(out, a,
          {{"follower", "follower"},
           {"following", "following"},
           {"aweme_count", "awemeCount"},
           {"total_favorited", "totalFavorited"},
           {"favoriting_count", "favoritingCount"},
           {"max_follower", "maxFollower"}});
  PutTexts(out, a,
           {{"uid", "uid"},
            {"sec_uid", "secUid"},
            {"nickname", "nickname"},
            {"unique_id", "uniqueId"},
            {"signature", "signature"},
            {"ip_location", "ipLocation"},
            {"city", "city"},
            {"province", "province"},
            {"custom_verify", "customVerify"},
            {"enterprise_verify", "enterpriseVerify"}});
  // These three are left out when zero, unlike the counters above, so an absent value is not shown
  // as a real 0. The first pair spells out its type because the compiler cannot deduce one from
  // the bare braces that follow.
  for (auto [as, key] : {std::pair<std::string_view, std::string_view>{"user_age", "userAge"},
                         {"gender", "gender"},
                         {"live_status", "liveStatus"}}) {
    if (int64_t n = IntOf(a, key); n != 0) out[std::string(as)] = n;
  }
  if (JSON labels = compactStrings(Member(a, "labels")); !labels.empty()) out["labels"] = std::move(labels);
  return out;
}

JSON compactWork(const OrderedJSON& v) {
  JSON out = JSON::object();
  int64_t type = IntOf(v, "awemeType");
  int64_t images = IntOf(v, "imageCount");
  out["aweme_id"] = Text(v, "awemeId");
  out["aweme_type"] = type;
  // Either sign is enough: three images with type 0 give "images", and so does type 68 with no
  // image count. Type 4 without images gives "video".
  out["kind"] = (images > 0 || type == 2 || type == 68 || type == 107) ? "images" : "video";
  out["create_time"] = IntOf(v, "createTime");
  out["duration"] = IntOf(v, "duration");
  const OrderedJSON& stats = Member(v, "stats");
  JSON s = JSON::object();
  // A work without stats still gets all five counters, each 0, because lookups in the shared null
  // give 0.
  for (auto key : {"play", "digg", "comment", "share", "collect"}) s[key] = IntOf(stats, key);
  out["stats"] = std::move(s);
  PutText(out, "desc", v, "desc");
  if (images != 0) out["image_count"] = images;
  return out;
}

// "extra" is always added: with an empty aweme it holds just the seven counters at 0, and the
// texts, lists and music are absent.
JSON compactVideoInfo(const OrderedJSON& video, const OrderedJSON& aweme) {
  JSON out = compactWork(video);
  JSON extra = JSON::object();
  PutInts(extra, aweme,
          {{"recommend", "recommend"},
           {"admire", "admire"},
           {"download", "download"},
           {"danmaku", "danmaku"},
           {"duration_ms", "durationMs"},
           {"width", "width"},
           {"height", "height"}});
  PutTexts(extra, aweme,
           {{"ratio", "ratio"},
            {"region", "region"},
            {"ip", "ip"},
            {"share_url", "shareUrl"},
            {"series_name", "seriesName"},
            {"series_desc", "seriesDesc"},
            {"series_status", "seriesStatus"},
            {"episode", "episode"},
            {"trend_title", "trendTitle"}});
  for (auto key : {"hashtags", "tags"}) {
    if (JSON list = compactStrings(Member(aweme, key)); !list.empty()) extra[key] = std::move(list);
  }
  // Music is left out unless it is an object, so a work without music does not show up with a row
  // of zero counters.
  if (const OrderedJSON& music = Member(aweme, "music"); music.is_object()) {
    JSON m{{"duration", IntOf(music, "duration")},
           {"original", BoolOf(music, "original")},
           {"user_count", IntOf(music, "userCount")},
           {"collect_count", IntOf(music, "collectCount")}};
    PutTexts(m, music, {{"id", "id"}, {"title", "title"}, {"author", "author"}, {"owner_handle", "ownerHandle"}});
    extra["music"] = std::move(m);
  }
  out["extra"] = std::move(extra);
  return out;
}

// Heat, play and comment are read as floating point, which keeps fractions, and are always
// present; event time and duration appear only when not zero.
JSON compactHotItem(const OrderedJSON& item) {
  JSON out = JSON::object();
  for (auto key : {"heat", "play", "comment"}) out[key] = FloatOf(item, key);
  PutTexts(out, item, {{"word", "word"}, {"mark", "mark"}, {"category", "category"}, {"author", "author"}});
  if (double t = FloatOf(item, "eventTime"); t != 0) out["event_time"] = t;
  if (double d = FloatOf(item, "duration"); d != 0) out["duration"] = d;
  return out;
}

JSON compactSearchUser(const OrderedJSON& c) {
  JSON out = JSON::object();
  PutInts(out, c, {{"followers", "followers"}, {"likes", "likes"}, {"works", "works"}, {"rank", "rank"}});
  PutTexts(out, c,
           {{"user_id", "userId"}, {"name", "name"}, {"first_tag", "firstTag"}, {"second_tag", "secondTag"}});
  return out;
}

JSON compactVideoComment(const OrderedJSON& c) {
  JSON out = JSON::object();
  PutInts(out, c, {{"create_time", "createTime"}, {"digg", "digg"}, {"reply_count", "replyCount"}});
  out["is_hot"] = BoolOf(c, "isHot");
  // A comment without an author still gets an "author" object, holding the six counters at 0.
  out["author"] = compactAuthor(Member(c, "author"));
  PutTexts(out, c, {{"cid", "cid"}, {"aweme_id", "awemeId"}, {"text", "text"}, {"ip_label", "ipLabel"}});
  return out;
}

}  // namespace app::douyin
