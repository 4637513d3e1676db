#include "cmd/server/session_search.h"

#include <algorithm>
#include <set>
#include <string>

#include "harness/history/service.h"

namespace cmd::server {

namespace {

// The history search answers at most this many sessions per call.
constexpr int kSessionSearchPage = 100;

}  // namespace

kit::Result<std::vector<app::tool::GlobalSession>> mainSessionSearch::Search(const kit::Context& ctx,
                                                                             std::string_view query, int limit) {
  harness::persist::HistoryListQuery q;
  q.query = std::string(query);
  q.role = "main";
  q.limit = std::min(limit, kSessionSearchPage);
  std::vector<app::tool::GlobalSession> out;
  std::set<std::string> seen;
  for (;;) {
    auto page = hist_->List(ctx, q);
    if (!page) return kit::Fail(page.error());
    if (page->total > limit) {
      return kit::Failf("search global session: matches {} exceed limit {}", page->total, limit);
    }
    for (const auto& s : page->items) {
      // A session updated between two pages may come back on the next one.
      if (!seen.insert(s.instance_id).second) continue;
      out.push_back(app::tool::GlobalSession{s.instance_id, s.title, s.snippet});
    }
    q.offset += static_cast<int>(page->items.size());
    if (page->items.empty() || q.offset >= page->total) break;
  }
  return out;
}

}  // namespace cmd::server
