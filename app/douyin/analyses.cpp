// Saved analyses: a save checks and rewrites the seven parts, caches the
// images, and creates or updates the analysis of that author, keyed by its
// sec_uid.
#include "app/douyin/analyses.h"

#include "app/douyin/payload.h"
#include "kit/id.h"
#include "kit/json.h"
#include "kit/text.h"

namespace app::douyin {

// The repository may be null: the methods ask requireAnalyses for it and turn that case into an
// error at the call, not at construction.
Analyses::Analyses(std::shared_ptr<DouyinAnalysisRepository> analyses, std::string media_root,
                   std::shared_ptr<const internal::httpclient::MediaClient> http,
                   std::shared_ptr<const kit::WallClock> clock)
    : analyses_(std::move(analyses)),
      media_root_(std::move(media_root)),
      http_(std::move(http)),
      clock_(std::move(clock)) {}

kit::Result<std::shared_ptr<DouyinAnalysisRepository>> Analyses::requireAnalyses() const {
  if (!analyses_) return kit::Fail("douyin analysis repository is required");
  return analyses_;
}

// Works in three stages: decode the parts and cache the images, encode the parts into the record,
// then create or update under the author's lock. A part that fails to decode or encode ends the
// save before the stored analysis is touched, though images may have been cached by then.
kit::Result<DouyinAnalysis> Analyses::SaveAnalysis(const kit::Context& ctx, const DouyinAnalysisInput& in) {
  auto repo = requireAnalyses();
  if (!repo) return kit::Fail(repo.error());
  auto author = decodeAuthor(in.Author);
  if (!author) return kit::Fail(author.error());
  auto videos = decodeVideos(in.Videos);
  if (!videos) return kit::Fail(videos.error());
  // Changes author and videos in place, so it has to run before they are encoded and before the
  // detail covers are patched from the videos; otherwise the record would keep the addresses as
  // they came in.
  if (auto st = cacheAnalysisMedia(ctx, *author, *videos); !st) return kit::Fail(st.error());
  auto details = patchDetailCovers(in.Details, *videos);
  if (!details) return kit::Fail(details.error());

  DouyinAnalysis a;
  a.AuthorJSON = encodeAuthor(*author);
  a.VideosJSON = encodeVideos(*videos);
  auto core = encodeOptionalCore(in.Core);
  if (!core) return kit::Fail(core.error());
  auto fans = encodeOptionalFans(in.Fans);
  if (!fans) return kit::Fail(fans.error());
  auto similar = encodeOptionalSimilar(in.Similar);
  if (!similar) return kit::Fail(similar.error());
  auto trend = encodeOptionalTrend(in.TrendCompare);
  if (!trend) return kit::Fail(trend.error());
  auto details_json = encodeOptionalDetails(*details);
  if (!details_json) return kit::Fail(details_json.error());

  kit::Time now = clock_->Now().UTC();
  // The key comes from the decoded author, not from a separate input field, so the record and its
  // author part agree.
  a.SecUID = Text(*author, "secUid");
  a.ShareURL = std::string(kit::TrimSpace(in.ShareURL));
  a.MaxCursor = std::string(kit::TrimSpace(in.MaxCursor));
  a.SelectedAwemeID = std::string(kit::TrimSpace(in.SelectedAwemeID));
  a.HasMore = in.HasMore;
  a.CoreJSON = std::move(*core);
  a.FansJSON = std::move(*fans);
  a.SimilarJSON = std::move(*similar);
  a.TrendCompareJSON = std::move(*trend);
  a.DetailsJSON = std::move(*details_json);
  a.VideoCount = static_cast<int64_t>(videos->size());
  a.UpdatedAt = now;

  // Held until the return, which makes the lookup and the write one step for this author. Without
  // it two first saves could both find nothing and both create. It is taken after the image
  // fetches, so slow downloads do not keep another save waiting.
  auto held = saves_.Lock(a.SecUID);
  auto existing = (*repo)->GetBySecUID(ctx, a.SecUID);
  if (!existing) {
    // Only "not found" leads to a create; another failed lookup ends the save, since the author
    // may well have an analysis already.
    if (!kit::Is(existing.error(), store::ErrDouyinAnalysisNotFound)) return kit::Fail(existing.error());
    a.ID = kit::NewID();
    a.CreatedAt = now;
    if (auto st = (*repo)->Create(ctx, a); !st) return kit::Fail(st.error());
    return a;
  }
  // The stored ID and creation time carry over, so references to the analysis stay valid across
  // saves. Core, fans and details are written as this save encoded them, with no fallback to the
  // stored ones.
  a.ID = existing->ID;
  a.CreatedAt = existing->CreatedAt;
  // An absent benchmark or trend part keeps what the last save brought;
  // null clears it.
  if (in.Similar.empty()) a.SimilarJSON = existing->SimilarJSON;
  if (in.TrendCompare.empty()) a.TrendCompareJSON = existing->TrendCompareJSON;
  if (auto st = (*repo)->Update(ctx, a); !st) return kit::Fail(st.error());
  return a;
}

kit::Result<std::vector<DouyinAnalysis>> Analyses::ListAnalyses(const kit::Context& ctx) {
  auto repo = requireAnalyses();
  if (!repo) return kit::Fail(repo.error());
  return (*repo)->List(ctx);
}

kit::Result<DouyinAnalysis> Analyses::GetAnalysis(const kit::Context& ctx, std::string_view id_or_sec_uid) {
  auto repo = requireAnalyses();
  if (!repo) return kit::Fail(repo.error());
  std::string_view ref = kit::TrimSpace(id_or_sec_uid);
  auto a = (*repo)->Get(ctx, ref);
  // The reference is tried as an ID first and as a sec_uid only when no such ID exists; a
  // different error is returned without a second lookup.
  if (!a && kit::Is(a.error(), store::ErrDouyinAnalysisNotFound)) return (*repo)->GetBySecUID(ctx, ref);
  return a;
}

// Takes the record's ID only; unlike GetAnalysis it does not try the text as a sec_uid.
kit::Status Analyses::DeleteAnalysis(const kit::Context& ctx, std::string_view id) {
  auto repo = requireAnalyses();
  if (!repo) return kit::Fail(repo.error());
  return (*repo)->Delete(ctx, kit::TrimSpace(id));
}

}  // namespace app::douyin
