// Instance categories: a tree of titled, coloured folders of instances, and
// the colour mark of single instances. Arguments are checked before the
// service lock; every check-then-write runs under it.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "harness/history/service.h"
#include "kit/mutex.h"
#include "kit/text.h"

namespace harness::history {

namespace {

// Trims the title and measures it in characters, not bytes, so a title in a multi-byte script gets
// the same room as an ASCII one.
kit::Result<std::string> normalizeCategoryTitle(std::string_view title) {
  std::string_view t = kit::TrimSpace(title);
  if (t.empty()) return kit::Fail("category title is required");
  if (kit::RuneCount(t) > kMaxCategoryTitle) {
    return kit::Failf("category title must be at most {} characters", kMaxCategoryTitle);
  }
  return std::string(t);
}

// Takes only an exact entry of kMarkColors after trimming. Case matters: " blue " gives "blue",
// while "Blue" is refused.
kit::Result<std::string> normalizeMarkColor(std::string_view color) {
  std::string_view c = kit::TrimSpace(color);
  if (std::find(std::begin(kMarkColors), std::end(kMarkColors), c) == std::end(kMarkColors)) {
    return kit::Failf("unknown mark color {}", c);
  }
  return std::string(c);
}

}  // namespace

kit::Result<std::vector<persist::SessionCategory>> Service::ListCategories(const kit::Context& ctx) {
  kit::MutexLock lk(mu_);
  return categories_->ListSessionCategories(ctx);
}

// A blank parent_id makes a top-level category. The parent is looked up under the same lock as the
// insert, so DeleteCategory cannot remove it in between.
kit::Result<persist::SessionCategory> Service::CreateCategory(const kit::Context& ctx, std::string_view parent_id,
                                                              std::string_view title, std::string_view color) {
  auto t = normalizeCategoryTitle(title);
  if (!t) return kit::Fail(t.error());
  auto c = normalizeMarkColor(color);
  if (!c) return kit::Fail(c.error());
  std::string parent(kit::TrimSpace(parent_id));

  kit::MutexLock lk(mu_);
  if (!parent.empty()) {
    if (auto p = categories_->GetSessionCategory(ctx, parent); !p) return kit::Fail(p.error());
  }
  persist::SessionCategory cat;
  cat.id = core::NewID();
  cat.parent_id = std::move(parent);
  cat.title = std::move(*t);
  cat.color = std::move(*c);
  cat.created_at = clock_->Now();
  // Copied, not read from the clock again, so a new category has equal times.
  cat.updated_at = cat.created_at;
  if (auto st = categories_->CreateSessionCategory(ctx, cat); !st) return kit::Fail(st.error());
  return cat;
}

// Updates the title, then reads the category back under the same lock, so the result is the stored
// state without another method's change mixed in.
kit::Result<persist::SessionCategory> Service::RenameCategory(const kit::Context& ctx, std::string_view id,
                                                              std::string_view title) {
  if (id.empty()) return kit::Fail("category id is required");
  auto t = normalizeCategoryTitle(title);
  if (!t) return kit::Fail(t.error());
  kit::MutexLock lk(mu_);
  if (auto st = categories_->UpdateSessionCategoryTitle(ctx, id, *t, clock_->Now()); !st) return kit::Fail(st.error());
  return categories_->GetSessionCategory(ctx, id);
}

kit::Result<persist::SessionCategory> Service::SetCategoryColor(const kit::Context& ctx, std::string_view id,
                                                                std::string_view color) {
  if (id.empty()) return kit::Fail("category id is required");
  auto c = normalizeMarkColor(color);
  if (!c) return kit::Fail(c.error());
  kit::MutexLock lk(mu_);
  if (auto st = categories_->SetSessionCategoryColor(ctx, id, *c, clock_->Now()); !st) return kit::Fail(st.error());
  return categories_->GetSessionCategory(ctx, id);
}

// Puts a category under a new parent, or at the top level when parent_id is blank. The parent is
// trimmed, the id is used as given. The tree is loaded, checked and changed under one lock, since
// two moves that were checked separately could together close a cycle.
kit::Result<persist::SessionCategory> Service::MoveCategory(const kit::Context& ctx, std::string_view id,
                                                            std::string_view parent_id) {
  if (id.empty()) return kit::Fail("category id is required");
  std::string parent(kit::TrimSpace(parent_id));
  if (parent == id) return kit::Fail("category cannot be its own parent");

  kit::MutexLock lk(mu_);
  auto all = categories_->ListSessionCategories(ctx);
  if (!all) return kit::Fail(all.error());
  std::unordered_map<std::string, std::string> parent_of;
  // Maps each category to its parent; an empty parent marks the top level and ends the walk below.
  for (const auto& c : *all) parent_of.emplace(c.id, c.parent_id);
  if (!parent_of.contains(std::string(id))) return kit::Failf("session category {} not found", id);
  if (!parent.empty()) {
    if (!parent_of.contains(parent)) return kit::Failf("session category {} not found", parent);
    // Up from the new parent: meeting the moving category means the parent is
    // one of its descendants. The visited set ends the walk on a cycle in
    // stored data, which no operation here creates.
    std::unordered_set<std::string> visited;
    // With child in root and grandchild in child, moving root under grandchild visits grandchild,
    // child and then root, which equals id, so the move is refused. Under an unrelated parent the
    // walk runs out at the top level and the move goes on.
    std::string cur = parent;
    while (!cur.empty() && visited.insert(cur).second) {
      if (cur == id) return kit::Fail("category cannot move into its child");
      auto it = parent_of.find(cur);
      // A parent id without a stored category ends the chain as the top level does.
      if (it == parent_of.end()) break;
      cur = it->second;
    }
  }
  if (auto st = categories_->SetSessionCategoryParent(ctx, id, parent, clock_->Now()); !st) {
    return kit::Fail(st.error());
  }
  return categories_->GetSessionCategory(ctx, id);
}

kit::Result<persist::SessionCategoryRemoval> Service::DeleteCategory(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail("category id is required");
  kit::MutexLock lk(mu_);
  return categories_->DeleteSessionCategory(ctx, id);
}

// Files an instance in a category. A blank category_id clears the filing and skips the lookup, as
// there is no category to find.
kit::Status Service::SetCategory(std::string_view instance_id, std::string_view category_id) {
  std::string_view instance = kit::TrimSpace(instance_id);
  std::string_view category = kit::TrimSpace(category_id);
  if (instance.empty()) return kit::Fail("instance id is required");
  // The method takes no context, so its store calls run on a background one that no caller can
  // cancel.
  const kit::Context ctx = kit::Context::Background();
  kit::MutexLock lk(mu_);
  if (!category.empty()) {
    if (auto c = categories_->GetSessionCategory(ctx, category); !c) return kit::Fail(c.error());
  }
  return categories_->SetSessionCategory(ctx, instance, category);
}

// Marks one instance, with the same colours that categories take. The write goes through repo_,
// not categories_.
kit::Status Service::SetColor(std::string_view instance_id, std::string_view color) {
  std::string_view instance = kit::TrimSpace(instance_id);
  if (instance.empty()) return kit::Fail("instance id is required");
  auto c = normalizeMarkColor(color);
  if (!c) return kit::Fail(c.error());
  kit::MutexLock lk(mu_);
  return repo_->SetColor(kit::Context::Background(), instance, *c);
}

}  // namespace harness::history
