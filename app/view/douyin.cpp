/*
 * Turns stored Douyin records into what the routes answer, in two ways. Downloads, history,
 * settings and copies become JSON values built field by field. Analyses become finished JSON text:
 * their members are gathered in a sorted map, plain fields encoded and stored parts left as text,
 * and embedObject joins them without parsing.
 */
#include "app/view/douyin.h"

#include <map>
#include <string_view>

#include "kit/text.h"
#include "kit/timefmt.h"

namespace app::view {

namespace {

// The members as stored JSON texts, written as values in key order.
std::string embedObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  for (const auto& [key, raw] : members) {
    // The text starts as "{", so a length above 1 means a member is already written and a comma is
    // due.
    if (out.size() > 1) out += ',';
    kit::AppendJSONString(out, key);
    out += ':';
    std::string_view t = kit::TrimSpace(raw);
    // Stored text is only trimmed, not checked, so it must already be valid JSON. Members a = "
    // [1] " and b = "" give {"a":[1],"b":null}.
    out += t.empty() ? std::string_view("null") : t;
  }
  out += '}';
  return out;
}

std::string jsonText(const kit::JSON& v) { return kit::Dump(v); }

// Plain fields are encoded here because embedObject inserts values verbatim. The author is JSON
// already; encoding it again would turn it into a quoted string.
std::map<std::string, std::string> summaryMembers(const store::DouyinAnalysis& a) {
  return {{"id", jsonText(a.ID)},
          {"share_url", jsonText(a.ShareURL)},
          {"author", a.AuthorJSON},
          {"video_count", jsonText(a.VideoCount)},
          {"created_at", jsonText(kit::FormatStored(a.CreatedAt))},
          {"updated_at", jsonText(kit::FormatStored(a.UpdatedAt))}};
}

}  // namespace

kit::OrderedJSON DouyinDownload(const store::DouyinDownload& d) {
  // Keys keep this order in the output, as in the two views below.
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = d.ID;
  v["aweme_id"] = d.AwemeID;
  v["title"] = d.Title;
  v["play_url"] = d.PlayURL;
  v["cover_url"] = d.CoverURL;
  v["kind"] = d.Kind;
  v["file_path"] = d.FilePath;
  v["status"] = d.Status;
  v["error"] = d.Error;
  v["bytes_total"] = d.BytesTotal;
  v["bytes_written"] = d.BytesWritten;
  v["sort_order"] = d.SortOrder;
  v["created_at"] = kit::FormatStored(d.CreatedAt);
  v["updated_at"] = kit::FormatStored(d.UpdatedAt);
  return v;
}

kit::OrderedJSON DouyinDownloadHistory(const store::DouyinDownloadHistory& h) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = h.ID;
  v["download_id"] = h.DownloadID;
  v["aweme_id"] = h.AwemeID;
  v["title"] = h.Title;
  v["cover_url"] = h.CoverURL;
  v["file_path"] = h.FilePath;
  v["downloaded_at"] = kit::FormatStored(h.DownloadedAt);
  return v;
}

kit::OrderedJSON DouyinDownloadSettings(const douyin::DownloadSettings& s) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["concurrency"] = s.Concurrency;
  v["dir"] = s.Dir;
  v["default_dir"] = s.DefaultDir;
  v["updated_at"] = kit::FormatStored(s.UpdatedAt);
  return v;
}

kit::JSON DouyinCopy(const store::DouyinCopy& c) {
  return kit::JSON{{"aweme_id", c.AwemeID},
                   {"title", c.Title},
                   {"file_path", c.FilePath},
                   {"created_at", kit::FormatStored(c.CreatedAt)},
                   {"updated_at", kit::FormatStored(c.UpdatedAt)}};
}

std::string DouyinAnalysisSummary(const store::DouyinAnalysis& a) { return embedObject(summaryMembers(a)); }

std::string DouyinAnalysis(const store::DouyinAnalysis& a) {
  // Extends the summary, so a member added there appears in both views. The map sorts the
  // additions in: "core" lands between "author" and "created_at".
  auto m = summaryMembers(a);
  m["max_cursor"] = jsonText(a.MaxCursor);
  m["has_more"] = jsonText(a.HasMore);
  m["selected_aweme_id"] = jsonText(a.SelectedAwemeID);
  m["videos"] = a.VideosJSON;
  m["core"] = a.CoreJSON;
  m["fans"] = a.FansJSON;
  m["similar"] = a.SimilarJSON;
  m["trend_compare"] = a.TrendCompareJSON;
  m["details"] = a.DetailsJSON;
  return embedObject(m);
}

}  // namespace app::view
