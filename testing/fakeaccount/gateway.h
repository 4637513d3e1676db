// Scripted replies of the fake's platform data gateway
// ("/api/<platform>/v1/<action>"), keyed by platform and action, each
// optionally only for requests whose query holds given values, with any
// status and body. The newest matching fixture answers; an action without
// one answers 404. Requests stay in the server's journal. Safe from any
// thread; fixtures outlive the Gateway object with the server's scripts.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/fakeaccount/fakeaccount.h"

namespace testing::fakeaccount {

class Gateway {
 public:
  explicit Gateway(Server& server) : server_(server) {}

  // match: query keys to the first value each must have (decoded).
  void Fixture(const std::string& platform, const std::string& action, Reply reply,
               std::map<std::string, std::string> match = {});
  // The gateway path of an action.
  static std::string Path(const std::string& platform, const std::string& action);
  // The journal's requests to that action.
  std::vector<Request> Calls(const std::string& platform, const std::string& action) const;

 private:
  struct Entry {
    std::map<std::string, std::string> match;
    Reply reply;
  };
  struct Table;
  Server& server_;
  std::map<std::string, std::shared_ptr<Table>> tables_;  // by path; guarded by the caller's thread
};

}  // namespace testing::fakeaccount
