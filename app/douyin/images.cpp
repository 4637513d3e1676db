// Image posts: a folder in the downloads folder with the post's text in
// "文案.txt" and its pictures numbered in order.
#include "app/douyin/detail.h"
#include "app/douyin/downloads.h"
#include "app/douyin/folder.h"
#include "app/douyin/gateway.h"
#include "internal/platform/writefile.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::douyin {

// Uses the stored addresses first and asks the gateway only when there are none or when writing
// them failed. With ImagesJSON blank the decoded list is empty, so the one attempt runs on
// looked-up addresses; with stored addresses there may be two attempts, the second on a fresh
// list.
kit::Result<Downloads::Fetched> Downloads::downloadImagePost(const kit::Context& ctx, const DouyinDownload& d,
                                                             ProgressMeter& meter) {
  auto stored = decodeDownloadImages(d.ImagesJSON);
  if (!stored) return kit::Fail(stored.error());
  std::vector<std::string> urls = std::move(*stored);
  // Remembers that the list already came from the gateway, so its failure is final and no second
  // lookup follows.
  const bool looked_up = urls.empty();
  if (looked_up) {
    auto found = resolveImageURLs(ctx, d);
    if (!found) return kit::Fail(found.error());
    urls = std::move(*found);
  }
  auto written = writeImagePost(ctx, urls, d, meter);
  // A finished context returns the error at hand, as a lookup under it would be wasted.
  if (written || ctx.Done() || looked_up) return written;
  kit::Log("douyin download {} stored image url: {}", d.ID, written.error());
  auto fresh = resolveImageURLs(ctx, d);
  if (!fresh) {
    kit::Log("douyin download {} video_info: {}", d.ID, fresh.error());
    // The error is built from both failures, so the first cause isn't lost behind that of the
    // lookup.
    return kit::Fail(withLookup(written.error(), fresh.error()));
  }
  // Starts again at picture 1, not at the one that failed, because the fresh list replaces the old
  // one as a whole.
  return writeImagePost(ctx, *fresh, d, meter);
}

// On success the list has at least one address. Without usable images a single cover stands in:
// the download's own CoverURL first, then the cover of the reply.
kit::Result<std::vector<std::string>> Downloads::resolveImageURLs(const kit::Context& ctx, const DouyinDownload& d) {
  auto info = gateway_->VideoInfo(ctx, d.AwemeID);
  if (!info) return kit::Fail(info.error());
  std::vector<std::string> urls = trimImages(info->Images);
  if (!urls.empty()) return urls;
  std::string single(kit::TrimSpace(d.CoverURL));
  if (single.empty()) single = std::string(kit::TrimSpace(info->Cover));
  if (single.empty()) return kit::Fail("video_info missing images");
  return std::vector<std::string>{single};
}

// Takes the pictures one by one and ends at the first failure; what was written before it isn't
// removed here.
kit::Result<Downloads::Fetched> Downloads::writeImagePost(const kit::Context& ctx, const std::vector<std::string>& urls,
                                                          const DouyinDownload& d, ProgressMeter& meter) {
  if (urls.empty()) return kit::Fail(kit::Error::Invalid("image urls are required"));
  // downloadImagePost may come here twice with one meter, so each attempt restarts it.
  meter.Restart();
  auto dir = folder_->Refresh(ctx);
  if (!dir) return kit::Fail(dir.error());
  Fetched out;
  const std::string stem = imagePostStem(d.Title, d.AwemeID);
  out.path = kit::JoinPath(dir->path(), stem);
  // Set to zero because the loop adds to it.
  out.total = 0;
  // The post's folder is made beneath the downloads folder, never through
  // a link.
  auto folder = internal::platform::OpenFolderBeneath(dir->root, dir->below(stem), true, dir->folderMode());
  if (!folder) return kit::Fail(kit::Wrap(folder.error(), "mkdir image post"));
  const std::string text_rel = kit::JoinPath(stem, "文案.txt");
  internal::platform::WriteOptions text_opts;
  text_opts.mode = dir->fileMode();
  if (auto wrote = internal::platform::WriteFileBeneath(dir->root, dir->below(text_rel), d.Title, text_opts); !wrote) {
    return kit::Fail(kit::Wrap(wrote.error(), "write image post text"));
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    // The index starts at 0 and the file names at 1, so urls[0] becomes picture 1.
    auto one = downloadOneImage(ctx, *dir, stem, i + 1, urls[i], meter);
    if (!one) return kit::Fail(one.error());
    out.written += one->written;
    // A picture without a positive declared length adds nothing: lengths of 100, unknown and 50
    // give a total of 150, while written counts the bytes of all three.
    if (one->total > 0) out.total += one->total;
  }
  return out;
}

kit::Result<Downloads::Fetched> Downloads::downloadOneImage(const kit::Context& ctx, const DownloadDir& dir,
                                                            const std::string& stem, size_t n, std::string_view url,
                                                            ProgressMeter& meter) {
  PartFile file;
  // Keeps an error raised in a callback, so that it is returned in its own words and not wrapped
  // as a failure of the fetch.
  std::optional<kit::Error> own;
  bool head_seen = false;
  Fetched out;
  internal::httpclient::StreamHandler h;
  h.on_head = [&](const internal::httpclient::ResponseHead& head) -> kit::Status {
    head_seen = true;
    if (head.status > 299) {
      own = kit::Errorf("download image status {}", head.status);
      return kit::Fail(*own);
    }
    // The file is created here and not before the request because its extension may depend on the
    // Content-Type. Picture 3 sent as "image/webp" becomes "3.webp" in the post's folder.
    std::string rel = kit::JoinPath(stem, fmt::format("{}{}", n, imageFileExt(url, head.Get("Content-Type").value_or(""))));
    out.path = kit::JoinPath(dir.path(), rel);
    out.total = declaredLength(head);
    if (auto st = file.Create(dir, rel); !st) {
      own = kit::Wrap(st.error(), "create image file");
      return kit::Fail(*own);
    }
    meter.Begin(out.total);
    return {};
  };
  h.on_body = [&](std::string_view piece) -> kit::Status {
    if (auto st = writeAll(file.fd(), piece); !st) {
      own = kit::Wrap(st.error(), "write image file");
      return kit::Fail(*own);
    }
    // Counted only once the whole piece is written.
    out.written += static_cast<int64_t>(piece.size());
    meter.Add(static_cast<int64_t>(piece.size()));
    return {};
  };
  auto st = http_->Get(ctx, url, "", h);
  if (!st) {
    if (own) return kit::Fail(*own);
    // After a head the body broke off, before it the request itself failed; the two get different
    // texts.
    if (head_seen) return kit::Fail(kit::Wrap(st.error(), "write image file"));
    return kit::Fail(kit::Wrap(st.error(), "download image"));
  }
  if (!file.open()) return kit::Fail("download image: answer without a head");
  // Reached only when Get succeeded, so a body that broke off isn't committed.
  if (auto done = file.Commit("image file"); !done) return kit::Fail(done.error());
  return out;
}

}  // namespace app::douyin
