/*
 * Answers the gateway's calls from scripted fixtures: the first fixture for a path registers one
 * handler with the server for any method, and later ones just add entries to the table that
 * handler searches.
 */
#include "testing/fakeaccount/gateway.h"

#include <mutex>

namespace testing::fakeaccount {

struct Gateway::Table {
  std::mutex mu;
  std::vector<Entry> entries;  // guarded by mu; newest last
};

std::string Gateway::Path(const std::string& platform, const std::string& action) {
  return "/api/" + platform + "/v1/" + action;
}

void Gateway::Fixture(const std::string& platform, const std::string& action, Reply reply,
                      std::map<std::string, std::string> match) {
  std::string path = Path(platform, action);
  auto& table = tables_[path];
  if (!table) {
    table = std::make_shared<Table>();
    // The handler shares ownership of the table, so it can still read the entries after this
    // object is gone.
    server_.On("*", path, [table](const Request& req) {
      std::lock_guard lk(table->mu);
      for (auto it = table->entries.rbegin(); it != table->entries.rend(); ++it) {
        bool ok = true;
        for (const auto& [key, want] : it->match) {
          // A key missing from the query gives nullopt, which differs even from an empty wanted
          // value.
          if (req.QueryValue(key) != want) ok = false;
        }
        if (ok) return it->reply;
      }
      return Reply::JSON(404, {{"code", 404}, {"message", "no fixture"}});
    });
  }
  std::lock_guard lk(table->mu);
  table->entries.push_back(Entry{std::move(match), std::move(reply)});
}

std::vector<Request> Gateway::Calls(const std::string& platform, const std::string& action) const {
  return server_.RequestsTo(Path(platform, action));
}

}  // namespace testing::fakeaccount
