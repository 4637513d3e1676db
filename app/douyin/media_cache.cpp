// The media cache of saved analyses: where it lies, opening a cached
// file, and caching an analysis's avatar and covers. Up to four pictures
// are fetched at once, each into a temporary file; they are then put in
// place in list order up to the first failure, so the files and addresses
// are those of fetching them one after the other.
#include <limits>

#include "app/douyin/analyses.h"
#include "app/douyin/media.h"
#include "app/douyin/payload.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/parallel.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::douyin {

namespace {

constexpr size_t kMediaFetchers = 4;
constexpr size_t kAvatar = std::numeric_limits<size_t>::max();

struct Job {
  size_t video = kAvatar;  // the work whose cover this is, or the avatar
  std::string url;         // trimmed
  std::string folder, name;
  bool fetch = false;
  std::optional<StagedImage> staged;
  std::optional<kit::Error> err;
};

}  // namespace

std::string Analyses::mediaRoot() const { return media_root_; }

kit::Result<ServedFile> Analyses::OpenMedia(std::string_view rel) {
  auto opened = openMediaUnder(mediaRoot(), rel);
  if (!opened) return kit::Fail(opened.error());
  return ServedFile{opened->path, opened->content_type};
}

kit::Status Analyses::cacheAnalysisMedia(const kit::Context& ctx, kit::OrderedJSON& author,
                                         std::vector<kit::OrderedJSON>& videos) {
  const std::string sec_uid = Text(author, "secUid");
  std::vector<Job> jobs;
  auto add = [&](size_t video, std::string_view url, std::string_view name) {
    Job j;
    j.video = video;
    j.url = std::string(kit::TrimSpace(url));
    if (!j.url.empty() && !isMediaURL(j.url) && isRemoteImageURL(j.url)) {
      j.fetch = true;
      auto folder = safeMediaPart(sec_uid);
      auto file = folder ? safeMediaPart(name) : folder;
      if (!file) {
        j.err = file.error();
      } else {
        j.folder = *folder;
        j.name = *file;
      }
    }
    jobs.push_back(std::move(j));
  };
  add(kAvatar, Text(author, "avatar"), "avatar");
  for (size_t i = 0; i < videos.size(); ++i) {
    std::string cover = Text(videos[i], "cover");
    if (!kit::TrimSpace(cover).empty()) add(i, cover, Text(videos[i], "awemeId"));
  }

  // Fetch what lies before the first name that cannot be used, in order,
  // stopping after the first failure.
  size_t limit = jobs.size();
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].err) {
      limit = i;
      break;
    }
  }
  const std::string root = mediaRoot();
  ImageFetch fetch = [this](const kit::Context& c, const std::string& url, const ImageSink& sink) {
    internal::httpclient::StreamHandler h;
    h.on_head = [&](const internal::httpclient::ResponseHead& head) {
      return sink.on_head(head.status, head.Get("Content-Type").value_or(""));
    };
    h.on_body = sink.on_body;
    return http_->Get(c, url, "", h, internal::httpclient::kMediaImageLimit);
  };
  // The first failure stops the taking of further fetches.
  std::vector<size_t> fetches;
  for (size_t i = 0; i < limit; ++i) {
    if (jobs[i].fetch) fetches.push_back(i);
  }
  auto [stop_ctx, stop] = kit::WithCancel(kit::Context::Background());
  kit::RunBounded(fetches.size(), kMediaFetchers, stop_ctx, [&, stop = stop](size_t k) {
    Job& j = jobs[fetches[k]];
    auto staged = stageRemoteImage(ctx, fetch, root, j.folder, j.name, j.url);
    if (staged) {
      j.staged = std::move(*staged);
    } else {
      j.err = staged.error();
      stop();
    }
  });

  std::optional<kit::Error> failure;
  for (Job& j : jobs) {
    if (failure) {
      if (j.staged) Discard(*j.staged);
      continue;
    }
    std::string url = j.url;
    if (!j.err && j.staged) {
      if (auto st = Commit(*j.staged); st) {
        url = j.staged->media_url;
      } else {
        j.err = st.error();
      }
    }
    if (j.err) {
      if (j.video == kAvatar) {
        kit::Log("cache author avatar {}: {}", sec_uid, *j.err);
        failure = kit::Wrap(*j.err, "cache author avatar");
      } else {
        std::string id = Text(videos[j.video], "awemeId");
        kit::Log("cache video cover {}: {}", id, *j.err);
        failure = kit::Wrap(*j.err, "cache video cover {}", id);
      }
      continue;
    }
    if (j.video == kAvatar) {
      author["avatar"] = url;
    } else {
      videos[j.video]["cover"] = url;
    }
  }
  if (failure) return kit::Fail(*failure);
  return {};
}

}  // namespace app::douyin
