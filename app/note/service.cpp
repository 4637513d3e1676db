// Notebooks and pages: input rules, the first page, search and the publish
// moments of each change.
#include "app/note/service.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "app/store/search.h"
#include "internal/platform/writefile.h"
#include "kit/id.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/mutex.h"
#include "kit/timefmt.h"
#include "kit/version.h"

namespace app::note {

namespace {

// The size 26 must equal the number of names listed. With fewer names the array would be filled up
// with empty views, and IsNoteColor would then accept an empty colour.
constexpr std::array<std::string_view, 26> kNotePalette = {
    "none", "white", "snow", "ivory",    "cloud", "mist", "petal", "frost", "lilac", "linen", "yellow", "peach", "mint",
    "sky",  "lavender", "rose", "cream", "fog",   "coral", "lemon", "teal", "indigo", "sand", "blush", "ocean", "amber"};
// The leading empty entry makes a blank mark valid, which is how a mark is taken off. The two
// palettes overlap but differ: "red" is a mark and not a note colour, "cloud" the reverse.
constexpr std::array<std::string_view, 17> kMarkPalette = {
    "", "white", "yellow", "peach", "mint", "sky", "lavender", "rose", "cream", "fog", "lemon",
    "red", "orange", "green", "blue", "purple", "gray"};

// The four limits are compared with kit::RuneCount of the trimmed text, so they count characters
// and not bytes: 80 three-byte characters fit a title although they take 240 bytes.
constexpr size_t kNotebookTitleMax = 80;
constexpr size_t kNotebookDescriptionMax = 200;
constexpr size_t kPageTitleMax = 80;
constexpr size_t kPageBodyMax = 50000;

constexpr const char* kFirstPageTitle = "新的一页";
constexpr const char* kFirstPageBody = "<p>准备好写点什么了吗？</p>";
constexpr const char* kDefaultPageColor = "cloud";
constexpr const char* kDefaultNotebookColor = "yellow";

// Validates without touching storage. The views point into the input, so they are copied into
// strings just before returning. The times and the parent are left unset for the caller to fill
// in.
kit::Result<Notebook> buildNotebook(std::string_view id, bool creating, const NotebookInput& in) {
  std::string_view title = kit::TrimSpace(in.Title);
  if (title.empty()) return kit::Fail(kit::Error::Invalid("notebook title is required"));
  if (kit::RuneCount(title) > kNotebookTitleMax) {
    return kit::Failf(kit::ErrorKind::kInvalid, "notebook title must be at most {} characters", kNotebookTitleMax);
  }
  std::string_view description = kit::TrimSpace(in.Description);
  if (kit::RuneCount(description) > kNotebookDescriptionMax) {
    return kit::Failf(kit::ErrorKind::kInvalid, "notebook description must be at most {} characters",
                      kNotebookDescriptionMax);
  }
  std::string_view color = kit::TrimSpace(in.Color);
  if (color.empty()) {
    // An empty colour gets the default on creation but is refused on an update, where silently
    // falling back to yellow would overwrite the colour the user had chosen.
    if (!creating) return kit::Fail(kit::Error::Invalid("notebook color is required"));
    color = kDefaultNotebookColor;
  }
  if (!IsNoteColor(color)) return kit::Failf(kit::ErrorKind::kInvalid, "unknown notebook color {}", kit::Quote(color));
  Notebook nb;
  nb.ID = std::string(id);
  nb.Title = std::string(title);
  nb.Description = std::string(description);
  nb.Color = std::string(color);
  nb.Pinned = in.Pinned;
  return nb;
}

// Unlike a notebook, a page may have an empty title and an empty body. The caller still has to set
// the sort order and the times.
kit::Result<NotebookPage> buildPage(std::string_view id, std::string_view notebook_id, std::string_view fallback,
                                    const PageInput& in) {
  std::string_view title = kit::TrimSpace(in.Title);
  std::string_view body = kit::TrimSpace(in.Body);
  if (kit::RuneCount(title) > kPageTitleMax) {
    return kit::Failf(kit::ErrorKind::kInvalid, "page title must be at most {} characters", kPageTitleMax);
  }
  if (kit::RuneCount(body) > kPageBodyMax) {
    return kit::Failf(kit::ErrorKind::kInvalid, "page body must be at most {} characters", kPageBodyMax);
  }
  std::string_view color = kit::TrimSpace(in.Color);
  // The colour is taken from the input, then from the fallback, then from the default. UpdatePage
  // passes the stored colour as fallback, so a save without a colour keeps "teal" as "teal". The
  // palette check below covers a fallback as well.
  if (color.empty()) color = kit::TrimSpace(fallback);
  if (color.empty()) color = kDefaultPageColor;
  if (!IsNoteColor(color)) return kit::Failf(kit::ErrorKind::kInvalid, "unknown page color {}", kit::Quote(color));
  NotebookPage p;
  p.ID = std::string(id);
  p.NotebookID = std::string(notebook_id);
  p.Title = std::string(title);
  p.Body = std::string(body);
  p.Color = std::string(color);
  return p;
}

}  // namespace

// Compares exactly and case-sensitively without trimming, so callers trim first: " cloud " passes
// through buildNotebook, "Cloud" does not.
bool IsNoteColor(std::string_view color) {
  return std::find(kNotePalette.begin(), kNotePalette.end(), color) != kNotePalette.end();
}

bool IsMarkColor(std::string_view color) {
  return std::find(kMarkPalette.begin(), kMarkPalette.end(), color) != kMarkPalette.end();
}

// Both arguments are checked and the folder is made before a Service exists, because its
// constructor hands them straight to the image folder and has no way to report a failure. A null
// clock is accepted, since the constructor replaces it with the real one.
kit::Result<std::shared_ptr<Service>> Service::New(std::shared_ptr<store::NoteRepository> notes,
                                                   std::string_view image_dir,
                                                   std::shared_ptr<const kit::WallClock> clock) {
  if (!notes) return kit::Fail("note repository is required");
  std::string dir(kit::TrimSpace(image_dir));
  if (dir.empty()) return kit::Fail("note image dir is required");
  // The process umask keeps the folder private to the user.
  if (auto made = internal::platform::MakeFolders(dir, internal::platform::ProcessMode(0755)); !made) {
    kit::Log("mkdir note image dir {}: {}", dir, made.error());
    return kit::Fail(kit::Wrap(made.error(), "mkdir note image dir"));
  }
  return std::make_shared<Service>(std::move(notes), std::move(dir), std::move(clock));
}

kit::Result<std::vector<Notebook>> Service::ListNotebooks(const kit::Context& ctx) { return notes_->ListNotebooks(ctx); }

kit::Result<Notebook> Service::GetNotebook(const kit::Context& ctx, std::string_view id) {
  // An empty id stands for "no notebook" in the page calls, so here it is refused as bad input
  // instead of being looked up.
  if (id.empty()) return kit::Fail(kit::Error::Invalid("notebook id is required"));
  return notes_->GetNotebook(ctx, id);
}

// The input and the parent are checked before anything is stored. Unless the input is bare, the
// first page then goes through CreatePage, which announces the page itself, so subscribers hear of
// the page before they hear of its notebook.
kit::Result<Notebook> Service::CreateNotebook(const kit::Context& ctx, const NotebookInput& in) {
  auto nb = buildNotebook("", true, in);
  if (!nb) return kit::Fail(nb.error());
  nb->ID = kit::NewID();
  kit::Time now = nowUTC();
  nb->CreatedAt = now;
  nb->UpdatedAt = now;
  nb->ParentID = std::string(kit::TrimSpace(in.ParentID));
  if (!nb->ParentID.empty()) {
    // Looking up the parent first keeps a child from being stored under an id that does not exist;
    // the lookup's error goes back unchanged.
    if (auto parent = notes_->GetNotebook(ctx, nb->ParentID); !parent) return kit::Fail(parent.error());
  }
  if (auto st = notes_->CreateNotebook(ctx, *nb); !st) return kit::Fail(st.error());
  if (in.Bare) {
    live_->Publish("created", nb->ID, "");
    return notes_->GetNotebook(ctx, nb->ID);
  }
  // The notebook must already be stored at this point, since CreatePage looks it up and refuses an
  // unknown id.
  auto page = CreatePage(ctx, nb->ID, PageInput{kFirstPageTitle, kFirstPageBody, kDefaultPageColor});
  if (!page) {
    kit::Log("create default notebook page for {}: {}", nb->ID, page.error());
    // Takes the notebook back so that a failed creation does not leave one without its first page.
    // If the delete fails too, that is just logged, and the caller still gets the page error as
    // the cause.
    if (auto st = notes_->DeleteNotebook(ctx, nb->ID); !st) {
      kit::Log("rollback notebook {} after default page failed: {}", nb->ID, st.error());
    }
    return kit::Fail(kit::Wrap(page.error(), "create default notebook page"));
  }
  // Read again because CreatePage has changed the notebook since it was stored: its page count is
  // now 1 and its update time was touched.
  auto stored = notes_->GetNotebook(ctx, nb->ID);
  if (!stored) return kit::Fail(stored.error());
  live_->Publish("created", stored->ID, "");
  return stored;
}

// The stored notebook is read before the input is checked, so an unknown id is reported as such
// even when the title is also bad. The input replaces the old values instead of merging with them:
// leaving Pinned out unpins the notebook.
kit::Result<Notebook> Service::UpdateNotebook(const kit::Context& ctx, std::string_view id, const NotebookInput& in) {
  if (id.empty()) return kit::Fail(kit::Error::Invalid("notebook id is required"));
  auto current = notes_->GetNotebook(ctx, id);
  if (!current) return kit::Fail(current.error());
  auto nb = buildNotebook(id, false, in);
  if (!nb) return kit::Fail(nb.error());
  // buildNotebook returns a fresh record, so the creation time has to be carried over or it would
  // be lost in the write.
  nb->CreatedAt = current->CreatedAt;
  nb->UpdatedAt = nowUTC();
  if (auto st = notes_->UpdateNotebook(ctx, *nb); !st) return kit::Fail(st.error());
  auto stored = notes_->GetNotebook(ctx, id);
  if (!stored) return kit::Fail(stored.error());
  live_->Publish("updated", id, "");
  return stored;
}

kit::Result<Notebook> Service::SetMarkColor(const kit::Context& ctx, std::string_view id, std::string_view color) {
  if (id.empty()) return kit::Fail(kit::Error::Invalid("notebook id is required"));
  std::string_view mark = kit::TrimSpace(color);
  // The mark is checked before any lookup. A blank input trims to "", which the mark palette
  // contains, so it passes and clears the mark. No time is written on this path, so UpdatedAt
  // stays as it was.
  if (!IsMarkColor(mark)) return kit::Failf(kit::ErrorKind::kInvalid, "unknown notebook mark color {}", mark);
  auto current = notes_->GetNotebook(ctx, id);
  if (!current) return kit::Fail(current.error());
  if (auto st = notes_->SetMarkColor(ctx, current->ID, mark); !st) return kit::Fail(st.error());
  auto stored = notes_->GetNotebook(ctx, id);
  if (!stored) return kit::Fail(stored.error());
  live_->Publish("updated", id, "");
  return stored;
}

kit::Result<std::vector<NotebookPage>> Service::ListPages(const kit::Context& ctx, std::string_view notebook_id) {
  if (!notebook_id.empty()) {
    // Turns an unknown notebook into an error, so that the caller can tell it from a notebook that
    // has no pages. An empty id skips the check.
    if (auto nb = notes_->GetNotebook(ctx, notebook_id); !nb) return kit::Fail(nb.error());
  }
  return notes_->ListPages(ctx, notebook_id);
}

kit::Result<std::vector<NotebookPage>> Service::ListRecentPages(const kit::Context& ctx, int64_t limit) {
  // Values outside 1 to 100 are refused and not clamped, whereas Search replaces a limit of 0 or
  // less with its default.
  if (limit < 1) return kit::Fail(kit::Error::Invalid("limit must be > 0"));
  if (limit > 100) return kit::Fail(kit::Error::Invalid("limit must be <= 100"));
  return notes_->ListRecentPages(ctx, limit);
}

// The limit applies to each of the two queries separately, so the result can hold twice as many
// hits: the default of 80 gives up to 160. Pages come first, then notebooks, each in the order
// storage returned them.
kit::Result<std::vector<SearchHit>> Service::Search(const kit::Context& ctx, std::string_view query, int64_t limit) {
  std::string_view q = kit::TrimSpace(query);
  if (q.empty()) return kit::Fail(kit::Error::Invalid("search query is required"));
  if (limit <= 0) limit = 80;
  auto notebooks = notes_->SearchNotebooks(ctx, q, limit);
  if (!notebooks) return kit::Fail(notebooks.error());
  auto pages = notes_->SearchPages(ctx, q, limit);
  if (!pages) return kit::Fail(pages.error());
  std::vector<SearchHit> hits;
  hits.reserve(pages->size() + notebooks->size());
  for (auto& p : *pages) {
    SearchHit h;
    h.Kind = "page";
    // The snippet and the fields are worked out while the record still holds its text. Moving the
    // page into the hit first would leave them reading emptied strings.
    h.Snippet = store::BestSnippet(q, {p.Title, p.Body});
    h.Fields = store::HitFields(q, {{"title", p.Title}, {"content", p.Body}});
    h.Page = std::move(p);
    // A hit carries the snippet in place of the body, which may be 50000 characters long.
    h.Page.Body.clear();
    hits.push_back(std::move(h));
  }
  for (auto& nb : *notebooks) {
    SearchHit h;
    h.Kind = "notebook";
    h.Snippet = store::BestSnippet(q, {nb.Title, nb.Description});
    h.Fields = store::HitFields(q, {{"title", nb.Title}, {"description", nb.Description}});
    h.Notebook = std::move(nb);
    hits.push_back(std::move(h));
  }
  return hits;
}

kit::Result<NotebookPage> Service::GetPage(const kit::Context& ctx, std::string_view notebook_id,
                                           std::string_view page_id) {
  if (page_id.empty()) return kit::Fail(kit::Error::Invalid("page id is required"));
  auto page = notes_->GetPage(ctx, page_id);
  if (!page) return kit::Fail(page.error());
  // The page is fetched by its id alone, so this comparison is what ties it to the named notebook.
  // UpdatePage, DeletePage and TouchPage rely on it by calling GetPage first.
  if (page->NotebookID != notebook_id) return kit::Fail(store::ErrNoteNotFound);
  return page;
}

kit::Result<NotebookPage> Service::CreatePage(const kit::Context& ctx, std::string_view notebook_id,
                                              const PageInput& in) {
  if (!notebook_id.empty()) {
    if (auto nb = notes_->GetNotebook(ctx, notebook_id); !nb) return kit::Fail(nb.error());
  }
  auto page = buildPage("", notebook_id, kDefaultPageColor, in);
  if (!page) return kit::Fail(page.error());
  page->ID = kit::NewID();
  auto order = notes_->NextPageSortOrder(ctx, notebook_id);
  if (!order) return kit::Fail(order.error());
  page->SortOrder = *order;
  // One reading of the clock serves both page times and the notebook's touch below, so the three
  // agree exactly.
  kit::Time now = nowUTC();
  page->CreatedAt = now;
  page->UpdatedAt = now;
  if (auto st = notes_->CreatePage(ctx, *page); !st) return kit::Fail(st.error());
  if (!notebook_id.empty()) {
    if (auto st = notes_->TouchNotebook(ctx, notebook_id, now); !st) return kit::Fail(st.error());
  }
  auto stored = notes_->GetPage(ctx, page->ID);
  if (!stored) return kit::Fail(stored.error());
  live_->Publish("created", notebook_id, stored->ID);
  return stored;
}

kit::Result<NotebookPage> Service::UpdatePage(const kit::Context& ctx, std::string_view notebook_id,
                                              std::string_view page_id, const PageInput& in) {
  // The lock must be held in a named variable until the function returns. Released earlier, two
  // saves could both read the same version, both pass the check and overwrite each other.
  auto held = pageLocks_.Lock(page_id);
  auto current = GetPage(ctx, notebook_id, page_id);
  if (!current) return kit::Fail(current.error());
  if (auto st = kit::CheckVersion(in.Version, current->UpdatedAt); !st) return kit::Fail(st.error());
  auto page = buildPage(page_id, notebook_id, current->Color, in);
  if (!page) return kit::Fail(page.error());
  page->SortOrder = current->SortOrder;
  page->CreatedAt = current->CreatedAt;
  // UpdatedAt doubles as the page's version, so it must move forward on each save even when the
  // clock has not moved or was set back. The plain clock time could repeat a version and let a
  // stale save through.
  page->UpdatedAt = kit::NextStamp(current->UpdatedAt, nowUTC());
  if (auto st = notes_->UpdatePage(ctx, *page); !st) return kit::Fail(st.error());
  auto stored = notes_->GetPage(ctx, page_id);
  if (!stored) return kit::Fail(stored.error());
  live_->Publish("updated", notebook_id, page_id);
  return stored;
}

kit::Status Service::DeletePage(const kit::Context& ctx, std::string_view notebook_id, std::string_view page_id) {
  auto held = pageLocks_.Lock(page_id);
  // Checks under the lock that the page is in the named notebook, so a wrong notebook id deletes
  // nothing and announces nothing.
  auto current = GetPage(ctx, notebook_id, page_id);
  if (!current) return kit::Fail(current.error());
  if (auto st = notes_->DeletePage(ctx, page_id); !st) return st;
  live_->Publish("deleted", notebook_id, page_id);
  return {};
}

// Leaves UpdatedAt alone, so opening a page does not make the version held by an editor stale.
// Nothing is published either.
kit::Result<NotebookPage> Service::TouchPage(const kit::Context& ctx, std::string_view notebook_id,
                                             std::string_view page_id) {
  auto current = GetPage(ctx, notebook_id, page_id);
  if (!current) return kit::Fail(current.error());
  if (auto st = notes_->TouchPage(ctx, page_id, nowUTC()); !st) return kit::Fail(st.error());
  return GetPage(ctx, notebook_id, page_id);
}

}  // namespace app::note
