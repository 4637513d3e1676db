// Moving notebooks within the tree, deleting whole subtrees and moving pages
// between notebooks. Each runs under the service's write lock and works on
// the notebook list it read once; walks of the stored tree stop at a node
// seen before, so a cycle in stored data ends them.
#include <map>
#include <set>

#include "app/note/service.h"
#include "internal/platform/staging.h"
#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/timefmt.h"

namespace app::note {

// An empty parent_id moves the notebook to the top level.
kit::Result<Notebook> Service::MoveNotebook(const kit::Context& ctx, std::string_view id, std::string_view parent_id) {
  if (id.empty()) return kit::Fail(kit::Error::Invalid("notebook id is required"));
  if (parent_id == id) return kit::Fail(kit::Error::Invalid("notebook cannot be its own parent"));
  // Held from the reading of the list to the write. Otherwise two moves, a under b and b under a,
  // could both pass the check and store a cycle.
  kit::MutexLock lock(writeMu_);
  auto all = notes_->ListNotebooks(ctx);
  if (!all) return kit::Fail(all.error());
  std::map<std::string, std::string, std::less<>> parentOf;
  for (const auto& nb : *all) parentOf.emplace(nb.ID, nb.ParentID);
  if (!parentOf.contains(id)) return kit::Fail(store::ErrNotebookNotFound);
  // Climbs from the new parent to the top. Meeting id on the way means that the parent lies below
  // it: with c in b in a, moving a under c visits c, b, a and is refused.
  if (!parent_id.empty()) {
    if (!parentOf.contains(parent_id)) return kit::Fail(store::ErrNotebookNotFound);
    std::set<std::string, std::less<>> seen;
    std::string cur(parent_id);
    while (!cur.empty()) {
      if (cur == id) return kit::Fail(kit::Error::Invalid("notebook cannot move into its child"));
      if (!seen.insert(cur).second) return kit::Fail("notebook tree has a cycle");
      // A parent that is not in the list ends the climb like a top-level notebook.
      auto it = parentOf.find(cur);
      cur = it == parentOf.end() ? std::string() : it->second;
    }
  }
  if (auto st = notes_->SetParent(ctx, id, parent_id, clock_->Now().UTC()); !st) return kit::Fail(st.error());
  live_->Publish("updated", id, "");
  return notes_->GetNotebook(ctx, id);
}

kit::Status Service::DeleteNotebook(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail(kit::Error::Invalid("notebook id is required"));
  kit::MutexLock lock(writeMu_);
  auto all = notes_->ListNotebooks(ctx);
  if (!all) return kit::Fail(all.error());
  bool found = false;
  for (const auto& nb : *all) found = found || nb.ID == id;
  if (!found) return kit::Fail(store::ErrNotebookNotFound);

  // The subtree, in the order of discovery.
  std::vector<std::string> order{std::string(id)};
  std::set<std::string, std::less<>> members{std::string(id)};
  // The list may name children before their parents, so it is scanned until a scan adds nothing.
  // The set keeps a cycle from adding a member twice.
  for (bool added = true; added;) {
    added = false;
    for (const auto& nb : *all) {
      if (members.contains(nb.ParentID) && !members.contains(nb.ID)) {
        members.insert(nb.ID);
        order.push_back(nb.ID);
        added = true;
      }
    }
  }

  // Passes from the leaves up: a member whose child is still in this pass's
  // set waits for the next pass.
  std::vector<std::string> pass = std::move(order);
  while (!pass.empty()) {
    std::set<std::string, std::less<>> inPass(pass.begin(), pass.end());
    std::set<std::string, std::less<>> hasChild;
    for (const auto& nb : *all) {
      if (inPass.contains(nb.ID)) hasChild.insert(nb.ParentID);
    }
    std::vector<std::string> waiting;
    for (const auto& m : pass) {
      if (hasChild.contains(m)) {
        waiting.push_back(m);
        continue;
      }
      // The row goes before the folder. If removing the folder fails, what remains is a folder
      // without a notebook, which SweepImages can collect, rather than a notebook without its
      // images.
      if (auto st = notes_->DeleteNotebook(ctx, m); !st) return st;
      live_->Publish("deleted", m, "");
      if (auto st = images_.RemoveNotebook(m); !st) return st;
    }
    // Nothing could be deleted in this pass, so the remaining members wait for each other, or one
    // for itself. Deletes of earlier passes stand.
    if (waiting.size() == pass.size()) return kit::Fail("notebook delete cycle");
    pass = std::move(waiting);
  }
  return {};
}

kit::Result<NotebookPage> Service::MovePage(const kit::Context& ctx, std::string_view notebook_id,
                                            std::string_view page_id, std::string_view target_id) {
  kit::MutexLock lock(writeMu_);
  // The page stays locked over the slow image copy: the body written at the
  // end is the one read here.
  auto held = pageLocks_.Lock(page_id);
  auto page = GetPage(ctx, notebook_id, page_id);
  if (!page) return kit::Fail(page.error());
  if (target_id == notebook_id) return page;
  // Checked before the copy, so an unknown target gets no image folder.
  if (!target_id.empty()) {
    if (auto nb = notes_->GetNotebook(ctx, target_id); !nb) return kit::Fail(nb.error());
  }
  // The files are copied before the new body is stored, so that it does not name images the target
  // lacks. Until that write succeeds, each failure has to remove the copies made here.
  auto copied = images_.CopyPage(page->Body, notebook_id, target_id);
  if (copied.err) {
    images_.RemoveCopied(copied.Copied.Created);
    return kit::Fail(*copied.err);
  }
  auto order = notes_->NextPageSortOrder(ctx, target_id);
  if (!order) {
    images_.RemoveCopied(copied.Copied.Created);
    return kit::Fail(order.error());
  }
  kit::Time now = clock_->Now().UTC();
  if (auto st = notes_->MovePage(ctx, page_id, target_id, copied.Copied.Body, *order, now); !st) {
    images_.RemoveCopied(copied.Copied.Created);
    return kit::Fail(st.error());
  }
  // From here on the stored body refers to the copies, so a failure no longer removes them.
  if (!notebook_id.empty()) {
    if (auto st = notes_->TouchNotebook(ctx, notebook_id, now); !st) return kit::Fail(st.error());
  }
  if (!target_id.empty()) {
    if (auto st = notes_->TouchNotebook(ctx, target_id, now); !st) return kit::Fail(st.error());
  }
  auto moved = notes_->GetPage(ctx, page_id);
  if (!moved) return kit::Fail(moved.error());
  // One event for each side: the old notebook loses the page and the new one gains it.
  live_->Publish("moved", notebook_id, page_id);
  live_->Publish("created", target_id, page_id);
  return moved;
}

kit::Result<int> Service::SweepImages(const kit::Context& ctx) {
  auto all = notes_->ListNotebooks(ctx);
  // Has to stop here: with an empty list each notebook's folder would look abandoned.
  if (!all) return kit::Fail(all.error());
  std::set<std::string, std::less<>> live;
  for (const auto& nb : *all) live.insert(nb.ID);
  auto removed = internal::platform::SweepFolder(images_.Dir(), [&](std::string_view name) {
    // Spares the root folder, the folders of stored notebooks, and names that could not be a
    // notebook id.
    return name != kRootImageFolder && ValidateID("notebook", name) && !live.contains(name);
  });
  if (!removed) return kit::Fail(kit::Wrap(removed.error(), "sweep notebook images"));
  return removed;
}

}  // namespace app::note
