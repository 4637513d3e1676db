// The Douyin downloads: the downloads folder and its settings, the download
// queue with its scheduler and workers, download history, opening saved
// files and folders, serving finished files, and the playback relay. Works
// named by id only are looked up through the Gateway.
//
// Thread safety: every method may be called from any thread at once. mu_
// guards only the maps of running downloads and of their progress; it is
// never held while storage, the disk or the network is used. wake_mu_
// guards only the scheduler's wake signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/douyin/names.h"
#include "app/store/douyin_downloads.h"
#include "internal/httpclient/media.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/executor.h"
#include "kit/listing.h"
#include "kit/mutex.h"
#include "kit/thread_annotations.h"
#include "kit/timefmt.h"

namespace app::douyin {

using store::DouyinDownload;
using store::DouyinDownloadHistory;
using store::DouyinDownloadRepository;

class DownloadFolder;
class Gateway;
struct DownloadDir;
// Counts a running download's bytes for the queue (detail.h).
class ProgressMeter;

// The download settings as reported: the effective and the default folder
// are absolute and exist.
struct DownloadSettings {
  int64_t Concurrency = 0;
  std::string Dir;
  std::string DefaultDir;
  kit::Time UpdatedAt;
};

// Receives a relayed media answer: the head once, then the body in pieces.
// An error of either ends the upstream transfer.
struct MediaSink {
  std::function<kit::Status(const internal::httpclient::ResponseHead&)> on_head;
  std::function<kit::Status(std::string_view)> on_body;
};

// Bounds of the download concurrency.
inline constexpr int64_t kMinConcurrency = 1;
inline constexpr int64_t kMaxConcurrency = 8;
// The newest history rows that ListHistory gives.
inline constexpr int64_t kHistoryLimit = 100;

class Downloads {
 public:
  // Made by New (douyin.h); every part is required.
  Downloads(std::shared_ptr<DouyinDownloadRepository> repo, std::shared_ptr<DownloadFolder> folder,
            std::shared_ptr<Gateway> gateway, std::shared_ptr<const internal::httpclient::MediaClient> http,
            std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // --- Downloads folder and settings -------------------------------------

  // The effective folder as last resolved; "" before the first resolution.
  std::string Dir() const;
  kit::Result<DownloadSettings> Settings(const kit::Context& ctx);
  kit::Result<DownloadSettings> SaveSettings(const kit::Context& ctx, int64_t concurrency, std::string_view dir);

  // --- Download queue ------------------------------------------------------

  // Every queue entry in queue order; a downloads folder that cannot be
  // used is reported beside them.
  kit::Result<kit::Listing<DouyinDownload>> List(const kit::Context& ctx);
  // Refused when the downloads folder cannot be used, before anything is
  // queued.
  kit::Result<DouyinDownload> Enqueue(const kit::Context& ctx, std::string_view aweme_id, std::string_view title,
                                      std::string_view play_url, std::string_view cover_url, std::string_view kind,
                                      const std::vector<std::string>& images);
  kit::Result<DouyinDownload> Retry(const kit::Context& ctx, std::string_view id);
  kit::Result<DouyinDownload> Cancel(const kit::Context& ctx, std::string_view id);
  kit::Status Delete(const kit::Context& ctx, std::string_view id);
  // The start-up repair: downloads that the last process left running are
  // marked failed and the partial files of their transfers removed. Made
  // ahead of Run, so that the first requests already see them repaired;
  // once it has succeeded, Run does not repair again, after a failure it
  // does.
  kit::Status Repair(const kit::Context& ctx);
  // The scheduler: repairs unless Repair did, then blocks until ctx ends,
  // cancels every running download and gives ctx's error.
  kit::Status Run(const kit::Context& ctx);

  // --- History, opened files, playback -----------------------------------

  kit::Result<std::vector<DouyinDownloadHistory>> ListHistory(const kit::Context& ctx);
  kit::Status OpenFile(const kit::Context& ctx, std::string_view id);
  kit::Status OpenFolder(const kit::Context& ctx, std::string_view id);
  kit::Status OpenDir(const kit::Context& ctx);
  kit::Result<ServedFile> OpenDownloadFile(const kit::Context& ctx, std::string_view id);
  kit::Status OpenHistoryFolder(const kit::Context& ctx, std::string_view id);
  kit::Result<ServedFile> OpenHistoryFile(const kit::Context& ctx, std::string_view id);
  kit::Status DeleteHistory(const kit::Context& ctx, std::string_view id, bool delete_file);
  // Relays a work's media into sink: the answer (status below 300) reaches
  // on_head once, then its body. An error before on_head was called means
  // nothing was relayed; the transfer ends when ctx does.
  kit::Status OpenPlay(const kit::Context& ctx, std::string_view aweme_id, std::string_view play_url,
                       std::string_view range, const MediaSink& sink);

 private:
  // What one fetch wrote: the final path (a post's folder), the bytes
  // written and the declared length (-1 when none was declared).
  struct Fetched {
    std::string path;
    int64_t written = 0;
    int64_t total = -1;
  };

  // Wakes the scheduler without blocking.
  void bump();

  // The queue, its scheduler and workers.
  kit::Status fill(const kit::Context& ctx);
  void start(const DouyinDownload& d);
  kit::Status runOne(const kit::Context& ctx, const std::string& id);
  kit::Status finishDownload(const kit::Context& ctx, DouyinDownload& d, const kit::Result<Fetched>& got);
  void recordHistory(const kit::Context& ctx, const DouyinDownload& d);
  kit::Status fail(const kit::Context& ctx, DouyinDownload& d, const kit::Error& err);
  kit::Status markCanceled(DouyinDownload& d);
  kit::Result<Fetched> retryDownloadAfterExpiredURL(const kit::Context& ctx, DouyinDownload& d, bool from_storage,
                                                    const kit::Error& first, ProgressMeter& meter);
  kit::Result<Fetched> downloadFile(const kit::Context& ctx, std::string_view title, std::string_view aweme_id,
                                    std::string_view play_url, ProgressMeter& meter);
  void cancelAll();

  // One media GET with the fixed headers; the answer (status below 300)
  // streams into sink.
  kit::Status getRemoteMedia(const kit::Context& ctx, std::string_view url, std::string_view range,
                             const MediaSink& sink);

  // Image posts.
  kit::Result<Fetched> downloadImagePost(const kit::Context& ctx, const DouyinDownload& d, ProgressMeter& meter);
  kit::Result<std::vector<std::string>> resolveImageURLs(const kit::Context& ctx, const DouyinDownload& d);
  kit::Result<Fetched> writeImagePost(const kit::Context& ctx, const std::vector<std::string>& urls,
                                      const DouyinDownload& d, ProgressMeter& meter);
  kit::Result<Fetched> downloadOneImage(const kit::Context& ctx, const DownloadDir& dir, const std::string& stem,
                                        size_t n, std::string_view url, ProgressMeter& meter);

  const std::shared_ptr<DouyinDownloadRepository> repo_;
  const std::shared_ptr<DownloadFolder> folder_;
  const std::shared_ptr<Gateway> gateway_;
  const std::shared_ptr<const internal::httpclient::MediaClient> http_;
  const std::shared_ptr<const kit::WallClock> clock_;  // stamps the rows

  kit::Mutex mu_;  // guards running_ and progress_
  std::map<std::string, kit::CancelFunc> running_ GUARDED_BY(mu_);
  // The bytes so far of running downloads, as their workers last counted
  // them; List shows them in place of the stored counts.
  struct Progress {
    int64_t written = 0;
    int64_t total = -1;
  };
  std::map<std::string, Progress> progress_ GUARDED_BY(mu_);

  std::atomic<bool> repaired_{false};  // the start-up repair has succeeded

  // The scheduler's wake signal: at most one pending.
  kit::Mutex wake_mu_;
  kit::CondVar wake_cv_;
  bool wake_ GUARDED_BY(wake_mu_) = false;

  // The download workers; Run waits for every one before it returns.
  kit::Executor workers_;
};

}  // namespace app::douyin
