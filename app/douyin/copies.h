// Extracted copies of Douyin works: the audio address of a work (a known
// address that still answers, else the work's music from video_info), which
// is also the transcript service's audio source, and the extracted text
// kept as a file in the downloads folder and as one record per work.
//
// Thread safety: every method may be called from any thread at once. Copies
// holds no state of its own; the repository, the downloads folder, the
// gateway and the media client are shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/store/douyin_downloads.h"
#include "app/transcript/service.h"
#include "internal/httpclient/media.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::douyin {

using store::DouyinCopy;

class DownloadFolder;
class Gateway;

class Copies : public transcript::AudioSource {
 public:
  // Made by New (douyin.h); every part is required.
  Copies(std::shared_ptr<store::DouyinDownloadRepository> repo, std::shared_ptr<DownloadFolder> folder,
         std::shared_ptr<Gateway> gateway, std::shared_ptr<const internal::httpclient::MediaClient> http,
         std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  Copies(const Copies&) = delete;
  Copies& operator=(const Copies&) = delete;

  kit::Result<std::string> ResolveAudioPlayURL(const kit::Context& ctx, std::string_view aweme_id,
                                               std::string_view known_url) override;
  kit::Result<DouyinCopy> SaveExtractedCopy(const kit::Context& ctx, std::string_view aweme_id, std::string_view title,
                                            std::string_view text);
  kit::Result<std::vector<DouyinCopy>> ListCopies(const kit::Context& ctx);
  kit::Result<std::pair<std::string, DouyinCopy>> ReadCopy(const kit::Context& ctx, std::string_view aweme_id);
  kit::Status OpenCopyFolder(const kit::Context& ctx, std::string_view aweme_id);

 private:
  kit::Status probePlayURL(const kit::Context& ctx, std::string_view url);

  const std::shared_ptr<store::DouyinDownloadRepository> repo_;
  const std::shared_ptr<DownloadFolder> folder_;
  const std::shared_ptr<Gateway> gateway_;
  const std::shared_ptr<const internal::httpclient::MediaClient> http_;
  const std::shared_ptr<const kit::WallClock> clock_;  // stamps the saves
};

}  // namespace app::douyin
