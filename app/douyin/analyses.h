// Saved Douyin analyses: a save checks and rewrites the seven parts and
// caches the avatar and covers in the media cache; the cache's files are
// served from under its root. The analysis queries of agents are narrow,
// read-only answers from one saved analysis, in compact form.
//
// Thread safety: every method may be called from any thread at once.
// Analyses holds no state of its own; the repository and the media client
// are shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/douyin/names.h"
#include "app/store/douyin_analysis.h"
#include "internal/httpclient/media.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json_fwd.h"
#include "kit/recordlocks.h"

namespace app::douyin {

using store::DouyinAnalysis;
using store::DouyinAnalysisRepository;

// The input of an analysis save, defined with the payload (payload.h).
struct DouyinAnalysisInput;

class Analyses {
 public:
  // Made by New (douyin.h): media_root is the cache's folder.
  Analyses(std::shared_ptr<DouyinAnalysisRepository> analyses, std::string media_root,
           std::shared_ptr<const internal::httpclient::MediaClient> http,
           std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

  Analyses(const Analyses&) = delete;
  Analyses& operator=(const Analyses&) = delete;

  // Saved analyses.
  kit::Result<DouyinAnalysis> SaveAnalysis(const kit::Context& ctx, const DouyinAnalysisInput& in);
  kit::Result<std::vector<DouyinAnalysis>> ListAnalyses(const kit::Context& ctx);
  kit::Result<DouyinAnalysis> GetAnalysis(const kit::Context& ctx, std::string_view id_or_sec_uid);
  kit::Status DeleteAnalysis(const kit::Context& ctx, std::string_view id);

  // The analysis media cache.
  std::string mediaRoot() const;
  // A relative media path to the file under the media root (links resolved).
  kit::Result<ServedFile> OpenMedia(std::string_view rel);

  // Analysis queries of agents. A missing analysis or part is an error in
  // Chinese that tells the agent the page has not analysed it yet.
  kit::Result<kit::JSON> AccountProfile(const kit::Context& ctx, std::string_view sec_uid);
  kit::Result<kit::JSON> AccountOps30d(const kit::Context& ctx, std::string_view sec_uid);
  kit::Result<kit::JSON> AccountCore(const kit::Context& ctx, std::string_view sec_uid);
  kit::Result<kit::JSON> AccountWorks(const kit::Context& ctx, std::string_view sec_uid, int64_t offset, int64_t limit);
  kit::Result<kit::JSON> AccountWork(const kit::Context& ctx, std::string_view sec_uid, std::string_view aweme_id);
  kit::Result<kit::JSON> SimilarAccounts(const kit::Context& ctx, std::string_view sec_uid);
  kit::Result<std::vector<kit::JSON>> FansChart(const kit::Context& ctx, std::string_view sec_uid,
                                                std::string_view chart);
  kit::Result<kit::JSON> WorkAudience(const kit::Context& ctx, std::string_view sec_uid, std::string_view aweme_id);
  kit::Result<kit::JSON> WorkIndex(const kit::Context& ctx, std::string_view sec_uid, std::string_view aweme_id);
  kit::Result<kit::JSON> WorkCompare(const kit::Context& ctx, std::string_view sec_uid, std::string_view aweme_id);
  kit::Result<kit::JSON> WorkInfo(const kit::Context& ctx, std::string_view sec_uid, std::string_view aweme_id);

 private:
  kit::Result<std::shared_ptr<DouyinAnalysisRepository>> requireAnalyses() const;
  // The avatar and the covers, up to four fetched at once; the files and
  // the rewritten addresses are those of fetching them one by one.
  kit::Status cacheAnalysisMedia(const kit::Context& ctx, kit::OrderedJSON& author,
                                 std::vector<kit::OrderedJSON>& videos);

  const std::shared_ptr<DouyinAnalysisRepository> analyses_;
  const std::string media_root_;
  const std::shared_ptr<const internal::httpclient::MediaClient> http_;
  const std::shared_ptr<const kit::WallClock> clock_;  // stamps the saves
  // The saves' write locks, by author: a save reads what it keeps of the
  // stored analysis and writes it back under it.
  kit::RecordLocks saves_;
};

}  // namespace app::douyin
