// The fake's preset and release calls: the cloud presets, the agent-call
// counter, the release check and release files that stall on request or
// never end.
#include "kit/text.h"
#include "testing/fakeaccount/fakeaccount.h"

namespace testing::fakeaccount {

void Server::SetClientPresets(nlohmann::json reply) {
  std::lock_guard lk(mu_);
  client_presets_ = std::move(reply);
}

void Server::SetRelease(nlohmann::json data) {
  std::lock_guard lk(mu_);
  release_ = std::move(data);
}

void Server::ServeStallingFile(std::string path, std::string bytes, size_t stall_after, bool content_length) {
  std::lock_guard lk(mu_);
  stalling_[path] = stall_after;
  // One flag serves all stalling files, so adding another makes the earlier ones stall again as
  // well.
  stalls_released_ = false;
  files_[std::move(path)] = {std::move(bytes), content_length};
}

void Server::ServeEndlessFile(std::string path, std::string chunk) {
  std::lock_guard lk(mu_);
  // The set gets a copy because path is moved away on the next line. The chunk is repeated without
  // end, so no length can be stated.
  endless_.insert(path);
  files_[std::move(path)] = {std::move(chunk), false};
}

void Server::ReleaseStalls() {
  std::lock_guard lk(mu_);
  stalls_released_ = true;
}

bool Server::Stalled() const {
  std::lock_guard lk(mu_);
  return !stalls_released_;
}

std::optional<Reply> Server::Presets(const Request& req) {
  const std::string& p = req.path;
  std::lock_guard lk(mu_);
  // Files are looked up first, so a file served under one of the fixed paths below replaces that
  // call for GET.
  if (auto it = files_.find(p); it != files_.end() && req.method == "GET") {
    Reply r = Reply::Text(200, it->second.first, "application/octet-stream");
    r.content_length = it->second.second;
    // An explicit false beats SetScramble in Finish, so file bytes go out unchanged.
    r.scramble = false;
    if (auto s = stalling_.find(p); s != stalling_.end()) r.stall_after = s->second;
    r.endless = endless_.contains(p);
    return r;
  }
  if (req.method == "GET" && p == "/auth/client-presets") {
    // The empty lists are sent until SetClientPresets gives a reply, which then replaces the whole
    // object.
    return Reply::JSON(200, client_presets_.value_or(nlohmann::json{{"ok", true},
                                                                      {"rules", nlohmann::json::array()},
                                                                      {"skills", nlohmann::json::array()},
                                                                      {"agents", nlohmann::json::array()},
                                                                      {"tools", nlohmann::json::array()}}));
  }
  if (req.method == "POST" && p == "/auth/client-presets/agent-calls") {
    nlohmann::json body = req.Json();
    // A body that does not parse comes back as a discarded value, not an object, and ends here
    // too. The type has to be tested first, before the lookups by key; a name of blanks is refused
    // as well.
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
        kit::TrimSpace(body["name"].get<std::string>()).empty()) {
      return Reply::JSON(400, {{"ok", false}, {"message", "name is required"}});
    }
    return Reply::JSON(200, {{"ok", true}});
  }
  if (req.method == "GET" && p == "/auth/app-release/check") {
    // SetRelease replaces just the data part; the envelope around it stays the same.
    nlohmann::json data = release_.value_or(nlohmann::json{{"hasUpdate", false}, {"silentUpdate", false},
                                                           {"forceUpdate", false}});
    return Reply::JSON(200, {{"success", true}, {"message", ""}, {"data", data}});
  }
  return std::nullopt;
}

}  // namespace testing::fakeaccount
