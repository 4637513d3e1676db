// Saved Douyin account analyses in app.db: one header row per analysed
// account (sec_uid unique) and the analysis split over twelve child tables
// keyed by analysis_id. A save replaces every child row in one transaction;
// a read rebuilds the seven JSON parts from the rows. The repository keeps
// no state: any thread may call it, and every call goes to the database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sqlite/conn.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::store {

extern const kit::Error ErrDouyinAnalysisNotFound;  // "douyin analysis not found"

struct DouyinAnalysis {
  std::string ID;
  std::string SecUID;
  std::string ShareURL;
  std::string AuthorJSON;  // always present
  std::string VideosJSON;  // JSON array of videos
  std::string MaxCursor;
  bool HasMore = false;
  // Optional parts: empty or null (not fetched), {"empty":true} (nothing
  // there) or the part itself.
  std::string CoreJSON;
  std::string FansJSON;
  std::string SimilarJSON;
  std::string TrendCompareJSON;
  std::string SelectedAwemeID;
  std::string DetailsJSON;  // JSON object of details by aweme id
  int64_t VideoCount = 0;
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
  // The part statuses ('', "empty", "ready") as read from the header: every
  // read fills them, every save derives them anew from the JSON.
  std::string coreStatus;
  std::string fansStatus;
  std::string similarStatus;
  std::string trendStatus;
};

class DouyinAnalysisRepository {
 public:
  virtual ~DouyinAnalysisRepository() = default;

  // Fails on a taken id or sec_uid, changing nothing.
  virtual kit::Status Create(const kit::Context& ctx, const DouyinAnalysis& a) = 0;
  // The header with every child row, or nothing.
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<DouyinAnalysis> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<DouyinAnalysis> GetBySecUID(const kit::Context& ctx, std::string_view sec_uid) = 0;
  // Headers with their authors, newest change first; the other parts are
  // placeholders.
  virtual kit::Result<std::vector<DouyinAnalysis>> List(const kit::Context& ctx) = 0;
  // Every header column but sec_uid and created_at, and all child rows.
  virtual kit::Status Update(const kit::Context& ctx, const DouyinAnalysis& a) = 0;
};

std::shared_ptr<DouyinAnalysisRepository> NewSQLiteDouyinAnalyses(std::shared_ptr<internal::sqlite::Conn> db);

// The status of one optional part's JSON text: '' for blank or null,
// "empty" for an object whose "empty" is true, "ready" for anything else.
std::string payloadStatus(std::string_view json);

}  // namespace app::store
