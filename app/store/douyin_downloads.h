// The Douyin downloader's state in app.db: the queue of downloads, its one
// settings row (seeded with concurrency 2 and the default folder), the
// history of finished downloads, the extracted copies of works and the
// hot-list cache. The stores hold no policy: they never set a status and
// check no bound. Each operation is one statement; any thread may call.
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

extern const kit::Error ErrDouyinDownloadNotFound;         // "douyin download not found"
extern const kit::Error ErrDouyinDownloadHistoryNotFound;  // "douyin download history not found"
extern const kit::Error ErrDouyinCopyNotFound;             // "douyin copy not found"
extern const kit::Error ErrDouyinHotCacheNotFound;         // "douyin hot cache not found"

struct DouyinDownload {
  std::string ID;
  std::string AwemeID;
  std::string Title;
  std::string PlayURL;
  std::string CoverURL;
  std::string Kind;        // "video" or "images"; read back "video" when stored empty
  std::string ImagesJSON;  // read back "[]" when stored empty
  std::string FilePath;
  std::string Status;  // "pending", "running", "done", "failed" or "canceled"
  std::string Error;
  int64_t BytesTotal = 0;
  int64_t BytesWritten = 0;
  int64_t SortOrder = 0;
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

struct DouyinDownloadSettings {
  int64_t Concurrency = 0;
  std::string Dir;  // "" for the default folder
  kit::Time UpdatedAt;
};

struct DouyinDownloadHistory {
  std::string ID;
  std::string DownloadID;
  std::string AwemeID;
  std::string Title;
  std::string CoverURL;
  std::string FilePath;
  kit::Time DownloadedAt;
};

struct DouyinCopy {
  std::string AwemeID;
  std::string Title;
  std::string FilePath;
  std::string Text;
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

struct DouyinHotCache {
  std::string CacheKey;
  std::string ResponseJSON;
  int64_t HTTPStatus = 0;
  kit::Time FetchedAt;
};

class DouyinDownloadRepository {
 public:
  virtual ~DouyinDownloadRepository() = default;

  virtual kit::Status Create(const kit::Context& ctx, const DouyinDownload& d) = 0;
  // Dropped silently when the id or the download id has a row already.
  virtual kit::Status CreateHistory(const kit::Context& ctx, const DouyinDownloadHistory& h) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Status DeleteHistory(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<DouyinDownload> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<DouyinCopy> GetCopy(const kit::Context& ctx, std::string_view aweme_id) = 0;
  virtual kit::Result<DouyinDownloadHistory> GetHistory(const kit::Context& ctx, std::string_view id) = 0;
  // In queue order: sort order, then id.
  virtual kit::Result<std::vector<DouyinDownload>> List(const kit::Context& ctx) = 0;
  // Latest change first.
  virtual kit::Result<std::vector<DouyinCopy>> ListCopies(const kit::Context& ctx) = 0;
  // Latest first, at most limit; a limit of 0 or less gives none.
  virtual kit::Result<std::vector<DouyinDownloadHistory>> ListHistoryRecent(const kit::Context& ctx,
                                                                            int64_t limit) = 0;
  // The "pending" entries in queue order but those whose id is in skip (the
  // ones already being started), at most limit; 0 or less gives none.
  virtual kit::Result<std::vector<DouyinDownload>> NextPending(const kit::Context& ctx, int64_t limit,
                                                               const std::vector<std::string>& skip) = 0;
  // The largest sort order plus 1, or 1 for an empty queue.
  virtual kit::Result<int64_t> NextSortOrder(const kit::Context& ctx) = 0;
  virtual kit::Status SaveSettings(const kit::Context& ctx, const DouyinDownloadSettings& s) = 0;
  virtual kit::Result<DouyinDownloadSettings> Settings(const kit::Context& ctx) = 0;
  // The whole row but its creation time.
  virtual kit::Status Update(const kit::Context& ctx, const DouyinDownload& d) = 0;
  // A stored copy keeps its creation time.
  virtual kit::Status UpsertCopy(const kit::Context& ctx, const DouyinCopy& c) = 0;
};

class DouyinHotCacheRepository {
 public:
  virtual ~DouyinHotCacheRepository() = default;

  virtual kit::Result<DouyinHotCache> Get(const kit::Context& ctx, std::string_view key) = 0;
  // Replaces the whole entry but its key; the time is stored in UTC.
  virtual kit::Status Upsert(const kit::Context& ctx, const DouyinHotCache& c) = 0;
};

std::shared_ptr<DouyinDownloadRepository> NewSQLiteDouyinDownloads(std::shared_ptr<internal::sqlite::Conn> db);
std::shared_ptr<DouyinHotCacheRepository> NewSQLiteDouyinHotCache(std::shared_ptr<internal::sqlite::Conn> db);

}  // namespace app::store
