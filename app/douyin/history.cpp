// Download history, opening saved files and folders, serving finished
// files, and the playback relay. Every path here is one the service stored
// itself, or its downloads folder; requests name entries by id only.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "app/douyin/detail.h"
#include "app/douyin/downloads.h"
#include "app/douyin/folder.h"
#include "app/douyin/gateway.h"
#include "internal/platform/disk.h"
#include "kit/log.h"
#include "kit/text.h"

namespace app::douyin {

namespace {

// Shared by queue entries and history rows: what names the kind in messages, while folder_text is
// the whole error for a folder. A missing file gives "stat download file: stat", then the path and
// the system's reason. The content type is derived from the path, not from the file's bytes.
kit::Result<ServedFile> servedFile(std::string_view stored, std::string_view what, std::string_view folder_text) {
  std::string path(kit::TrimSpace(stored));
  if (path.empty()) return kit::Fail(kit::Error::Invalid("download file path is empty"));
  struct stat st{};
  if (internal::platform::Stat(path, st) != 0) {
    std::string cause = fmt::format("stat {}: {}", path, std::strerror(errno));
    kit::Log("stat {} file {}: {}", what, path, cause);
    return kit::Failf("stat {} file: {}", what, cause);
  }
  if (S_ISDIR(st.st_mode)) return kit::Fail(std::string(folder_text));
  return ServedFile{path, downloadFileMIME(path)};
}

}  // namespace

kit::Result<std::vector<DouyinDownloadHistory>> Downloads::ListHistory(const kit::Context& ctx) {
  return repo_->ListHistoryRecent(ctx, kHistoryLimit);
}

kit::Status Downloads::OpenFile(const kit::Context& ctx, std::string_view id) {
  auto d = repo_->Get(ctx, kit::TrimSpace(id));
  if (!d) return kit::Fail(d.error());
  if (d->FilePath.empty()) return kit::Fail(kit::Error::Invalid("download file path is empty"));
  // The path is handed on without a look at the disk, so a file deleted since is left to the
  // open-path function.
  return folder_->Open(d->FilePath);
}

kit::Status Downloads::OpenFolder(const kit::Context& ctx, std::string_view id) {
  auto d = repo_->Get(ctx, kit::TrimSpace(id));
  if (!d) return kit::Fail(d.error());
  if (d->FilePath.empty()) return kit::Fail(kit::Error::Invalid("download file path is empty"));
  return folder_->Open(folderPath(d->FilePath));
}

kit::Status Downloads::OpenDir(const kit::Context& ctx) {
  // Resolves the setting afresh, so a changed downloads folder is created and remembered before it
  // is shown.
  auto dir = folder_->RefreshPath(ctx);
  if (!dir) return kit::Fail(dir.error());
  return folder_->Open(*dir);
}

kit::Result<ServedFile> Downloads::OpenDownloadFile(const kit::Context& ctx, std::string_view id) {
  auto d = repo_->Get(ctx, kit::TrimSpace(id));
  if (!d) return kit::Fail(d.error());
  // Checked before the path, so an unfinished entry reports its status and not an empty or missing
  // file.
  if (d->Status != kStatusDone) return kit::Failf(kit::ErrorKind::kInvalid, "download is not finished: {}", d->Status);
  return servedFile(d->FilePath, "download", "download path is a directory");
}

kit::Status Downloads::OpenHistoryFolder(const kit::Context& ctx, std::string_view id) {
  auto h = repo_->GetHistory(ctx, kit::TrimSpace(id));
  if (!h) return kit::Fail(h.error());
  return folder_->Open(folderPath(h->FilePath));
}

kit::Result<ServedFile> Downloads::OpenHistoryFile(const kit::Context& ctx, std::string_view id) {
  auto h = repo_->GetHistory(ctx, kit::TrimSpace(id));
  if (!h) return kit::Fail(h.error());
  return servedFile(h->FilePath, "history", "history path is a directory");
}

kit::Status Downloads::DeleteHistory(const kit::Context& ctx, std::string_view id, bool delete_file) {
  auto h = repo_->GetHistory(ctx, kit::TrimSpace(id));
  if (!h) return kit::Fail(h.error());
  if (delete_file) {
    // The history row goes last. If removing the file or the queue entry fails, the row is still
    // there and the same request can be repeated.
    if (auto st = removeDownloadPath(h->FilePath); !st) return st;
    if (!h->DownloadID.empty()) {
      auto st = repo_->Delete(ctx, h->DownloadID);
      // The queue entry may have been deleted earlier, so its absence counts as done.
      if (!st && !kit::Is(st.error(), store::ErrDouyinDownloadNotFound)) return st;
    }
  }
  return repo_->DeleteHistory(ctx, h->ID);
}

kit::Status Downloads::OpenPlay(const kit::Context& ctx, std::string_view aweme_id, std::string_view play_url,
                                std::string_view range, const MediaSink& sink) {
  std::string id(kit::TrimSpace(aweme_id));
  std::string given(kit::TrimSpace(play_url));
  if (id.empty() && given.empty()) {
    return kit::Fail(kit::Error::Invalid("aweme_id or play_url is required"));
  }
  if (auto st = checkMediaURL("play_url", given); !st) return kit::Fail(st.error());
  // A given address is tried first and costs no lookup. Without one, the work id is looked up, and
  // a failure there ends the call.
  std::string url = given;
  if (url.empty()) {
    auto looked = gateway_->PlayURL(ctx, id);
    if (!looked) return kit::Fail(looked.error());
    url = std::move(*looked);
  }
  // Only a failure before anything reached the sink may be retried.
  bool relayed = false;
  MediaSink tracked;
  tracked.on_head = [&](const internal::httpclient::ResponseHead& head) -> kit::Status {
    // Set before the caller's on_head runs, so a head that the caller itself refuses also rules
    // out a second attempt. Otherwise the sink could receive two heads, or the start of one body
    // followed by another.
    relayed = true;
    return sink.on_head ? sink.on_head(head) : kit::Status{};
  };
  tracked.on_body = sink.on_body;
  auto first = getRemoteMedia(ctx, url, range, tracked);
  if (first || relayed) return first;
  // A retry needs a given address that may have expired and a work id to look up. If the address
  // came from a lookup just now, another would gain little; ids with the music prefix are not
  // looked up here, and a finished context ends the work.
  if (given.empty() || id.empty() || kit::HasPrefix(id, kMusicPrefix) || ctx.Done()) return first;
  kit::Log("douyin play stored play url: {}", first.error());
  auto fresh = gateway_->PlayURL(ctx, id);
  if (!fresh) {
    kit::Log("douyin play video_info: {}", fresh.error());
    // Both errors are returned, since the lookup's alone would hide why it was needed.
    return kit::Fail(withLookup(first.error(), fresh.error()));
  }
  // The second attempt asks for the same range, and its result is final.
  return getRemoteMedia(ctx, *fresh, range, tracked);
}

}  // namespace app::douyin
