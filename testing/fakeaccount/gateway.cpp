#include "testing/fakeaccount/gateway.h"

#include <fmt/format.h>

namespace testing::fakeaccount {

std::string GatewayFixtures::Path(const std::string& platform, const std::string& action) {
  return fmt::format("/api/{}/v1/{}", platform, action);
}

void GatewayFixtures::Set(const std::string& platform, const std::string& action, Reply reply,
                          std::map<std::string, std::string> query) {
  const std::string path = Path(platform, action);
  bool first = false;
  {
    std::lock_guard lk(rules_->mu);
    auto& list = rules_->by_path[path];
    first = list.empty();
    std::erase_if(list, [&](const Rule& r) { return r.query == query; });
    list.push_back(Rule{std::move(query), std::move(reply)});
  }
  if (!first) return;
  server_.On("*", path, [rules = rules_, path](const Request& req) {
    std::lock_guard lk(rules->mu);
    const Rule* best = nullptr;
    for (const auto& rule : rules->by_path[path]) {
      bool match = true;
      for (const auto& [k, v] : rule.query) {
        if (req.QueryValue(k) != v) {
          match = false;
          break;
        }
      }
      if (match && (!best || rule.query.size() > best->query.size())) best = &rule;
    }
    if (!best) return Reply::JSON(404, {{"message", "no gateway fixture"}});
    return best->reply;
  });
}

}  // namespace testing::fakeaccount
