// Private to app/store: the store-side records through which the analysis
// store reads and writes the JSON parts of a Douyin analysis, and their
// readers and writers. Reading matches keys exactly or else without regard
// to case, ignores unknown keys, keeps fields of absent keys and of null at
// their zero values, and fails the whole part on a value of the wrong type
// (integers refuse 1.5 and 1e3). Writing keeps each record's key order; a
// list never filled (nullopt) is written null, an empty one []. Pure
// functions, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/json_fwd.h"

namespace app::store {

// A list that tells absent (null) from empty ([]).
template <typename T>
using PayloadList = std::optional<std::vector<T>>;

struct payloadShare {
  std::string Name;
  double Value = 0;
};

struct payloadAuthor {
  std::string UID, SecUID, Nickname, UniqueID, Avatar, Cover;
  int64_t Follower = 0, Following = 0, AwemeCount = 0, TotalFavorited = 0, FavoritingCount = 0, MaxFollower = 0;
  std::string Signature, IPLocation;
  int64_t UserAge = 0, Gender = 0;
  std::string City, Province, CustomVerify, EnterpriseVerify;
  PayloadList<std::string> Labels;
  int64_t LiveStatus = 0;
};

struct payloadCoreKPI {
  std::string Name;
  double Week = 0, Month = 0, WeekChange = 0, MonthChange = 0;
};
struct payloadCoreBar {
  std::string Name;
  double Week = 0, Month = 0;
};
struct payloadCore {
  PayloadList<payloadCoreKPI> KPIs;
  PayloadList<payloadCoreBar> Chart;
};

// The 19 numbers of the trend comparison, in key order.
struct payloadTrendCompare {
  double Days = 0;
  double NewFans = 0, NewFansChange = 0, NewLikes = 0, NewLikesChange = 0, NewPosts = 0, NewPostsChange = 0;
  double NewComments = 0, NewCommentsChange = 0, NewShares = 0, NewSharesChange = 0;
  double AvgFans = 0, AvgFansChange = 0, AvgLikes = 0, AvgLikesChange = 0;
  double AvgComments = 0, AvgCommentsChange = 0, AvgShares = 0, AvgSharesChange = 0;
};

struct payloadSimilar {
  std::string UserID, Name, Avatar;
  double Followers = 0, Likes = 0, Works = 0;
  std::string FirstTag, SecondTag, AwemeURL;
  double Rank = 0;
};
struct payloadSimilarList {
  PayloadList<payloadSimilar> List;
};

// Chart name to its shares.
using payloadFans = std::map<std::string, PayloadList<payloadShare>>;

struct payloadStats {
  int64_t Play = 0, Digg = 0, Comment = 0, Share = 0, Collect = 0;
};

struct payloadMusic {
  std::string ID, Title, Author, OwnerHandle;
  int64_t Duration = 0;
  bool Original = false;
  std::string Cover, PlayURL;
  int64_t UserCount = 0, CollectCount = 0;
};

struct payloadVideo {
  std::string AwemeID, Desc, Cover, PlayURL;
  int64_t AwemeType = 0, ImageCount = 0;
  PayloadList<std::string> Images;
  int64_t CreateTime = 0, Duration = 0;
  payloadStats Stats;
  std::optional<payloadMusic> Music;  // left out of the JSON when absent
};

struct payloadAweme {
  int64_t Recommend = 0, Admire = 0, Download = 0, Danmaku = 0, DurationMs = 0, Width = 0, Height = 0;
  std::string Ratio, Region, IP, ShareURL;
  PayloadList<std::string> Hashtags, Tags;
  std::string SeriesName, SeriesDesc, SeriesStatus, Episode, TrendTitle;
  std::optional<payloadMusic> Music;  // written null when absent
};

struct payloadTrend {
  std::string Name;
  PayloadList<payloadShare> Items;
};

struct payloadReport {
  bool Empty = false;  // left out when false
  PayloadList<payloadTrend> Counts, Rates;
};

struct payloadAudience {
  bool Empty = false;  // left out when false
  PayloadList<payloadShare> Gender, Age, Province;
};

struct payloadSummary {
  std::string Title;
  double Value = 0, Diff = 0;
};
struct payloadRatio {
  std::string Name;
  double Ratio = 0;
};
struct payloadComparePanel {
  std::string Title;
  double Mine = 0;
  PayloadList<payloadShare> AvgItems, MaxItems;
  PayloadList<payloadRatio> VsAvg;
};
struct payloadCompare {
  bool Empty = false;  // left out when false
  PayloadList<payloadSummary> Summary;
  PayloadList<payloadComparePanel> Comparisons;
  PayloadList<payloadTrend> DailyTrends, AccTrends;
  PayloadList<payloadShare> Avgs;
};

struct payloadDetail {
  payloadVideo Video;
  std::optional<payloadReport> Index;
  std::optional<payloadAudience> Audience;
  std::optional<payloadAweme> Aweme;  // left out of the JSON when absent
  std::optional<payloadCompare> Compare;
  bool PlayFetched = false;
  bool Empty = false;  // left out when false
};

// Readers of one part's text. The error is the reader's cause alone; the
// store puts its own words in front.
kit::Status decodePayloadAuthor(std::string_view text, payloadAuthor& out);
kit::Status decodePayloadCore(std::string_view text, payloadCore& out);
kit::Status decodePayloadTrend(std::string_view text, payloadTrendCompare& out);
kit::Status decodePayloadFans(std::string_view text, payloadFans& out);
kit::Status decodePayloadSimilar(std::string_view text, payloadSimilarList& out);
// Blank text and null give no videos; a video without images gets [].
kit::Result<std::vector<payloadVideo>> decodePayloadVideos(std::string_view text);
// Blank text and null (after trimming) give no details; otherwise the
// untrimmed text is read.
kit::Result<std::map<std::string, payloadDetail>> decodePayloadDetails(std::string_view text);
// A list of texts, as stored in the *_json columns.
kit::Status decodePayloadStrings(std::string_view text, std::vector<std::string>& out);

// Writers, keys in record order.
kit::OrderedJSON encodePayload(const payloadShare& v);
kit::OrderedJSON encodePayload(const payloadAuthor& v);
kit::OrderedJSON encodePayload(const payloadCore& v);
kit::OrderedJSON encodePayload(const payloadTrendCompare& v);
kit::OrderedJSON encodePayload(const payloadSimilarList& v);
kit::OrderedJSON encodePayload(const payloadVideo& v);
kit::OrderedJSON encodePayload(const payloadDetail& v);
// Keys in ascending byte order.
kit::OrderedJSON encodePayload(const payloadFans& v);
kit::OrderedJSON encodePayload(const std::map<std::string, payloadDetail>& v);
// The videos list and the details object as JSON text, the same text as
// Dump of their encodePayload, written without building a value first.
std::string encodePayloadText(const std::vector<payloadVideo>& videos);
std::string encodePayloadText(const std::map<std::string, payloadDetail>& details);
// A list of texts as JSON text; absent is [].
std::string encodePayloadStrings(const PayloadList<std::string>& v);

}  // namespace app::store
