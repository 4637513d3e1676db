// The analysis payload of a saved Douyin account: the readers and writers of
// its seven JSON parts (author, works, core figures, fan portrait, benchmark
// accounts, operations trend, per-work details) and of a work's video_info
// reply. Every part is read against its record layout and written again in
// that layout's key order, so unknown keys are dropped, absent keys get zero
// values, and a value of the wrong type (an integer key holding 1.5, a
// string key holding a number) fails the part. Texts deeper than the JSON
// kit's nesting limit are refused before they are walked.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/json_fwd.h"

namespace app::douyin {

// What a save of an analysis brings: the seven parts as raw JSON (no bytes
// for an absent part, "null" for a JSON null) and the plain fields.
struct DouyinAnalysisInput {
  std::string ShareURL;
  std::string Author;
  std::string Videos;
  std::string MaxCursor;
  bool HasMore = false;
  std::string Core;
  std::string Fans;
  std::string Similar;
  std::string TrendCompare;
  std::string SelectedAwemeID;
  std::string Details;
};

// The record layouts of the payload.
enum class Layout {
  kAuthor,
  kVideo,
  kCore,
  kFans,
  kSimilar,
  kTrend,
  kDetail,
  kVideoInfo,  // {"video": Video, "extra": AwemeExtra or absent}
  kHotItem,
  kHotBoard,     // {"trending": [HotItem], "search": [HotItem]}
  kHotList,      // {"list": [HotItem]}
  kComments,     // {"list": [comment], "cursor", "hasMore", "total"}
  // The views the agent queries read of stored parts: every figure a float.
  kShare,           // {"name", "value"}
  kTrendView,       // the trend part
  kSimilarView,     // {"list": [creator]}
  kWorkDetailView,  // {"audience", "index", "compare"}, each record or null
};

// The empty marker of an optional part.
inline constexpr std::string_view kEmptyMarker = R"({"empty":true})";

// The eighteen charts of a fan portrait, in their order.
extern const std::vector<std::string_view> kFansCharts;

// Reads a decoded value (an object or null) into the layout: the record as
// written, keys in layout order. where names the record in messages.
kit::Result<kit::OrderedJSON> ReadLayout(const kit::JSON& v, Layout layout);
// The same from text; "" counts as invalid JSON.
kit::Result<kit::OrderedJSON> ReadLayoutText(std::string_view text, Layout layout);

// Whether the part decodes as an object whose "empty" is true.
bool isEmptyMarker(std::string_view raw);

// The author part: decoded, "secUid" trimmed and required ("secUid is
// required"), absent "labels" as []. decodeAuthor puts "decode author: "
// in front of a reading failure.
kit::Status normalizeAuthor(kit::OrderedJSON& author);
kit::Result<kit::OrderedJSON> decodeAuthor(std::string_view raw);
// The works: no bytes and null give none; each "awemeId" trimmed and
// required ("awemeId is required"), absent "images" as [], an author
// normalised ("video <id> author: ...").
kit::Result<std::vector<kit::OrderedJSON>> decodeVideos(std::string_view raw);
std::string encodeVideos(const std::vector<kit::OrderedJSON>& videos);
std::string encodeAuthor(const kit::OrderedJSON& author);

// The optional parts: blank and null give "null", the empty marker gives
// exactly {"empty":true}, anything else is read, its lists filled with []
// and written.
kit::Result<std::string> encodeOptionalCore(std::string_view raw);
kit::Result<std::string> encodeOptionalFans(std::string_view raw);
kit::Result<std::string> encodeOptionalSimilar(std::string_view raw);
kit::Result<std::string> encodeOptionalTrend(std::string_view raw);
// The details: blank and null give "{}"; each entry's work id trimmed and
// required, its author normalised and the lists of its present parts filled.
kit::Result<std::string> encodeOptionalDetails(std::string_view raw);

// Gives each detail the cover of its work in works (by the detail's work
// id, else by its key); blank and null details come back unchanged.
kit::Result<std::string> patchDetailCovers(std::string_view details, const std::vector<kit::OrderedJSON>& works);

// The work of a video_info reply: "video" read as a work, its "awemeId"
// required ("video_info missing awemeId"), absent "images" as [].
kit::Result<kit::OrderedJSON> DecodeVideoInfo(std::string_view raw);
// The audio address of a video_info reply: the extra's music first, then
// the work's music.
kit::Result<std::string> MusicPlayURLFromVideoInfo(std::string_view raw);

// A text member of a record read by ReadLayout ("" when absent).
std::string Text(const kit::OrderedJSON& rec, std::string_view key);

}  // namespace app::douyin
