// Fixtures of the account service's platform data gateway, keyed by
// platform and action ("/api/<platform>/v1/<action>", any method), each
// with optional query pairs that a request must carry. The rule with the
// most query pairs that all match answers; a request no rule matches gets
// 404 {"message":"no gateway fixture"}. Replies may have any status.
// Safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fakeaccount/fakeaccount.h"

namespace testing::fakeaccount {

class GatewayFixtures {
 public:
  explicit GatewayFixtures(Server& server) : server_(server), rules_(std::make_shared<Rules>()) {}

  // Replaces the rule of the same platform, action and query.
  void Set(const std::string& platform, const std::string& action, Reply reply,
           std::map<std::string, std::string> query = {});
  // The gateway path of a platform's action.
  static std::string Path(const std::string& platform, const std::string& action);

 private:
  struct Rule {
    std::map<std::string, std::string> query;
    Reply reply;
  };
  struct Rules {
    std::mutex mu;
    std::map<std::string, std::vector<Rule>> by_path;  // guarded by mu
  };
  Server& server_;
  std::shared_ptr<Rules> rules_;
};

}  // namespace testing::fakeaccount
