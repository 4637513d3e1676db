// The collection runner: what a launched task does until it ends. It plans
// the phrases (or prepares the pasted links), then runs one worker per
// platform; each walks search and comment pages step by step, stores the
// commenters as leads and saves its side of the cursor after every step.
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>

#include "app/customerfind/fetch.h"
#include "app/customerfind/links.h"
#include "app/customerfind/planning.h"
#include "app/customerfind/service.h"
#include "kit/id.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/parallel.h"
#include "kit/text.h"

namespace app::customerfind {

namespace {

// Hashes the bytes exactly as given, untrimmed, so texts that differ by one space get different
// digests. An MD5 digest is 16 bytes, which makes 32 hex characters.
std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  return kit::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Turns an exception from the JSON code into a failed Result, so callers have one error path. An
// empty list would be written as "[]", the same text that execute takes to mean "not planned yet".
kit::Result<std::string> encodePhrases(const std::vector<std::string>& phrases) {
  try {
    kit::JSON j = kit::JSON::array();
    for (const auto& p : phrases) j.push_back(p);
    return kit::Dump(j);
  } catch (const std::exception& e) {
    return kit::Fail(kit::Wrap(kit::Error(e.what()), "encode keywords"));
  }
}

// Once ctx is over, whatever error a worker brings back counts as cancellation, even a gateway
// failure, because the cut itself may have caused it.
bool isCancellation(const kit::Error& err, const kit::Context& ctx) {
  return err.Is(kit::ErrCanceled) || err.Is(kit::ErrDeadlineExceeded) || ctx.Done();
}

// The phrases of a task: a link task reads its works under one empty phrase.
kit::Result<std::vector<std::string>> keywordsOf(const CustomerFindTask& task) {
  // One empty phrase gives a link task exactly one valid keyword_index, 0. When step raises it to
  // 1, collect sees the end of the list and stops.
  if (task.Mode == "link") return std::vector<std::string>{""};
  return decodeStrings(task.Keywords);
}

}  // namespace

// Plans or prepares first, saves that, then blocks on the workers and folds their results into one
// status. A real failure wins over a pause, and a pause wins over success. Workers that ended by
// cancellation add nothing, so a run cut at that stage can come back as success.
kit::Status Service::execute(const kit::Context& ctx, const std::string& id) {
  auto task = repo_->GetTask(ctx, id);
  if (!task) return kit::Fail(task.error());
  std::optional<std::string> planned;
  // Only a task whose phrases are still "[]" is planned. A resumed task already has its list and
  // must keep it, because keyword_index in the saved cursor points into that list.
  if (task->Mode == "keyword" && task->Keywords == "[]") {
    auto phrases = planKeywords(ctx, *task);
    if (!phrases) return kit::Fail(phrases.error());
    auto text = encodePhrases(*phrases);
    if (!text) return kit::Fail(text.error());
    planned = *text;
  }
  // Kept apart from the task read above, so that only this one field is copied onto the fresh
  // record under the lock.
  std::optional<std::string> prepared;
  if (task->Mode == "link") {
    if (auto st = prepareLinks(ctx, *task); !st) return st;
    prepared = task->CursorJSON;
  }
  {
    // Written on the stored record, which a pause or the other steps may
    // have changed meanwhile.
    kit::MutexLock lock(mu_);
    auto fresh = repo_->GetTask(ctx, id);
    if (!fresh) return kit::Fail(fresh.error());
    // Saved before a worker first looks at wantPause. A pause that arrives during planning
    // therefore still leaves the phrases stored, and the resume need not ask the planner again.
    if (planned) fresh->Keywords = *planned;
    if (prepared) fresh->CursorJSON = *prepared;
    fresh->Status = "running";
    fresh->UpdatedAt = nowUTC();
    if (auto st = repo_->SaveTask(ctx, *fresh); !st) return st;
    *task = std::move(*fresh);
  }
  auto platforms = decodeStrings(task->Platforms);
  if (!platforms) return kit::Fail(platforms.error());

  // One worker per platform; results in the order the workers end.
  kit::Mutex results_mu;
  std::vector<kit::Status> results;  // guarded by results_mu
  // The bound equals the number of platforms, so no worker waits for another to finish. The pool
  // gets a fresh context and the workers get ctx, so a cancellation shows up as collect's own
  // error.
  kit::RunBounded(platforms->size(), platforms->size(), kit::Context(), [&](size_t i) {
    kit::Status st = collect(ctx, id, (*platforms)[i]);
    kit::MutexLock lock(results_mu);
    results.push_back(std::move(st));
  });

  bool paused = false;
  // The first real failure in ending order is returned at once, even if an earlier entry was a
  // pause. That is why the pause is only remembered here and reported after the loop.
  for (const auto& st : results) {
    if (st) continue;
    if (st.error() == ErrPaused) {
      paused = true;
      continue;
    }
    if (isCancellation(st.error(), ctx)) continue;
    stopOthers();
    return st;
  }
  if (paused) return kit::Fail(ErrPaused);
  return {};
}

void Service::stopOthers() {
  kit::MutexLock lock(mu_);
  if (cancel_) cancel_();
}

// Used both by execute and by ReplanKeywords, which passes a task it made up and never stored.
// Without KeywordExpand the seed itself, combined with the region, is the whole plan and the model
// is not asked.
kit::Result<std::vector<std::string>> Service::planKeywords(const kit::Context& ctx, const CustomerFindTask& task) {
  std::string seed = KeywordSeed(task.CustomerDemand, task.Keyword);
  if (seed.empty()) return kit::Fail(kit::Error::Invalid("客户需求为空"));
  std::vector<std::string> alone = ApplyRegionToKeywords({seed}, task.TargetRegion);
  if (!task.KeywordExpand) return alone;
  auto planned = planner_->ExpandKeywords(ctx, seed, task.TargetCount, task.TargetRegion);
  if (!planned) return kit::Fail(planned.error());
  auto phrases =
      StripUserInputFromKeywords(seed, task.TargetRegion, ApplyRegionToKeywords(*planned, task.TargetRegion));
  // If stripping what the user typed leaves nothing of the model's answer, the task falls back to
  // searching the seed rather than running with no phrases.
  if (phrases.empty()) return alone;
  return phrases;
}

// Fills the cursor's work lists from the links, in memory only; execute stores the result. The
// cursor is encoded after the loop, so a link that fails midway leaves the task's CursorJSON
// untouched, including the links already resolved.
kit::Status Service::prepareLinks(const kit::Context& ctx, CustomerFindTask& task) {
  auto cursor = decodeCursor(task.CursorJSON);
  if (!cursor) return kit::Fail(cursor.error());
  // A side with works or with search_done set shows that the links were prepared in an earlier
  // run. Preparing them again would append every work a second time and ask the gateway for the
  // shares again.
  for (const SideCursor* s : {&cursor->douyin, &cursor->xiaohongshu}) {
    if (s->WorkCount() > 0 || s->search_done) return {};
  }
  auto links = decodeStrings(task.LinksJSON);
  if (!links) return kit::Fail(links.error());
  auto platforms = decodeStrings(task.Platforms);
  if (!platforms) return kit::Fail(platforms.error());
  for (const auto& link : *links) {
    auto platform = platformOfLink(link);
    if (!platform) return kit::Fail(platform.error());
    if (std::find(platforms->begin(), platforms->end(), *platform) == platforms->end()) {
      return kit::Failf(kit::ErrorKind::kInvalid, "链接平台未勾选: {}", link);
    }
    Work work;
    if (*platform == "douyin") {
      auto shared = douyinWorkByShare(ctx, *api_, link);
      if (!shared) return kit::Fail(shared.error());
      work = Work{shared->aweme_id, shared->desc, shared->url, shared->comment_count};
    } else {
      // No ID is known from the link alone, so step later sends the URL instead. The count of -1
      // means unknown and lets the work pass the minimum comment check.
      work = Work{"", link, link, -1};
    }
    SideCursor& side = cursor->Side(*platform);
    if (!side.works) side.works.emplace();
    side.works->push_back(std::move(work));
    side.search_done = true;
  }
  auto text = encodeCursor(*cursor);
  if (!text) return kit::Fail(text.error());
  task.CursorJSON = *text;
  return {};
}

// One platform's loop. Each turn reads the task anew, so FoundCount includes the other worker's
// leads and both stop at the shared target. Nothing but the stored cursor carries over between
// turns, which is what lets a later run continue from the same place.
kit::Status Service::collect(const kit::Context& ctx, const std::string& id, const std::string& platform) {
  for (;;) {
    if (auto err = ctx.Err()) return kit::Fail(*err);
    if (wantPause()) return kit::Fail(ErrPaused);
    auto task = repo_->GetTask(ctx, id);
    if (!task) return kit::Fail(task.error());
    if (task->FoundCount >= task->TargetCount) return {};
    auto cursor = decodeCursor(task->CursorJSON);
    if (!cursor) return kit::Fail(cursor.error());
    SideCursor side = cursor->Side(platform);
    auto phrases = keywordsOf(*task);
    if (!phrases) return kit::Fail(phrases.error());
    if (side.keyword_index < 0) side.keyword_index = 0;
    if (side.keyword_index >= static_cast<int64_t>(phrases->size())) return {};
    auto next = step(ctx, *task, platform, (*phrases)[static_cast<size_t>(side.keyword_index)], std::move(side));
    if (!next) return kit::Fail(next.error());
    // Saved only after the step succeeded. A failed step leaves the old cursor, so a resume
    // repeats that page; leads it had already stored are then reported as not inserted and do not
    // count twice.
    if (auto st = saveSide(ctx, id, platform, *next); !st) return st;
  }
}

// Does one small move and returns the cursor to save: skip to the next work, read one comment
// page, go to the next phrase, or read one search page. Comments come before searching, so the
// works already held are used up before another page is fetched.
kit::Result<SideCursor> Service::step(const kit::Context& ctx, const CustomerFindTask& task,
                                      const std::string& platform, const std::string& phrase, SideCursor side) {
  auto limits = NormalizeCollectLimits(task.MaxWorksPerKeyword, task.MaxCommentsPerWork, task.MinWorkCommentCount);
  if (!limits) return kit::Fail(limits.error());
  const bool link = task.Mode == "link";
  if (side.work_index < 0) side.work_index = 0;
  if (link && side.WorkCount() == 0 && side.work_index == 0) side.search_done = true;
  const int64_t works_held = static_cast<int64_t>(side.WorkCount());
  const bool douyin = platform == "douyin";

  // Comments of the current work.
  if (side.work_index < works_held) {
    auto next_work = [&side] {
      side.work_index++;
      side.comment_cursor.clear();
      side.comment_count = 0;
      side.comments_done = false;
    };
    if (side.comments_done || side.comment_count >= limits->comments) {
      next_work();
      return side;
    }
    const Work work = (*side.works)[static_cast<size_t>(side.work_index)];
    // Search results were filtered by the same rule before they were stored, but works from pasted
    // links meet it here for the first time. A negative count is unknown and passes.
    if (work.CommentCount >= 0 && work.CommentCount < limits->min_comments) {
      next_work();
      return side;
    }
    auto page = douyin ? commentsDouyin(ctx, *api_, work.ID, side.comment_cursor)
                       : commentsXiaohongshu(ctx, *api_, work.ID, work.ID.empty() ? work.URL : "",
                                             side.comment_cursor);
    if (!page) return kit::Fail(page.error());
    std::vector<Comment> taken;
    // Cuts the page at the limit: with 5 per work and a page of 20, five are taken. comment_count
    // grows here, before the spam filter and the duplicate check, so it counts comments read, not
    // leads stored.
    for (auto& c : page->comments) {
      if (side.comment_count >= limits->comments) break;
      taken.push_back(std::move(c));
      side.comment_count++;
    }
    // The comments were moved from, but the vector keeps its size, so this still tells whether the
    // platform sent any.
    const bool page_had_comments = !page->comments.empty();
    if (task.DemandInsight) {
      auto hint = insightHintForTask(ctx, task);
      if (!hint) return kit::Fail(hint.error());
      auto kept = insight_->FilterSpam(ctx, *hint, task.TargetRegion, taken);
      if (!kept) return kit::Fail(kept.error());
      taken = std::move(*kept);
    }
    if (auto st = insertComments(ctx, task, platform, taken, work); !st) return kit::Fail(st.error());
    const std::string used = side.comment_cursor;
    side.comment_cursor = page->cursor;
    // Another page is read only if the platform promises more, this page had comments, the limit
    // leaves room and the cursor moved. Without the last test, a platform repeating the same
    // cursor would have the same page read again and again.
    side.comments_done = !(page->has_more && page_had_comments && side.comment_count < limits->comments &&
                           page->cursor != used);
    return side;
  }

  // The phrase is finished: on to the next one.
  if (side.search_done || works_held >= limits->works || link) {
    // Everything that belongs to the old phrase is cleared, since a leftover work_index or search
    // token would be applied to the next phrase's results.
    side.keyword_index++;
    side.works.reset();
    side.work_index = 0;
    side.search_cursor.clear();
    side.search_extra.clear();
    side.page = 0;
    // A finished link side keeps search_done although its works are gone, so prepareLinks still
    // recognises it as prepared.
    side.search_done = link;
    side.comment_cursor.clear();
    side.comment_count = 0;
    side.comments_done = false;
    return side;
  }

  // One more search page of the phrase.
  auto page = douyin ? searchDouyin(ctx, *api_, phrase, side.search_cursor, side.search_extra)
                     : searchXiaohongshu(ctx, *api_, phrase, side.search_cursor, side.page <= 0 ? 1 : side.page,
                                         side.search_extra);
  if (!page) return kit::Fail(page.error());
  if (!side.works) side.works.emplace();
  // Works are appended and stay in the list for the whole phrase, so those already read still use
  // up the quota and work_index stays valid across search pages.
  int64_t room = limits->works - works_held;
  int64_t added = 0;
  for (auto& w : page->works) {
    if (room <= 0) break;
    if (w.CommentCount >= 0 && w.CommentCount < limits->min_comments) continue;
    // Later pages can repeat a work. Works without an ID cannot be compared this way and are all
    // kept.
    if (!w.ID.empty() &&
        std::any_of(side.works->begin(), side.works->end(), [&](const Work& held) { return held.ID == w.ID; })) {
      continue;
    }
    side.works->push_back(std::move(w));
    room--;
    added++;
  }
  side.search_cursor = page->token1;
  side.search_extra = page->token2;
  // Takes the platform's next page number when it gives a positive one. Otherwise it counts here:
  // 0 means the first page was just read, so 2 follows, then 3 and so on.
  side.page = page->page > 0 ? page->page : (side.page == 0 ? 2 : side.page + 1);
  // A page that adds no work ends the phrase even when more is promised, so a search that only
  // repeats or yields too small works cannot go on without end.
  side.search_done = !(page->has_more && !page->works.empty() && added > 0 &&
                       static_cast<int64_t>(side.WorkCount()) < limits->works);
  return side;
}

// Holds mu_ for the whole batch, so the two workers' counts cannot interleave. With 9 of 10 found
// and five new commenters on each side, the first batch stores one lead and the second stops
// before its first insert.
kit::Status Service::insertComments(const kit::Context& ctx, const CustomerFindTask& task,
                                    const std::string& platform, const std::vector<Comment>& comments,
                                    const Work& work) {
  kit::MutexLock lock(mu_);
  auto fresh = repo_->GetTask(ctx, task.ID);
  if (!fresh) return kit::Fail(fresh.error());
  // Counted beside the record, so the failure path below can tell by comparison whether this batch
  // stored anything.
  int64_t count = fresh->FoundCount;
  const kit::Time batch_time = nowUTC();
  auto save = [&]() -> kit::Status {
    fresh->FoundCount = count;
    fresh->UpdatedAt = batch_time;
    return repo_->SaveTask(ctx, *fresh);
  };
  for (const auto& c : comments) {
    if (count >= fresh->TargetCount) break;
    // Trimming serves only this test; the lead keeps the user ID and text as they came.
    if (kit::TrimSpace(c.UserID).empty() || kit::TrimSpace(c.Text).empty()) continue;
    CustomerFindLead lead;
    lead.ID = kit::NewID();
    lead.TaskID = task.ID;
    lead.Platform = platform;
    lead.UserID = c.UserID;
    lead.UserURL = c.UserURL;
    lead.Nickname = c.Nickname;
    lead.Region = c.Region;
    lead.CommentText = c.Text;
    lead.CommentAt = unixTime(c.AtUnix);
    lead.WorkID = work.ID;
    lead.WorkTitle = work.Title;
    lead.WorkURL = work.URL;
    lead.ContentMD5 = md5Hex(c.Text);
    lead.FoundAt = batch_time;
    auto inserted = repo_->InsertLead(ctx, lead);
    if (!inserted) {
      // The leads stored so far count, so that the task cannot later pass
      // its target.
      if (count != fresh->FoundCount) {
        // A failed save is only logged here, so the caller still gets the insert error that ended
        // the batch.
        if (auto st = save(); !st) kit::Log("customer find save count {}: {}", task.ID, st.error());
      }
      return kit::Fail(inserted.error());
    }
    // False means the lead was not stored, as for a duplicate, and it must not count towards the
    // target.
    if (*inserted) count++;
  }
  return save();
}

// Reads, changes and writes the record under mu_ and replaces this platform's side alone. Saving
// the task the step began with would undo the other worker's cursor and the FoundCount that
// insertComments has just written.
kit::Status Service::saveSide(const kit::Context& ctx, const std::string& id, const std::string& platform,
                              const SideCursor& side) {
  kit::MutexLock lock(mu_);
  auto fresh = repo_->GetTask(ctx, id);
  if (!fresh) return kit::Fail(fresh.error());
  auto cursor = decodeCursor(fresh->CursorJSON);
  if (!cursor) return kit::Fail(cursor.error());
  cursor->Side(platform) = side;
  auto text = encodeCursor(*cursor);
  if (!text) return kit::Fail(text.error());
  fresh->CursorJSON = *text;
  fresh->Status = "running";
  fresh->UpdatedAt = nowUTC();
  return repo_->SaveTask(ctx, *fresh);
}

// Asked between steps, so a pause lets the page in progress finish and its cursor be saved.
bool Service::wantPause() {
  kit::MutexLock lock(mu_);
  return pause_;
}

// Cached per task ID, so later comment pages reuse the first answer. hint_mu_ is released during
// the model call, so a slow answer does not block others who need the cache.
kit::Result<std::string> Service::insightHintForTask(const kit::Context& ctx, const CustomerFindTask& task) {
  if (!task.DemandInsight) return std::string();
  {
    kit::MutexLock lock(hint_mu_);
    if (auto it = hint_cache_.find(task.ID); it != hint_cache_.end()) return it->second;
  }
  auto resolved =
      insight_->ResolveInsightHint(ctx, KeywordSeed(task.CustomerDemand, task.Keyword), task.TargetRegion);
  if (!resolved) return kit::Fail(resolved.error());
  std::string hint = NormalizeInsightHint(*resolved);
  // An empty hint fails the step instead of being cached.
  if (hint.empty()) return kit::Fail("insight hint is empty");
  kit::MutexLock lock(hint_mu_);
  hint_cache_[task.ID] = hint;
  return hint;
}

void Service::forgetInsightHint(const std::string& id) {
  kit::MutexLock lock(hint_mu_);
  hint_cache_.erase(id);
}

}  // namespace app::customerfind
