/*
 * Lets the tools and the global search reach the content services through interfaces of their own.
 * An adapter forwards each call to the service it holds, rebuilding inputs as the service's
 * structs where the two sides differ, and hands back the result or the error; search hits are
 * converted on the way out. Adapters keep no state but the shared service pointer and do not check
 * the values they pass on. They are made by adapt, which turns a null service into a null
 * interface, and the functions at the end choose the adapter and the interface it is seen through.
 */
#include "app/tool/services.h"

#include <utility>

#include "app/briefing/service.h"
#include "app/discover/service.h"
#include "app/kanban/service.h"
#include "app/note/service.h"
#include "app/plan/service.h"
#include "app/profile/service.h"

namespace app::tool {

namespace {

// Base of the adapters. They inherit from it privately, so svc_ stays out of reach of code that
// holds an adapter, while their using-declarations take over its constructor and keep it public.
template <typename S>
class serviceHolder {
 public:
  explicit serviceHolder(std::shared_ptr<S> svc) : svc_(std::move(svc)) {}

 protected:
  // Not null in an adapter that adapt made, which is why the methods use it without a check.
  // Shared ownership keeps the service alive as long as the adapter.
  std::shared_ptr<S> svc_;
};

// ---- profile

class ProfileAdapter : public Profile, serviceHolder<profile::Service> {
 public:
  using serviceHolder::serviceHolder;
  kit::Result<store::UserProfile> Get(const kit::Context& ctx) override { return svc_->Get(ctx); }
  kit::Result<store::UserProfile> Save(const kit::Context& ctx, const ProfileSaveInput& in) override {
    // Filled by position, in the order of the fields of profile::SaveInput; the empty braces leave
    // the items to the loop, which keeps their order.
    profile::SaveInput s{in.DisplayName, in.Summary, {}};
    for (const ProfileItemInput& it : in.Items) s.Items.push_back({it.Kind, it.Title, it.Content, it.Source, it.SourceRef});
    return svc_->Save(ctx, s);
  }
};

// ---- notebooks

note::NotebookInput toNotebookInput(const NoteNotebookInput& in) {
  // One mapping for create and update, so a field added to both structs has to be added here once.
  // The values go by position: an order that differs from NotebookInput would still compile where
  // the types agree.
  return note::NotebookInput{in.Title, in.Description, in.Color, in.Pinned, in.ParentID, in.Bare};
}

// Taken by value so that the fields can be moved out of the hits instead of copied; the caller
// gives up its vector with std::move.
std::vector<GlobalNoteHit> toNoteHits(std::vector<note::SearchHit> hits) {
  std::vector<GlobalNoteHit> out;
  out.reserve(hits.size());
  // The reference is not const, as moving from a const hit would silently copy.
  for (note::SearchHit& h : hits) {
    out.push_back(GlobalNoteHit{std::move(h.Kind), std::move(h.Notebook), std::move(h.Page), std::move(h.Snippet),
                                std::move(h.Fields)});
  }
  return out;
}

// Serves two interfaces with one class: Notes for the notebook tools and globalNotes for the
// global search. NotesOf and GlobalNotesOf each make an adapter of their own, and both use the
// service they are given.
class NotesAdapter : public Notes, public globalNotes, serviceHolder<note::Service> {
 public:
  using serviceHolder::serviceHolder;
  kit::Result<store::Notebook> CreateNotebook(const kit::Context& ctx, const NoteNotebookInput& in) override {
    return svc_->CreateNotebook(ctx, toNotebookInput(in));
  }
  kit::Result<store::NotebookPage> CreatePage(const kit::Context& ctx, std::string_view notebook_id,
                                              const NotePageInput& in) override {
    return svc_->CreatePage(ctx, notebook_id, note::PageInput{in.Title, in.Body, in.Color});
  }
  kit::Status DeleteNotebook(const kit::Context& ctx, std::string_view id) override {
    return svc_->DeleteNotebook(ctx, id);
  }
  // Both ids are string views, so swapping them would compile; the notebook comes first, here and
  // in the other page calls. The adapter copies neither, so the text has to live until the call
  // returns.
  kit::Status DeletePage(const kit::Context& ctx, std::string_view notebook_id, std::string_view page_id) override {
    return svc_->DeletePage(ctx, notebook_id, page_id);
  }
  kit::Result<store::Notebook> GetNotebook(const kit::Context& ctx, std::string_view id) override {
    return svc_->GetNotebook(ctx, id);
  }
  kit::Result<store::NotebookPage> GetPage(const kit::Context& ctx, std::string_view notebook_id,
                                           std::string_view page_id) override {
    return svc_->GetPage(ctx, notebook_id, page_id);
  }
  kit::Result<std::vector<store::Notebook>> ListNotebooks(const kit::Context& ctx) override {
    return svc_->ListNotebooks(ctx);
  }
  kit::Result<std::vector<store::NotebookPage>> ListPages(const kit::Context& ctx,
                                                          std::string_view notebook_id) override {
    return svc_->ListPages(ctx, notebook_id);
  }
  kit::Result<std::vector<GlobalNoteHit>> Search(const kit::Context& ctx, std::string_view query, int limit) override {
    auto hits = svc_->Search(ctx, query, limit);
    // A failed search returns before *hits is read, as there is no value to read then. An empty
    // list of hits is no failure: it becomes an empty vector.
    if (!hits) return kit::Fail(hits.error());
    return toNoteHits(std::move(*hits));
  }
  kit::Result<store::Notebook> UpdateNotebook(const kit::Context& ctx, std::string_view id,
                                              const NoteNotebookInput& in) override {
    return svc_->UpdateNotebook(ctx, id, toNotebookInput(in));
  }
  kit::Result<store::NotebookPage> UpdatePage(const kit::Context& ctx, std::string_view notebook_id,
                                              std::string_view page_id, const NotePageInput& in) override {
    return svc_->UpdatePage(ctx, notebook_id, page_id, note::PageInput{in.Title, in.Body, in.Color});
  }
};

// ---- plans

plan::ItemInput toPlanInput(const PlanItemInput& in) {
  // The order follows plan::ItemInput. Create and Update both come through here, so the two cannot
  // drift apart.
  return plan::ItemInput{in.Title, in.Notes, in.Start, in.End, in.AllDay, in.Status};
}

class PlansAdapter : public Plans, public globalPlans, serviceHolder<plan::Service> {
 public:
  using serviceHolder::serviceHolder;
  kit::Result<store::PlanItem> AddRef(const kit::Context& ctx, std::string_view item_id,
                                      const PlanRefInput& in) override {
    return svc_->AddRef(ctx, item_id, plan::RefInput{in.Kind, in.ID, in.Aux});
  }
  kit::Result<store::PlanItem> Create(const kit::Context& ctx, const PlanItemInput& in) override {
    return svc_->Create(ctx, toPlanInput(in));
  }
  kit::Status Delete(const kit::Context& ctx, std::string_view id) override { return svc_->Delete(ctx, id); }
  kit::Result<store::PlanItem> DeleteRef(const kit::Context& ctx, std::string_view item_id,
                                         std::string_view ref_id) override {
    return svc_->DeleteRef(ctx, item_id, ref_id);
  }
  kit::Result<store::PlanItem> Get(const kit::Context& ctx, std::string_view id) override { return svc_->Get(ctx, id); }
  kit::Result<std::vector<store::PlanItem>> List(const kit::Context& ctx,
                                                 const store::PlanListFilter& filter) override {
    return svc_->List(ctx, filter);
  }
  kit::Result<std::vector<GlobalPlanHit>> Search(const kit::Context& ctx, std::string_view query, int limit) override {
    auto hits = svc_->Search(ctx, query, limit);
    if (!hits) return kit::Fail(hits.error());
    std::vector<GlobalPlanHit> out;
    // The size is known, so one allocation is enough; each hit is then moved out of *hits, a local
    // result that nothing reads afterwards.
    out.reserve(hits->size());
    for (plan::SearchHit& h : *hits) out.push_back({std::move(h.Item), std::move(h.Snippet), std::move(h.Fields)});
    return out;
  }
  kit::Result<store::PlanItem> Update(const kit::Context& ctx, std::string_view id, const PlanItemInput& in) override {
    return svc_->Update(ctx, id, toPlanInput(in));
  }
};

// ---- kanban

kanban::ColumnInput toColumnInput(const KanbanColumnInput& in) {
  // Braces refuse narrowing, so if a number field here becomes wider than its counterpart in
  // kanban::ColumnInput, the build breaks instead of the value being cut off.
  return kanban::ColumnInput{in.Title, in.Color, in.X, in.Y, in.Width, in.Height, in.ShowNumbers};
}
kanban::ItemInput toKanbanItemInput(const KanbanItemInput& in) {
  // Done stands between Title and Color here, unlike in the column mapping above, so the two lists
  // cannot be copied from one another.
  return kanban::ItemInput{in.Title, in.Done, in.Color, in.ShowNumbers};
}

// Boards, columns and items all go to the same kanban::Service. A new column names its board and a
// new item its column; after that, reading, updating and deleting take the column's or item's own
// id alone.
class KanbanAdapter : public Kanbans, public globalKanban, serviceHolder<kanban::Service> {
 public:
  using serviceHolder::serviceHolder;
  kit::Result<std::vector<store::KanbanBoard>> List(const kit::Context& ctx) override { return svc_->List(ctx); }
  kit::Result<store::KanbanBoard> Load(const kit::Context& ctx, std::string_view board_id) override {
    return svc_->Load(ctx, board_id);
  }
  kit::Result<store::KanbanBoard> Create(const kit::Context& ctx, std::string_view title) override {
    return svc_->Create(ctx, title);
  }
  kit::Result<store::KanbanBoard> UpdateTitle(const kit::Context& ctx, std::string_view board_id,
                                              std::string_view title) override {
    return svc_->UpdateTitle(ctx, board_id, title);
  }
  kit::Status Delete(const kit::Context& ctx, std::string_view board_id) override {
    return svc_->Delete(ctx, board_id);
  }
  // mode is forwarded as it is; this layer knows no list of modes.
  kit::Result<store::KanbanBoard> SaveArrange(const kit::Context& ctx, std::string_view board_id,
                                              std::string_view mode) override {
    return svc_->SaveArrange(ctx, board_id, mode);
  }
  kit::Result<store::KanbanColumn> CreateColumn(const kit::Context& ctx, std::string_view board_id,
                                                const KanbanColumnInput& in) override {
    return svc_->CreateColumn(ctx, board_id, toColumnInput(in));
  }
  kit::Result<store::KanbanColumn> GetColumn(const kit::Context& ctx, std::string_view column_id) override {
    return svc_->GetColumn(ctx, column_id);
  }
  kit::Result<store::KanbanColumn> UpdateColumn(const kit::Context& ctx, std::string_view column_id,
                                                const KanbanColumnInput& in) override {
    return svc_->UpdateColumn(ctx, column_id, toColumnInput(in));
  }
  kit::Status DeleteColumn(const kit::Context& ctx, std::string_view column_id) override {
    return svc_->DeleteColumn(ctx, column_id);
  }
  kit::Result<store::KanbanItem> CreateItem(const kit::Context& ctx, std::string_view column_id,
                                            const KanbanItemInput& in) override {
    return svc_->CreateItem(ctx, column_id, toKanbanItemInput(in));
  }
  kit::Result<store::KanbanItem> GetItem(const kit::Context& ctx, std::string_view item_id) override {
    return svc_->GetItem(ctx, item_id);
  }
  kit::Result<store::KanbanItem> UpdateItem(const kit::Context& ctx, std::string_view item_id,
                                            const KanbanItemInput& in) override {
    return svc_->UpdateItem(ctx, item_id, toKanbanItemInput(in));
  }
  // column_id is the column to move to and index the place in it. Neither is checked here, so a
  // negative or too large index reaches the service unchanged.
  kit::Result<store::KanbanItem> MoveItem(const kit::Context& ctx, std::string_view item_id,
                                          std::string_view column_id, int64_t index) override {
    return svc_->MoveItem(ctx, item_id, column_id, index);
  }
  kit::Status DeleteItem(const kit::Context& ctx, std::string_view item_id) override {
    return svc_->DeleteItem(ctx, item_id);
  }
  kit::Result<std::vector<GlobalKanbanHit>> Search(const kit::Context& ctx, std::string_view query,
                                                   int limit) override {
    auto hits = svc_->Search(ctx, query, limit);
    if (!hits) return kit::Fail(hits.error());
    std::vector<GlobalKanbanHit> out;
    out.reserve(hits->size());
    // Nine values by position, which have to match the order of GlobalKanbanHit. BoardTitle and
    // ColumnTitle stand side by side, where a swap could easily go unnoticed.
    for (kanban::SearchHit& h : *hits) {
      out.push_back(GlobalKanbanHit{std::move(h.Kind), std::move(h.Board), std::move(h.Column), std::move(h.Item),
                                    std::move(h.BoardID), std::move(h.BoardTitle), std::move(h.ColumnTitle),
                                    std::move(h.Snippet), std::move(h.Fields)});
    }
    return out;
  }
};

// ---- discover

class DiscoverAdapter : public Discover, serviceHolder<discover::Service> {
 public:
  using serviceHolder::serviceHolder;
  kit::Result<std::vector<store::DiscoverFollow>> ListFollows(const kit::Context& ctx) override {
    return svc_->ListFollows(ctx);
  }
  kit::Result<store::DiscoverFollow> GetFollow(const kit::Context& ctx, std::string_view id) override {
    return svc_->GetFollow(ctx, id);
  }
  // Finds a follow without its id. platform comes before handle, and as both are string views a
  // swap would compile.
  kit::Result<store::DiscoverFollow> GetFollowByPlatformHandle(const kit::Context& ctx, std::string_view platform,
                                                               std::string_view handle) override {
    return svc_->GetFollowByPlatformHandle(ctx, platform, handle);
  }
  kit::Result<store::DiscoverFollow> CreateFollow(const kit::Context& ctx, const DiscoverFollowInput& in) override {
    return svc_->CreateFollow(ctx, toFollowInput(in));
  }
  kit::Result<store::DiscoverFollow> UpdateFollow(const kit::Context& ctx, std::string_view id,
                                                  const DiscoverFollowInput& in) override {
    return svc_->UpdateFollow(ctx, id, toFollowInput(in));
  }
  kit::Status DeleteFollow(const kit::Context& ctx, std::string_view id) override { return svc_->DeleteFollow(ctx, id); }
  kit::Result<std::vector<std::string>> ListDays(const kit::Context& ctx, std::string_view kind) override {
    return svc_->ListDays(ctx, kind);
  }
  // The filter type belongs to the store and is used on both sides, so it needs no conversion; the
  // news and post filters below work the same way.
  kit::Result<std::vector<store::DiscoverHot>> ListHots(const kit::Context& ctx,
                                                        const store::DiscoverHotFilter& filter) override {
    return svc_->ListHots(ctx, filter);
  }
  kit::Result<store::DiscoverHot> GetHot(const kit::Context& ctx, std::string_view id) override {
    return svc_->GetHot(ctx, id);
  }
  kit::Result<std::vector<store::DiscoverHot>> ReplaceHots(const kit::Context& ctx, std::string_view day,
                                                           std::string_view platform,
                                                           const std::vector<DiscoverHotInput>& in) override {
    // The items are rebuilt as the service's own type, in the order given. An empty list is still
    // passed on, as a replacement with no items; the adapter does not skip the call.
    std::vector<discover::HotInput> items;
    for (const DiscoverHotInput& h : in) {
      items.push_back({h.Rank, h.Title, h.Heat, h.Summary, h.URL, h.SourceRef, h.FetchedAt});
    }
    return svc_->ReplaceHots(ctx, day, platform, items);
  }
  kit::Result<std::vector<store::DiscoverNews>> ListNews(const kit::Context& ctx,
                                                         const store::DiscoverNewsFilter& filter) override {
    return svc_->ListNews(ctx, filter);
  }
  kit::Result<store::DiscoverNews> GetNews(const kit::Context& ctx, std::string_view id) override {
    return svc_->GetNews(ctx, id);
  }
  // News is replaced by day alone, while hots also take a platform and follow posts a follow.
  kit::Result<std::vector<store::DiscoverNews>> ReplaceNews(const kit::Context& ctx, std::string_view day,
                                                            const std::vector<DiscoverNewsInput>& in) override {
    std::vector<discover::NewsInput> items;
    for (const DiscoverNewsInput& n : in) {
      items.push_back({n.Source, n.Region, n.Title, n.Summary, n.URL, n.Cover, n.PublishedAt, n.SourceRef,
                       n.FetchedAt});
    }
    return svc_->ReplaceNews(ctx, day, items);
  }
  kit::Result<std::vector<store::DiscoverFollowPost>> ListFollowPosts(
      const kit::Context& ctx, const store::DiscoverFollowPostFilter& filter) override {
    return svc_->ListFollowPosts(ctx, filter);
  }
  kit::Result<store::DiscoverFollowPost> GetFollowPost(const kit::Context& ctx, std::string_view id) override {
    return svc_->GetFollowPost(ctx, id);
  }
  kit::Result<std::vector<store::DiscoverFollowPost>> ReplaceFollowPosts(
      const kit::Context& ctx, std::string_view day, std::string_view follow_id,
      const std::vector<DiscoverPostInput>& in) override {
    // The follow id goes beside the list and not into each post, so one call covers the posts of
    // one follow on one day.
    std::vector<discover::PostInput> items;
    for (const DiscoverPostInput& p : in) {
      items.push_back({p.Text, p.MediaHint, p.URL, p.Likes, p.PublishedAt, p.SourceRef, p.FetchedAt});
    }
    return svc_->ReplaceFollowPosts(ctx, day, follow_id, items);
  }

 private:
  // Static, as it needs no service. CreateFollow and UpdateFollow share it, so both hand over the
  // same seven fields in the same order.
  static discover::FollowInput toFollowInput(const DiscoverFollowInput& in) {
    return discover::FollowInput{in.Platform, in.Handle, in.DisplayName, in.Avatar, in.URL, in.ExternalID,
                                 in.LastPostAt};
  }
};

// ---- briefings

class BriefingsAdapter : public Briefings, serviceHolder<briefing::Service> {
 public:
  using serviceHolder::serviceHolder;
  kit::Status DeleteByDay(const kit::Context& ctx, std::string_view day) override {
    return svc_->DeleteByDay(ctx, day);
  }
  kit::Result<store::Briefing> Get(const kit::Context& ctx, std::string_view day) override {
    return svc_->Get(ctx, day);
  }
  kit::Result<std::vector<std::string>> ListDays(const kit::Context& ctx) override { return svc_->ListDays(ctx); }
  kit::Result<store::Briefing> Save(const kit::Context& ctx, const BriefingSaveInput& in) override {
    briefing::SaveInput s{in.Day, {}};
    // Bodies keep their order, and the service numbers them from it: x and y in one save get the
    // sort orders 1 and 2. Blank bodies are not dropped here, so the index in an error such as
    // "briefing item 1 body is required" still points at the caller's own item.
    for (const std::string& body : in.Bodies) s.Items.push_back({body});
    return svc_->Save(ctx, s);
  }
};

// Adapter and Interface are named by the caller, S is deduced from the pointer. The returned
// pointer still destroys the object as an Adapter, because make_shared recorded the real type.
template <typename Adapter, typename Interface, typename S>
std::shared_ptr<Interface> adapt(std::shared_ptr<S> svc) {
  // Without this the adapter would exist but hold null, and a tool could not see from its own
  // pointer that the service is missing.
  if (!svc) return nullptr;
  return std::make_shared<Adapter>(std::move(svc));
}

}  // namespace

// Like the functions after it, this makes a new adapter per call; two adapters made from one
// service pointer act on the same service.
std::shared_ptr<Profile> ProfileOf(std::shared_ptr<profile::Service> svc) {
  return adapt<ProfileAdapter, Profile>(std::move(svc));
}
std::shared_ptr<Notes> NotesOf(std::shared_ptr<note::Service> svc) { return adapt<NotesAdapter, Notes>(std::move(svc)); }
std::shared_ptr<Plans> PlansOf(std::shared_ptr<plan::Service> svc) { return adapt<PlansAdapter, Plans>(std::move(svc)); }
std::shared_ptr<Kanbans> KanbansOf(std::shared_ptr<kanban::Service> svc) {
  return adapt<KanbanAdapter, Kanbans>(std::move(svc));
}
std::shared_ptr<Discover> DiscoverOf(std::shared_ptr<discover::Service> svc) {
  return adapt<DiscoverAdapter, Discover>(std::move(svc));
}
std::shared_ptr<Briefings> BriefingsOf(std::shared_ptr<briefing::Service> svc) {
  return adapt<BriefingsAdapter, Briefings>(std::move(svc));
}
// The same adapter class as in NotesOf, seen through globalNotes, so the search source and the
// notebook tools can share one service.
std::shared_ptr<globalNotes> GlobalNotesOf(std::shared_ptr<note::Service> svc) {
  return adapt<NotesAdapter, globalNotes>(std::move(svc));
}
std::shared_ptr<globalPlans> GlobalPlansOf(std::shared_ptr<plan::Service> svc) {
  return adapt<PlansAdapter, globalPlans>(std::move(svc));
}
std::shared_ptr<globalKanban> GlobalKanbanOf(std::shared_ptr<kanban::Service> svc) {
  return adapt<KanbanAdapter, globalKanban>(std::move(svc));
}

}  // namespace app::tool
