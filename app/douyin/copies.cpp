// Copy extraction: the probe of a known audio address, the fallback to the
// work's music, and the copy's file and record.
#include "app/douyin/copies.h"

#include <cerrno>
#include <cstring>

#include "app/douyin/detail.h"
#include "app/douyin/folder.h"
#include "app/douyin/gateway.h"
#include "app/douyin/names.h"
#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::douyin {

namespace {

// An error that ended the probe: the answer's status, once its head came.
const kit::Error kProbeDone("probe done");

}  // namespace

Copies::Copies(std::shared_ptr<store::DouyinDownloadRepository> repo, std::shared_ptr<DownloadFolder> folder,
               std::shared_ptr<Gateway> gateway, std::shared_ptr<const internal::httpclient::MediaClient> http,
               std::shared_ptr<const kit::WallClock> clock)
    : repo_(std::move(repo)),
      folder_(std::move(folder)),
      gateway_(std::move(gateway)),
      http_(std::move(http)),
      clock_(std::move(clock)) {}

// Starts a GET and stops it on purpose as soon as the head arrives: on_head notes the status and
// fails with kProbeDone, which is then told apart from real transport errors. Success means a
// status from the head below 300.
kit::Status Copies::probePlayURL(const kit::Context& ctx, std::string_view url) {
  int status = 0;
  internal::httpclient::StreamHandler h;
  // The body is never read: the head tells whether the address answers.
  h.on_head = [&](const internal::httpclient::ResponseHead& head) -> kit::Status {
    status = head.status;
    return kit::Fail(kProbeDone);
  };
  h.on_body = [](std::string_view) -> kit::Status { return {}; };
  kit::Status st = http_->Get(ctx, url, "", h);
  // kProbeDone is the expected end and passes on to the status test; another error means the
  // request itself failed.
  if (!st && !kit::Is(st.error(), kProbeDone)) return kit::Fail(kit::Wrap(st.error(), "download audio"));
  // A status of 0 means no head was seen, so a request that ended without one counts as a failure.
  // A 404 gives "download audio status 404".
  if (status >= 300 || status == 0) return kit::Failf("download audio status {}", status);
  return {};
}

// Prefers the known address if it still answers and asks the gateway for the work's music
// otherwise. An address that checkMediaURL refuses ends the call with that error, with no
// fallback; one that merely fails the probe does fall back.
kit::Result<std::string> Copies::ResolveAudioPlayURL(const kit::Context& ctx, std::string_view aweme_id,
                                                     std::string_view known_url) {
  std::string url(kit::TrimSpace(known_url));
  if (auto st = checkMediaURL("audio_url", url); !st) return kit::Fail(st.error());
  if (url.empty()) return gateway_->MusicPlayURL(ctx, aweme_id);
  auto probe = probePlayURL(ctx, url);
  if (probe) return url;
  kit::Log("douyin extract-copy stored audio url: {}", probe.error());
  auto fallback = gateway_->MusicPlayURL(ctx, aweme_id);
  if (fallback) return fallback;
  kit::Log("douyin extract-copy video_info: {}", fallback.error());
  // With both ways failed, the message joins the two causes, as in "download audio status 403;
  // video_info: ...", and the probe's error is attached as well.
  return kit::Fail(kit::Error(fmt::format("{}; video_info: {}", probe.error().message(), fallback.error().message()),
                              {probe.error()}));
}

// Writes the file first and the record second, so a failed write leaves no new record pointing at
// a missing file. If the record fails instead, the file stays on disk.
kit::Result<DouyinCopy> Copies::SaveExtractedCopy(const kit::Context& ctx, std::string_view aweme_id,
                                                  std::string_view title, std::string_view text) {
  std::string id(kit::TrimSpace(aweme_id));
  if (id.empty()) return kit::Fail(kit::Error::Invalid("aweme_id is required"));
  // Asked for on each save rather than kept from an earlier one, so the folder and file mode are
  // those that hold now.
  auto dir = folder_->Refresh(ctx);
  if (!dir) return kit::Fail(dir.error());
  const std::string name = downloadStem(title, id) + ".txt";
  std::string path = kit::JoinPath(dir->path(), name);
  internal::platform::WriteOptions opts;
  opts.mode = dir->fileMode();
  // The write goes through the folder's root and a path below it; the joined path serves the
  // record and the messages.
  if (auto st = internal::platform::WriteFileBeneath(dir->root, dir->below(name), text, opts); !st) {
    kit::Log("write douyin copy {}: {}", path, st.error());
    return kit::Fail(kit::Wrap(st.error(), "write douyin copy {}", path));
  }
  kit::Time now = clock_->Now().UTC();
  // Both times start as now, which is right for a first save; a repeated one takes over the stored
  // creation time below, so only the update time moves.
  DouyinCopy c{id, std::string(kit::TrimSpace(title)), path, std::string(text), now, now};
  auto existing = repo_->GetCopy(ctx, id);
  if (existing) {
    c.CreatedAt = existing->CreatedAt;
  } else if (!kit::Is(existing.error(), store::ErrDouyinCopyNotFound)) {
    // Only "not found" counts as a first save. Going on after another error would overwrite an
    // existing record's creation time with now.
    return kit::Fail(existing.error());
  }
  if (auto st = repo_->UpsertCopy(ctx, c); !st) return kit::Fail(st.error());
  return c;
}

kit::Result<std::vector<DouyinCopy>> Copies::ListCopies(const kit::Context& ctx) { return repo_->ListCopies(ctx); }

// Gives the text together with its record. The text kept in the record wins, so later edits to the
// file do not show; the file is read only when the record's text is empty.
kit::Result<std::pair<std::string, DouyinCopy>> Copies::ReadCopy(const kit::Context& ctx, std::string_view aweme_id) {
  auto c = repo_->GetCopy(ctx, kit::TrimSpace(aweme_id));
  if (!c) return kit::Fail(c.error());
  if (!c->Text.empty()) return std::pair{c->Text, *c};
  // Only a regular file is read: a link or FIFO put in its place is not.
  auto text = internal::platform::ReadFile(c->FilePath);
  if (!text) {
    // A missing file is reported in the system's own wording for ENOENT; other errors keep the
    // message they came with.
    std::string cause =
        text.error().Is(internal::platform::ErrNotExist) ? std::strerror(ENOENT) : text.error().message();
    kit::Log("read douyin copy {}: {}", c->FilePath, cause);
    return kit::Fail(kit::Errorf("read douyin copy {}: {}", c->FilePath, cause));
  }
  return std::pair{std::move(*text), *c};
}

// Opens the folder derived from the recorded file path, so a copy saved before the downloads
// folder changed still leads to where it was written. An empty path is refused first, as it names
// no folder.
kit::Status Copies::OpenCopyFolder(const kit::Context& ctx, std::string_view aweme_id) {
  auto c = repo_->GetCopy(ctx, kit::TrimSpace(aweme_id));
  if (!c) return kit::Fail(c.error());
  if (c->FilePath.empty()) return kit::Fail("copy file path is empty");
  return folder_->Open(folderPath(c->FilePath));
}

}  // namespace app::douyin
