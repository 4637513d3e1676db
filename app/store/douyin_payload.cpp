// The analysis records' JSON: one member table per record drives both the
// reader and the writer, so a key is named once.
#include "app/store/douyin_payload.h"

#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "kit/json.h"
#include "kit/jsondecode.h"
#include "kit/jsonencode.h"
#include "kit/jsonkey.h"
#include "kit/text.h"

namespace app::store {

namespace {

// How a member is written: always, left out when false or absent, or (for
// an optional record) written null when absent.
enum class Out { kKeep, kOmitEmpty };

// Turns the records of a Douyin analysis into JSON and back, driven by compile-time tables of key,
// member pointer and write rule. Reading goes from DecodeText through kit::DecodeJSON, which uses
// PayloadPolicy to read each record by its table. Writing has two routes over the same tables: Enc
// builds a JSON value, and Write appends text directly. Both routes must give the same text, so a
// change to the rules of one has to be made in the other. Nothing here is mutable shared state;
// results go only to the caller's objects.
template <typename S, typename M>
struct Member {
  std::string_view key;
  M S::*ptr;
  Out out;
};

// S and M are deduced from the member pointer, so the member's own type later picks how it is read
// and written. The key is only viewed, not copied, and must be a literal or otherwise outlive the
// table.
template <typename S, typename M>
constexpr Member<S, M> Keep(std::string_view key, M S::*ptr) {
  return {key, ptr, Out::kKeep};
}
// Omitting works only for a false bool and an absent optional. On a string, a number or a plain
// list it has no effect, because IsEmptyValue answers false for them.
template <typename S, typename M>
constexpr Member<S, M> Omit(std::string_view key, M S::*ptr) {
  return {key, ptr, Out::kOmitEmpty};
}

// Left undefined on purpose: a type without a specialization below is not a Record, and using it
// stops the build. A specialization supplies the name used in error texts and the tuple whose
// order is the order of the written keys. A new field needs a line in its table, or it is neither
// read nor written.
template <typename T>
struct Members;

template <>
struct Members<payloadShare> {
  static constexpr std::string_view name = "payloadShare";
  static constexpr auto value = std::make_tuple(Keep("name", &payloadShare::Name), Keep("value", &payloadShare::Value));
};

// labels is a list under Keep, so it is written null when never filled and [] when filled with
// nothing.
template <>
struct Members<payloadAuthor> {
  using A = payloadAuthor;
  static constexpr std::string_view name = "payloadAuthor";
  static constexpr auto value = std::make_tuple(
      Keep("uid", &A::UID), Keep("secUid", &A::SecUID), Keep("nickname", &A::Nickname),
      Keep("uniqueId", &A::UniqueID), Keep("avatar", &A::Avatar), Keep("cover", &A::Cover),
      Keep("follower", &A::Follower), Keep("following", &A::Following), Keep("awemeCount", &A::AwemeCount),
      Keep("totalFavorited", &A::TotalFavorited), Keep("favoritingCount", &A::FavoritingCount),
      Keep("maxFollower", &A::MaxFollower), Keep("signature", &A::Signature), Keep("ipLocation", &A::IPLocation),
      Keep("userAge", &A::UserAge), Keep("gender", &A::Gender), Keep("city", &A::City),
      Keep("province", &A::Province), Keep("customVerify", &A::CustomVerify),
      Keep("enterpriseVerify", &A::EnterpriseVerify), Keep("labels", &A::Labels), Keep("liveStatus", &A::LiveStatus));
};

template <>
struct Members<payloadCoreKPI> {
  using K = payloadCoreKPI;
  static constexpr std::string_view name = "payloadCoreKPI";
  static constexpr auto value = std::make_tuple(Keep("name", &K::Name), Keep("week", &K::Week),
                                                Keep("month", &K::Month), Keep("weekChange", &K::WeekChange),
                                                Keep("monthChange", &K::MonthChange));
};

template <>
struct Members<payloadCoreBar> {
  using B = payloadCoreBar;
  static constexpr std::string_view name = "payloadCoreBar";
  static constexpr auto value =
      std::make_tuple(Keep("name", &B::Name), Keep("week", &B::Week), Keep("month", &B::Month));
};

// The element types have tables of their own, which are found by recursion. A core that was never
// filled is written {"kpis":null,"chart":null}.
template <>
struct Members<payloadCore> {
  static constexpr std::string_view name = "payloadCore";
  static constexpr auto value = std::make_tuple(Keep("kpis", &payloadCore::KPIs), Keep("chart", &payloadCore::Chart));
};

// These members are double, so a value such as 1.5 is read, where the int64_t counts of other
// records refuse it.
template <>
struct Members<payloadTrendCompare> {
  using T = payloadTrendCompare;
  static constexpr std::string_view name = "payloadTrendCompare";
  static constexpr auto value = std::make_tuple(
      Keep("days", &T::Days), Keep("newFans", &T::NewFans), Keep("newFansChange", &T::NewFansChange),
      Keep("newLikes", &T::NewLikes), Keep("newLikesChange", &T::NewLikesChange), Keep("newPosts", &T::NewPosts),
      Keep("newPostsChange", &T::NewPostsChange), Keep("newComments", &T::NewComments),
      Keep("newCommentsChange", &T::NewCommentsChange), Keep("newShares", &T::NewShares),
      Keep("newSharesChange", &T::NewSharesChange), Keep("avgFans", &T::AvgFans),
      Keep("avgFansChange", &T::AvgFansChange), Keep("avgLikes", &T::AvgLikes),
      Keep("avgLikesChange", &T::AvgLikesChange), Keep("avgComments", &T::AvgComments),
      Keep("avgCommentsChange", &T::AvgCommentsChange), Keep("avgShares", &T::AvgShares),
      Keep("avgSharesChange", &T::AvgSharesChange));
};

template <>
struct Members<payloadSimilar> {
  using S = payloadSimilar;
  static constexpr std::string_view name = "payloadSimilar";
  static constexpr auto value = std::make_tuple(
      Keep("userId", &S::UserID), Keep("name", &S::Name), Keep("avatar", &S::Avatar),
      Keep("followers", &S::Followers), Keep("likes", &S::Likes), Keep("works", &S::Works),
      Keep("firstTag", &S::FirstTag), Keep("secondTag", &S::SecondTag), Keep("awemeUrl", &S::AwemeURL),
      Keep("rank", &S::Rank));
};

// The list sits inside an object, so an unfilled record is written {"list":null}, not a bare null.
template <>
struct Members<payloadSimilarList> {
  static constexpr std::string_view name = "payloadSimilarList";
  static constexpr auto value = std::make_tuple(Keep("list", &payloadSimilarList::List));
};

template <>
struct Members<payloadStats> {
  using S = payloadStats;
  static constexpr std::string_view name = "payloadStats";
  static constexpr auto value = std::make_tuple(Keep("play", &S::Play), Keep("digg", &S::Digg),
                                                Keep("comment", &S::Comment), Keep("share", &S::Share),
                                                Keep("collect", &S::Collect));
};

// Used by two records that treat absence differently: payloadVideo leaves the music key out,
// payloadAweme writes it null.
template <>
struct Members<payloadMusic> {
  using M = payloadMusic;
  static constexpr std::string_view name = "payloadMusic";
  static constexpr auto value = std::make_tuple(
      Keep("id", &M::ID), Keep("title", &M::Title), Keep("author", &M::Author), Keep("ownerHandle", &M::OwnerHandle),
      Keep("duration", &M::Duration), Keep("original", &M::Original), Keep("cover", &M::Cover),
      Keep("playUrl", &M::PlayURL), Keep("userCount", &M::UserCount), Keep("collectCount", &M::CollectCount));
};

// stats is a plain member, so its object is written even when all its counts are 0. Without a
// music record the object ends after stats.
template <>
struct Members<payloadVideo> {
  using V = payloadVideo;
  static constexpr std::string_view name = "payloadVideo";
  static constexpr auto value = std::make_tuple(
      Keep("awemeId", &V::AwemeID), Keep("desc", &V::Desc), Keep("cover", &V::Cover), Keep("playUrl", &V::PlayURL),
      Keep("awemeType", &V::AwemeType), Keep("imageCount", &V::ImageCount), Keep("images", &V::Images),
      Keep("createTime", &V::CreateTime), Keep("duration", &V::Duration), Keep("stats", &V::Stats),
      Omit("music", &V::Music));
};

template <>
struct Members<payloadAweme> {
  using A = payloadAweme;
  static constexpr std::string_view name = "payloadAweme";
  static constexpr auto value = std::make_tuple(
      Keep("recommend", &A::Recommend), Keep("admire", &A::Admire), Keep("download", &A::Download),
      Keep("danmaku", &A::Danmaku), Keep("durationMs", &A::DurationMs), Keep("width", &A::Width),
      Keep("height", &A::Height), Keep("ratio", &A::Ratio), Keep("region", &A::Region), Keep("ip", &A::IP),
      Keep("shareUrl", &A::ShareURL), Keep("hashtags", &A::Hashtags), Keep("tags", &A::Tags),
      Keep("seriesName", &A::SeriesName), Keep("seriesDesc", &A::SeriesDesc), Keep("seriesStatus", &A::SeriesStatus),
      Keep("episode", &A::Episode), Keep("trendTitle", &A::TrendTitle), Keep("music", &A::Music));
};

template <>
struct Members<payloadTrend> {
  static constexpr std::string_view name = "payloadTrend";
  static constexpr auto value = std::make_tuple(Keep("name", &payloadTrend::Name), Keep("items", &payloadTrend::Items));
};

// With empty false, an unfilled report is written {"counts":null,"rates":null}; with empty true,
// that key comes first.
template <>
struct Members<payloadReport> {
  using R = payloadReport;
  static constexpr std::string_view name = "payloadReport";
  static constexpr auto value =
      std::make_tuple(Omit("empty", &R::Empty), Keep("counts", &R::Counts), Keep("rates", &R::Rates));
};

template <>
struct Members<payloadAudience> {
  using A = payloadAudience;
  static constexpr std::string_view name = "payloadAudience";
  static constexpr auto value = std::make_tuple(Omit("empty", &A::Empty), Keep("gender", &A::Gender),
                                                Keep("age", &A::Age), Keep("province", &A::Province));
};

template <>
struct Members<payloadSummary> {
  using S = payloadSummary;
  static constexpr std::string_view name = "payloadSummary";
  static constexpr auto value =
      std::make_tuple(Keep("title", &S::Title), Keep("value", &S::Value), Keep("diff", &S::Diff));
};

template <>
struct Members<payloadRatio> {
  static constexpr std::string_view name = "payloadRatio";
  static constexpr auto value = std::make_tuple(Keep("name", &payloadRatio::Name), Keep("ratio", &payloadRatio::Ratio));
};

template <>
struct Members<payloadComparePanel> {
  using P = payloadComparePanel;
  static constexpr std::string_view name = "payloadComparePanel";
  static constexpr auto value = std::make_tuple(Keep("title", &P::Title), Keep("mine", &P::Mine),
                                                Keep("avgItems", &P::AvgItems), Keep("maxItems", &P::MaxItems),
                                                Keep("vsAvg", &P::VsAvg));
};

template <>
struct Members<payloadCompare> {
  using C = payloadCompare;
  static constexpr std::string_view name = "payloadCompare";
  static constexpr auto value = std::make_tuple(
      Omit("empty", &C::Empty), Keep("summary", &C::Summary), Keep("comparisons", &C::Comparisons),
      Keep("dailyTrends", &C::DailyTrends), Keep("accTrends", &C::AccTrends), Keep("avgs", &C::Avgs));
};

// A detail with only a video gets index, audience and compare as null and playFetched as false,
// while aweme and empty are missing altogether. Swapping Keep and Omit here changes the stored
// text for existing readers.
template <>
struct Members<payloadDetail> {
  using D = payloadDetail;
  static constexpr std::string_view name = "payloadDetail";
  static constexpr auto value = std::make_tuple(
      Keep("video", &D::Video), Keep("index", &D::Index), Keep("audience", &D::Audience), Omit("aweme", &D::Aweme),
      Keep("compare", &D::Compare), Keep("playFetched", &D::PlayFetched), Omit("empty", &D::Empty));
};

// Holds once the table for T exists. Ask it only after the specialization, since a template's
// answer must not change between uses.
template <typename T>
concept Record = requires { Members<T>::value; };

template <typename T>
struct IsPayloadList : std::false_type {};
template <typename T>
struct IsPayloadList<std::optional<std::vector<T>>> : std::true_type {};

// ---- reading

struct PayloadPolicy {
  // where names the place and want the expected type: a list found under a video's stats is
  // reported as going into payloadVideo.stats of type payloadStats.
  static kit::Error Mismatch(const kit::JSON& j, std::string_view where, std::string_view want) {
    return kit::Errorf("cannot unmarshal {} into {} of type {}", kit::JSONTypeName(j), where, want);
  }
  // List elements and map entries keep the path of their container, so a bad third image is
  // reported at payloadVideo.images, with no index.
  static std::string_view Element(std::string_view where, size_t) { return where; }
  static std::string_view Entry(std::string_view where, std::string_view) { return where; }
  static constexpr std::string_view kListName = "list";
  static constexpr bool kIntegralFloats = false;
  static constexpr bool kObjectsOnly = false;
  template <typename T>
  static kit::Status Decode(const kit::JSON& j, T& out, std::string_view where);
};

// Walks the table and looks each key up in the object, so unknown keys are never touched and an
// absent key leaves its member at the value it had. Anything but an object is refused here.
template <typename T>
kit::Status PayloadPolicy::Decode(const kit::JSON& j, T& out, std::string_view where) {
  static_assert(Record<T>);
  if (!j.is_object()) return kit::Fail(Mismatch(j, where, Members<T>::name));
  kit::Status st;
  std::apply(
      [&](const auto&... m) {
        auto one = [&](const auto& member) {
          // The fold below still visits the remaining members after a failure, and this line makes
          // those visits do nothing, so the first error is the one returned. Members read before
          // it stay changed, which leaves out half filled on failure.
          if (!st) return;
          const kit::JSON* v = kit::FindKey(j, member.key);
          if (v == nullptr) return;
          // The path starts anew at each record: a bad play count deep inside a detail is reported
          // as payloadStats.play.
          std::string at = fmt::format("{}.{}", Members<T>::name, member.key);
          // The member's type selects the reader, and a nested record comes back to Decode with
          // its own table.
          st = kit::DecodeJSON<PayloadPolicy>(*v, out.*(member.ptr), at);
        };
        (one(m), ...);
      },
      Members<T>::value);
  return st;
}

// Parses text and reads it into out (null leaves out as it is).
template <typename T>
kit::Status DecodeText(std::string_view text, T& out, std::string_view where) {
  // Text that does not parse fails here, before out is touched.
  auto j = kit::ParseJSON(text);
  if (!j) return kit::Fail(j.error());
  return kit::DecodeJSON<PayloadPolicy>(*j, out, where);
}

// Spaces around the word are allowed, so " null " counts, but the match is exact in case and
// "NULL" does not.
bool IsBlankOrNull(std::string_view text) {
  std::string_view t = kit::TrimSpace(text);
  return t.empty() || t == "null";
}

// ---- writing

template <typename T>
bool IsEmptyValue(const T& v) {
  // Only false and an absent optional are empty. An empty string, 0 and an optional that holds an
  // empty list are values and get written.
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kit::jsondecode::IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;
  }
}

template <typename T>
kit::OrderedJSON Enc(const T& v) {
  // The types are matched exactly. A member of another number type, such as int, would reach the
  // last branch and stop the build at its static_assert, so a new scalar type has to be added
  // here.
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                std::is_same_v<T, double>) {
    return v;
  } else if constexpr (kit::jsondecode::IsOptional<T>::value) {
    // PayloadList is an optional around a vector, so this branch takes it first: nullopt becomes
    // null, and a present list goes on to the list branch, where an empty one becomes [].
    if (!v) return nullptr;
    return Enc(*v);
  } else if constexpr (kit::jsondecode::List<T>) {
    // Starting from an explicit array keeps an empty list as []; a default value would stay null
    // when nothing is pushed.
    kit::OrderedJSON arr = kit::OrderedJSON::array();
    for (const auto& e : v) arr.push_back(Enc(e));
    return arr;
  } else {
    static_assert(Record<T>);
    kit::OrderedJSON obj = kit::OrderedJSON::object();
    std::apply(
        [&](const auto&... m) {
          auto one = [&](const auto& member) {
            const auto& value = v.*(member.ptr);
            if (member.out == Out::kOmitEmpty && IsEmptyValue(value)) return;
            // OrderedJSON keeps the order of insertion, so the table order becomes the key order.
            obj[std::string(member.key)] = Enc(value);
          };
          (one(m), ...);
        },
        Members<T>::value);
    return obj;
  }
}

// The same as Dump(Enc(v)), written straight into out.
struct WritePolicy {
  template <typename T>
  static void Write(std::string& out, const T& v) {
    static_assert(Record<T>);
    // The callback answers true for members to skip. It repeats the condition in Enc and has to
    // stay the same as it, or the two routes write different keys.
    kit::jsonencode::WriteMembers<WritePolicy>(out, v, Members<T>::value, [](const auto& member, const auto& value) {
      return member.out == Out::kOmitEmpty && IsEmptyValue(value);
    });
  }
};

// Appends to out and does not clear it; the details writer below relies on this to put records
// between its own punctuation.
template <typename T>
void Write(std::string& out, const T& v) {
  kit::jsonencode::Write<WritePolicy>(out, v);
}

// For maps, which Enc has no branch of its own for. An empty map gives {}, and a value that is an
// absent list gives null under its key.
template <typename M>
kit::OrderedJSON EncMap(const M& m) {
  // std::map iterates in ascending byte order of its keys.
  kit::OrderedJSON obj = kit::OrderedJSON::object();
  for (const auto& [k, v] : m) obj[k] = Enc(v);
  return obj;
}

}  // namespace

// Blank text gets no special treatment here and goes to the parser as it is. JSON null succeeds
// and leaves out untouched, so pass a fresh record unless old values should survive.
kit::Status decodePayloadAuthor(std::string_view text, payloadAuthor& out) {
  return DecodeText(text, out, "payloadAuthor");
}
kit::Status decodePayloadCore(std::string_view text, payloadCore& out) { return DecodeText(text, out, "payloadCore"); }
kit::Status decodePayloadTrend(std::string_view text, payloadTrendCompare& out) {
  return DecodeText(text, out, "payloadTrendCompare");
}
// payloadFans is a map without a table, so the path used in errors is given by hand as "fans".
kit::Status decodePayloadFans(std::string_view text, payloadFans& out) { return DecodeText(text, out, "fans"); }
kit::Status decodePayloadSimilar(std::string_view text, payloadSimilarList& out) {
  return DecodeText(text, out, "payloadSimilarList");
}
kit::Status decodePayloadStrings(std::string_view text, std::vector<std::string>& out) {
  return DecodeText(text, out, "[]string");
}

kit::Result<std::vector<payloadVideo>> decodePayloadVideos(std::string_view text) {
  std::vector<payloadVideo> out;
  // Only blank text needs this exit. null passes through DecodeText, leaves the vector empty and
  // so also gives no videos.
  if (kit::TrimSpace(text).empty()) return out;
  if (auto st = DecodeText(text, out, "[]payloadVideo"); !st) return kit::Fail(st.error());
  for (auto& v : out) {
    // A missing images key and an explicit null both arrive as nullopt. Filling them here means
    // that such a video is written back with "images":[] and not null.
    if (!v.Images) v.Images.emplace();
  }
  return out;
}

kit::Result<std::map<std::string, payloadDetail>> decodePayloadDetails(std::string_view text) {
  std::map<std::string, payloadDetail> out;
  // The check must come before parsing, because blank text is not JSON. Videos inside details are
  // not given an empty image list as in decodePayloadVideos, so an absent one stays null when
  // written again.
  if (IsBlankOrNull(text)) return out;
  if (auto st = DecodeText(text, out, "map[string]payloadDetail"); !st) return kit::Fail(st.error());
  return out;
}

kit::OrderedJSON encodePayload(const payloadShare& v) { return Enc(v); }
kit::OrderedJSON encodePayload(const payloadAuthor& v) { return Enc(v); }
kit::OrderedJSON encodePayload(const payloadCore& v) { return Enc(v); }
kit::OrderedJSON encodePayload(const payloadTrendCompare& v) { return Enc(v); }
kit::OrderedJSON encodePayload(const payloadSimilarList& v) { return Enc(v); }
kit::OrderedJSON encodePayload(const payloadVideo& v) { return Enc(v); }
kit::OrderedJSON encodePayload(const payloadDetail& v) { return Enc(v); }
kit::OrderedJSON encodePayload(const payloadFans& v) { return EncMap(v); }
kit::OrderedJSON encodePayload(const std::map<std::string, payloadDetail>& v) { return EncMap(v); }

std::string encodePayloadStrings(const PayloadList<std::string>& v) {
  // Differs from Enc, which gives null for an absent list; here the result is a JSON array whether
  // or not the list was filled.
  if (!v) return "[]";
  std::string out;
  Write(out, *v);
  return out;
}

// An empty vector gives [].
std::string encodePayloadText(const std::vector<payloadVideo>& videos) {
  std::string out;
  Write(out, videos);
  return out;
}

// Writes the outer object by hand, record by record. It matches the dump of EncMap because both
// walk the std::map in its key order and use no spaces: entries a and b give
// {"a":{...},"b":{...}}, and an empty map gives {}.
std::string encodePayloadText(const std::map<std::string, payloadDetail>& details) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, d] : details) {
    if (!first) out += ',';
    first = false;
    // Keys are free text and need escaping; a quote copied in raw would end the key early.
    kit::AppendJSONString(out, k);
    out += ':';
    Write(out, d);
  }
  out += '}';
  return out;
}

// Sums up a stored part in one word: "" when nothing is stored, "empty" when the object carries a
// true empty flag, and "ready" for everything else. So {"empty":true} gives "empty", while
// {"empty":false}, {"empty":"true"} and [] all give "ready".
std::string payloadStatus(std::string_view json) {
  if (IsBlankOrNull(json)) return "";
  auto j = kit::ParseJSON(json);
  // Text that does not parse also counts as ready. This function reports no errors; the decode
  // functions above do.
  if (!j || !j->is_object()) return "ready";
  const kit::JSON* e = kit::FindKey(*j, "empty");
  // The order of the tests matters: the key must exist before its type is asked, and the type must
  // be boolean before get<bool> reads it, since get throws on another type.
  if (e == nullptr || !e->is_boolean() || !e->get<bool>()) return "ready";
  return "empty";
}

}  // namespace app::store
