// The Douyin service: the one object behind every Douyin feature. It owns
// the download queue with its scheduler and workers, the downloads folder and
// its settings, download history and opened files, the playback relay, the
// pass-through to the account service's Douyin data gateway with the
// hot-list cache, the live lists, saved analyses with their media cache, the
// analysis queries of agents and copy extraction.
//
// Thread safety: every method may be called from any thread at once. mu_
// guards only the cached downloads folder and the maps of running downloads
// and of their progress; it is never held while storage, the disk or the
// network is used. The repositories, the gateway and the media client are
// shared by all tasks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/douyin_account.h"
#include "app/store/douyin_analysis.h"
#include "app/store/douyin_downloads.h"
#include "app/transcript/service.h"
#include "internal/httpclient/media.h"
#include "internal/shopapi/gateway.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/executor.h"
#include "kit/json_fwd.h"
#include "kit/thread_annotations.h"
#include "kit/timefmt.h"

namespace app::douyin {

using store::DouyinAnalysis;
using store::DouyinAnalysisRepository;
using store::DouyinCopy;
using store::DouyinDownload;
using store::DouyinDownloadHistory;
using store::DouyinDownloadRepository;
using store::DouyinHotCacheRepository;

// The input of an analysis save, defined with the payload (payload.h).
struct DouyinAnalysisInput;
// Counts a running download's bytes for the queue (detail.h).
class ProgressMeter;

// URL query parameters: key to its values in order.
using Query = std::map<std::string, std::vector<std::string>>;

// One answer of the account service's data gateway: the reply body and
// status, or an error (with the status when the service sent one).
using GatewayReply = internal::shopapi::Reply;

// The account service's Douyin data gateway.
class NodeGateway {
 public:
  virtual ~NodeGateway() = default;
  // One Douyin data action.
  virtual GatewayReply Douyin(const kit::Context& ctx, std::string_view method, std::string_view action,
                              const Query& query, std::string_view body) = 0;
  // The gateway's own Douyin hot list.
  virtual GatewayReply DouyinHot(const kit::Context& ctx) = 0;
};

// The root of the workspace chosen in the file library ("" when none).
using WorkspaceRootFunc = std::function<kit::Result<std::string>(const kit::Context&)>;
// Shows an absolute path on the desktop: a folder opened, a file selected.
using OpenPathFunc = std::function<kit::Status(const std::string&)>;

// The download settings as reported: the effective and the default folder
// are absolute and exist.
struct DownloadSettings {
  int64_t Concurrency = 0;
  std::string Dir;
  std::string DefaultDir;
  kit::Time UpdatedAt;
};

// Where downloads are written: root as it is named (the downloads setting,
// the workspace root, or the folder in the data folder), and sub below it
// ("" or "downloads"), which is never followed through a link, nor is
// anything written below it.
struct DownloadDir {
  std::string root;
  std::string sub;
  // A folder the user chose: what lands there gets the usual modes within
  // the user's umask; in the data folder it stays private.
  bool users = false;
  std::string path() const;
  mode_t fileMode() const;
  mode_t folderMode() const;
  // rel below sub, relative to root.
  std::string below(std::string_view rel) const;
};

// A file to serve: its absolute path and content type.
struct ServedFile {
  std::string Path;
  std::string ContentType;
};

// The parts of a work's video information that the downloads use.
struct VideoLinks {
  std::string AwemeID;
  std::string PlayURL;
  std::string Cover;
  std::vector<std::string> Images;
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

class Service : public port::DouyinAccount, public transcript::AudioSource {
 public:
  // Checks in argument order: the three repositories, a non-blank fallback
  // folder, the open-path function. gateway and workspace_root may be null.
  static kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<DouyinDownloadRepository> repo,
                                                   std::shared_ptr<DouyinAnalysisRepository> analyses,
                                                   std::shared_ptr<DouyinHotCacheRepository> hot_cache,
                                                   std::shared_ptr<NodeGateway> gateway, OpenPathFunc open_path,
                                                   std::string fallback_dir, WorkspaceRootFunc workspace_root,
                                                   internal::httpclient::MediaOptions media = {});

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // --- Downloads folder and settings -------------------------------------

  // The effective folder as last resolved; "" before the first resolution.
  std::string Dir() const;
  kit::Result<DownloadSettings> Settings(const kit::Context& ctx);
  kit::Result<DownloadSettings> SaveSettings(const kit::Context& ctx, int64_t concurrency, std::string_view dir);

  // --- Download queue ------------------------------------------------------

  kit::Result<std::vector<DouyinDownload>> List(const kit::Context& ctx);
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

  // ===== Gateway, live lists, analyses, media cache, agent queries, copies =
  // Defined in their own files beside this one (gateway.cpp, live.cpp,
  // analysis.cpp, media.cpp, queries.cpp, copies.cpp).

  // Gateway pass-through with the hot-list cache.
  GatewayReply Call(const kit::Context& ctx, std::string_view method, std::string_view action, const Query& query,
                    std::string_view body);
  GatewayReply Hot(const kit::Context& ctx);

  // Hot lists, user search and video comments. Records come in the payload
  // layouts of payload.h (creators of kSimilar's list, hot items).
  kit::Result<std::vector<kit::OrderedJSON>> SearchUsers(const kit::Context& ctx, std::string_view name);
  kit::Result<std::vector<kit::JSON>> LookupUsers(const kit::Context& ctx, std::string_view name) override;
  kit::Result<std::pair<std::vector<kit::OrderedJSON>, std::vector<kit::OrderedJSON>>> HotSearchBoard(
      const kit::Context& ctx, bool refresh);
  kit::Result<std::vector<kit::OrderedJSON>> HotItemList(const kit::Context& ctx, std::string_view action,
                                                         bool refresh);
  kit::Result<kit::JSON> HotSearch(const kit::Context& ctx, bool refresh) override;
  kit::Result<kit::JSON> HotTopics(const kit::Context& ctx, bool refresh) override;
  kit::Result<kit::JSON> HotCreatorVideos(const kit::Context& ctx, bool refresh) override;
  kit::Result<kit::JSON> VideoComments(const kit::Context& ctx, std::string_view aweme_id, std::string_view cursor,
                                       int64_t count) override;

  // Saved analyses.
  kit::Result<DouyinAnalysis> SaveAnalysis(const kit::Context& ctx, const DouyinAnalysisInput& in);
  kit::Result<std::vector<DouyinAnalysis>> ListAnalyses(const kit::Context& ctx);
  kit::Result<DouyinAnalysis> GetAnalysis(const kit::Context& ctx, std::string_view id_or_sec_uid);
  kit::Status DeleteAnalysis(const kit::Context& ctx, std::string_view id);

  // The analysis media cache.
  std::string mediaRoot() const;
  // A relative media path to the file under the media root (links resolved).
  kit::Result<ServedFile> OpenMedia(std::string_view rel);

  // Analysis queries of agents.
  kit::Result<kit::JSON> AccountProfile(const kit::Context& ctx, std::string_view sec_uid) override;
  kit::Result<kit::JSON> AccountOps30d(const kit::Context& ctx, std::string_view sec_uid) override;
  kit::Result<kit::JSON> AccountCore(const kit::Context& ctx, std::string_view sec_uid) override;
  kit::Result<kit::JSON> AccountWorks(const kit::Context& ctx, std::string_view sec_uid, int64_t offset,
                                      int64_t limit) override;
  kit::Result<kit::JSON> AccountWork(const kit::Context& ctx, std::string_view sec_uid,
                                     std::string_view aweme_id) override;
  kit::Result<kit::JSON> SimilarAccounts(const kit::Context& ctx, std::string_view sec_uid) override;
  kit::Result<std::vector<kit::JSON>> FansChart(const kit::Context& ctx, std::string_view sec_uid,
                                                std::string_view chart) override;
  kit::Result<kit::JSON> WorkAudience(const kit::Context& ctx, std::string_view sec_uid,
                                      std::string_view aweme_id) override;
  kit::Result<kit::JSON> WorkIndex(const kit::Context& ctx, std::string_view sec_uid,
                                   std::string_view aweme_id) override;
  kit::Result<kit::JSON> WorkCompare(const kit::Context& ctx, std::string_view sec_uid,
                                     std::string_view aweme_id) override;
  kit::Result<kit::JSON> WorkInfo(const kit::Context& ctx, std::string_view sec_uid,
                                  std::string_view aweme_id) override;

  // Copy extraction. ResolveAudioPlayURL is also the transcript service's
  // audio source.
  kit::Result<std::string> MusicPlayURL(const kit::Context& ctx, std::string_view aweme_id);
  kit::Result<std::string> ResolveAudioPlayURL(const kit::Context& ctx, std::string_view aweme_id,
                                               std::string_view known_url) override;
  kit::Result<DouyinCopy> SaveExtractedCopy(const kit::Context& ctx, std::string_view aweme_id,
                                            std::string_view title, std::string_view text);
  kit::Result<std::vector<DouyinCopy>> ListCopies(const kit::Context& ctx);
  kit::Result<std::pair<std::string, DouyinCopy>> ReadCopy(const kit::Context& ctx, std::string_view aweme_id);
  kit::Status OpenCopyFolder(const kit::Context& ctx, std::string_view aweme_id);

 private:
  GatewayReply callWithHotCache(const kit::Context& ctx, std::string_view method, std::string_view action,
                                const Query& query, std::string_view body);
  kit::Result<std::string> callHotAction(const kit::Context& ctx, std::string_view action, bool refresh);
  kit::Result<std::shared_ptr<DouyinAnalysisRepository>> requireAnalyses() const;
  // The avatar and the covers, up to four fetched at once; the files and
  // the rewritten addresses are those of fetching them one by one.
  kit::Status cacheAnalysisMedia(const kit::Context& ctx, kit::OrderedJSON& author,
                                 std::vector<kit::OrderedJSON>& videos);
  kit::Status probePlayURL(const kit::Context& ctx, std::string_view url);

  // ===== End of the gateway, analysis and copy block =======================

 public:
  // --- Used by the other Douyin operations -------------------------------

  // Resolves the effective downloads folder, creating it, and caches it.
  kit::Result<DownloadDir> refreshFolder(const kit::Context& ctx);
  // The same folder's path.
  kit::Result<std::string> refreshDir(const kit::Context& ctx);
  // Shows an absolute form of path through the open-path function.
  kit::Status openAbs(const std::string& path);
  // Wakes the scheduler without blocking.
  void bump();

 private:
  Service() = default;

  kit::Result<DownloadDir> defaultDir(const kit::Context& ctx);
  kit::Result<std::string> prepareDefault(const kit::Context& ctx);

  // What one fetch wrote: the final path (a post's folder), the bytes
  // written and the declared length (-1 when none was declared).
  struct Fetched {
    std::string path;
    int64_t written = 0;
    int64_t total = -1;
  };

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

  // Video information of a work through the gateway.
  kit::Result<VideoLinks> resolveVideoInfo(const kit::Context& ctx, std::string_view aweme_id);
  kit::Result<std::string> resolvePlayURL(const kit::Context& ctx, std::string_view aweme_id);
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

  // The parts, in the order of their roles.
  std::shared_ptr<DouyinDownloadRepository> repo_;
  std::shared_ptr<DouyinAnalysisRepository> analyses_;
  std::shared_ptr<DouyinHotCacheRepository> hot_cache_;
  std::shared_ptr<NodeGateway> gateway_;  // may be null
  std::string fallback_dir_;              // absolute; its parent holds douyin-media
  WorkspaceRootFunc workspace_root_;      // may be empty
  OpenPathFunc open_path_;
  std::shared_ptr<const internal::httpclient::MediaClient> http_;

  mutable std::mutex mu_;  // guards dir_, running_ and progress_
  std::string dir_ GUARDED_BY(mu_);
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
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_ GUARDED_BY(wake_mu_) = false;

  // The download workers; Run waits for every one before it returns.
  kit::Executor workers_;
};

// --- File names and paths (pure) -------------------------------------------

// Drops control characters and "*/:<>?\|, trims blanks, then dots.
std::string safeFilePart(std::string_view text);
// Title (first 40 code points) and work id joined by "_"; "video" when both
// are unusable.
std::string downloadStem(std::string_view title, std::string_view aweme_id);
// The extension of a media file by content type, else by URL path; ".mp4".
std::string fileExt(std::string_view url, std::string_view content_type);
std::string fileName(std::string_view title, std::string_view aweme_id, std::string_view url,
                     std::string_view content_type);
// A picture's extension by content type, else by URL path; ".jpg".
std::string imageFileExt(std::string_view url, std::string_view content_type);
// downloadStem, with "aweme" for "video".
std::string imagePostStem(std::string_view title, std::string_view aweme_id);
// Removes a download's file, or an image post's own files and then its
// folder when that is left empty; a missing file is no error.
kit::Status removeDownloadPath(const std::string& path);
// Every name that the ".part" file of a video or music download of title and
// work id may have: one for each extension fileExt can give.
std::vector<std::string> downloadPartNames(std::string_view title, std::string_view aweme_id);
// Whether name is the ".part" file of an image post's picture.
bool isPostPicturePart(std::string_view name);
// The path itself when it is a folder, else its parent.
std::string folderPath(const std::string& path);
// The MIME type of a downloaded file by extension.
std::string downloadFileMIME(std::string_view path);
// The picture list of a queue entry.
std::vector<std::string> trimImages(const std::vector<std::string>& images);
kit::Result<std::string> encodeDownloadImages(const std::vector<std::string>& images);
kit::Result<std::vector<std::string>> decodeDownloadImages(std::string_view text);
// The video information of a work from a video_info reply.
kit::Result<VideoLinks> decodeVideoLinks(std::string_view raw);

// Decodes a video_info reply into its work (payload.h).
kit::Result<kit::OrderedJSON> DecodeVideoInfo(std::string_view raw);

}  // namespace app::douyin
