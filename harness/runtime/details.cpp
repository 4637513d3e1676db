// The instance details, changed on the manager's held instances and stored.
#include "harness/runtime/runtime.h"

#include "harness/workspace/workspace.h"
#include "kit/text.h"

namespace harness::runtime {

kit::Result<core::SnapshotInstance> Details::Rename(std::string_view id, std::string_view title) {
  auto t = std::string(kit::TrimSpace(title));
  // Tested after trimming, so a title of blanks alone is refused.
  if (t.empty()) return kit::Failf("title is required");
  auto s = rt_->session(id);
  if (!s) return kit::Fail(s.error());
  {
    kit::ScopedLock lock(**s);
    (*s)->Title = t;
    (*s)->UpdatedAt = rt_->clock_->Now();
  }
  // Runs after the block above has released the session lock.
  if (auto st = rt_->persist(*s); !st) return kit::Fail(st.error());
  return (*s)->ListItem();
}

kit::Result<core::SnapshotInstance> Details::SetColor(std::string_view id, std::string_view color) {
  auto s = rt_->session(id);
  if (!s) return kit::Fail(s.error());
  auto c = std::string(kit::TrimSpace(color));
  // Stored first, so a failed write leaves the held instance with its old colour. Unlike Rename,
  // this does not touch UpdatedAt.
  if (auto st = rt_->historian_->SetColor((*s)->ID, c); !st) return kit::Fail(st.error());
  {
    kit::ScopedLock lock(**s);
    (*s)->Color = c;
  }
  return (*s)->ListItem();
}

kit::Result<core::SnapshotInstance> Details::SetCategory(std::string_view id, std::string_view category_id) {
  auto s = rt_->session(id);
  if (!s) return kit::Fail(s.error());
  // The same order as SetColor: the store must accept the category before the held instance shows
  // it.
  if (auto st = rt_->historian_->SetCategory((*s)->ID, category_id); !st) return kit::Fail(st.error());
  {
    // The historian stores the id trimmed; the instance holds the same text.
    kit::ScopedLock lock(**s);
    (*s)->CategoryID = std::string(kit::TrimSpace(category_id));
  }
  return (*s)->ListItem();
}

// Updates only the instances held in memory and writes nothing to the store. Empty ids and ids not
// held are skipped, and the category is kept as given, without the trimming SetCategory does.
void Details::RememberCategories(const std::vector<std::string>& ids, std::string_view category_id) {
  if (ids.empty()) return;
  kit::MutexLock lock(rt_->sessionsLock());
  for (const auto& id : ids) {
    if (id.empty()) continue;
    auto it = rt_->sessions_.find(id);
    if (it == rt_->sessions_.end()) continue;
    // Each instance is locked while the sessions lock is held, so code that holds an instance's
    // lock must not wait for the sessions lock.
    kit::ScopedLock inner(*it->second);
    it->second->CategoryID = std::string(category_id);
  }
}

kit::Result<core::SnapshotInstance> Details::SetWorkspace(std::string_view id, std::string_view path) {
  auto s = rt_->session(id);
  if (!s) return kit::Fail(s.error());
  // The path must both resolve and open before anything changes, so a bad one leaves the old
  // workspace in place. The instance then holds the opened workspace's root, not the text passed
  // in.
  auto p = rt_->resolveWorkspace(kit::Context::Background(), path, (*s)->ID);
  if (!p) return kit::Fail(p.error());
  auto ws = workspace::Open(*p);
  if (!ws) return kit::Fail(ws.error());
  {
    kit::ScopedLock lock(**s);
    (*s)->Workspace = ws->Root;
    (*s)->UpdatedAt = rt_->clock_->Now();
  }
  if (auto st = rt_->persist(*s); !st) return kit::Fail(st.error());
  return (*s)->ListItem();
}

}  // namespace harness::runtime
