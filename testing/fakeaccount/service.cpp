// The built-in account service of the fake: accounts and tokens, the
// password transport, the hosted model and key lists, audio transcription
// tasks, chat completions and files. Scripts of a test answer before these.
#include <fmt/format.h>

#include "kit/text.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakemodel/fakemodel.h"

namespace testing::fakeaccount {

namespace {

// The password is left out, while status, balance and createdAt are the same fixed values for each
// user.
nlohmann::json UserJSON(const User& u) {
  return {{"id", u.id},       {"username", u.login}, {"nickname", u.nickname}, {"email", u.email},
          {"mobile", u.mobile}, {"status", 1},        {"balance", 12.5},        {"createdAt", "2024-01-01T00:00:00Z"}};
}

Reply NotFound() { return Reply::JSON(404, {{"ok", false}, {"message", "not found"}}); }

// Gateway routes nest the message under "error", unlike the account routes, which put ok and
// message at the top level.
Reply GatewayError(int status, std::string_view message) {
  return Reply::JSON(status, {{"error", {{"message", message}}}});
}

// The prefix "Bearer " is 7 characters, so "Bearer sk-1" gives "sk-1". A missing header or another
// scheme gives an empty string, which BearerKnown refuses.
std::string Bearer(const Request& req) {
  std::string auth = req.Header("authorization").value_or("");
  return kit::HasPrefix(auth, "Bearer ") ? auth.substr(7) : "";
}

// A body that is no object, a missing key and a value that is not a string all read as "", so
// handlers can take fields without checking types first.
std::string StringField(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return j[key].get<std::string>();
}

}  // namespace

void Server::AddUser(User user) {
  std::lock_guard lk(mu_);
  users_.push_back(std::move(user));
}

// The counter keeps tokens distinct within one server. The map stores the login rather than the
// user, so UserOf looks the account up afresh on each request. This takes mu_ itself, so Login and
// Register call it after their own locked block has closed.
std::string Server::IssueToken(std::string_view login) {
  std::lock_guard lk(mu_);
  std::string token = fmt::format("fake-token-{}-{}", next_token_++, port_);
  tokens_[token] = std::string(login);
  return token;
}

// The accounts stay; requests with an old token then get 401 until the next login. The counter is
// not reset, so a revoked token is not handed out again.
void Server::RevokeTokens() {
  std::lock_guard lk(mu_);
  tokens_.clear();
}

// Returns a copy taken under the lock, so Login and Register can decode a password without holding
// mu_.
std::string Server::CurrentTransportKey() const {
  std::lock_guard lk(mu_);
  return transport_key_;
}

// Replaces the whole list, which /auth/models then returns unchanged under "list".
void Server::SetModels(nlohmann::json list) {
  std::lock_guard lk(mu_);
  models_ = std::move(list);
}

// Replaces the whole set. Keys, Reveal and BearerKnown all read it, so a key left out of the new
// set stops working as a bearer at once.
void Server::SetKeys(std::vector<AIKey> keys) {
  std::lock_guard lk(mu_);
  keys_ = std::move(keys);
}

// Also affects tasks already submitted: a task keeps only its poll count, and the statuses and
// text are read from the script at each poll.
void Server::SetASR(ASRScript script) {
  std::lock_guard lk(mu_);
  asr_ = std::move(script);
}

// Queues one answer; each accepted chat request takes one from the front.
void Server::EnqueueChat(std::vector<std::string> text_pieces) {
  std::lock_guard lk(mu_);
  chats_.push_back(std::move(text_pieces));
}

// A second call with the same path replaces the earlier bytes and flag.
void Server::ServeFile(std::string path, std::string bytes, bool content_length) {
  std::lock_guard lk(mu_);
  files_[std::move(path)] = {std::move(bytes), content_length};
}

// Goes from token to login to the first user with that login. The result is a copy, so callers can
// use it after the lock is released. No header, an unknown token or a login without a user gives
// nullopt.
std::optional<User> Server::UserOf(const Request& req) const {
  auto token = req.Header("x-auth-token");
  if (!token) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = tokens_.find(*token);
  if (it == tokens_.end()) return std::nullopt;
  for (const auto& u : users_) {
    if (u.login == it->second) return u;
  }
  return std::nullopt;
}

// An empty bearer never matches, even if a listed key has an empty plain text.
bool Server::BearerKnown(const Request& req) const {
  std::string key = Bearer(req);
  std::lock_guard lk(mu_);
  for (const auto& k : keys_) {
    if (!key.empty() && k.plain == key) return true;
  }
  return false;
}

// The order of the checks decides the answer: Presets come first, then served files, the exact
// routes, the catch-all for /api/ paths, and last the 404.
Reply Server::BuiltIn(const Request& req) {
  const std::string& p = req.path;
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  if (auto r = Presets(req)) return *r;
  {
    // The lock ends with this block because the handlers called further down take mu_ themselves.
    std::lock_guard lk(mu_);
    // Only GET reaches a served file; another method on the same path goes on to the routes below.
    if (auto it = files_.find(p); it != files_.end() && get) {
      Reply r = Reply::Text(200, it->second.first, "application/octet-stream");
      r.content_length = it->second.second;
      r.scramble = false;
      return r;
    }
  }
  if (get && p == "/auth/captcha") {
    Reply r = Reply::Text(200, R"(<svg xmlns="http://www.w3.org/2000/svg"><text>1234</text></svg>)", "image/svg+xml");
    r.scramble = false;
    return r;
  }
  // The client reads the key here and sends passwords XORed with it, which Login and Register
  // undo.
  if (get && p == "/auth/password-transport-key") {
    return Reply::JSON(200, {{"transportKeyB64", Base64(CurrentTransportKey())}});
  }
  if (post && p == "/auth/login") return Login(req);
  if (post && (p == "/auth/register" || p == "/auth/register-sms")) return Register(req);
  if (post && (p == "/auth/email-code" || p == "/auth/sms-code")) {
    return Reply::JSON(200, {{"ok", true}, {"message", "验证码已发送"}});
  }
  if (get && p == "/auth/me") return Me(req);
  if (post && p == "/auth/logout") return Logout(req);
  if (get && p == "/auth/site-options") {
    return Reply::JSON(200, {{"ok", true},
                             {"emailRegisterEnabled", true},
                             {"smsRegisterEnabled", false},
                             {"brandLogoUrl", "logo.png"},
                             {"siteTitle", "测试账号服务"},
                             {"siteAnnouncement", ""}});
  }
  if (get && p == "/auth/models") {
    // Held while the reply is built, since the list is read straight from models_.
    std::lock_guard lk(mu_);
    return Reply::JSON(200, {{"ok", true}, {"list", models_}});
  }
  if (get && p == "/auth/me/ai-api-keys") return Keys(req);
  constexpr std::string_view kKeys = "/auth/me/ai-api-keys/";
  if (get && kit::HasPrefix(p, kKeys) && kit::HasSuffix(p, "/reveal")) {
    // Cuts out the id between the prefix and "/reveal", which is 7 characters. For
    // "/auth/me/ai-api-keys/9/reveal" that is 29 - 21 - 7 = 1 character, "9".
    return Reveal(req, std::string_view(p).substr(kKeys.size(), p.size() - kKeys.size() - 7));
  }
  if (post && p == "/api/v1/audio-transcription") return ASRSubmit(req);
  constexpr std::string_view kTasks = "/api/v1/audio-transcription/tasks/";
  if (get && kit::HasPrefix(p, kTasks)) return ASRPoll(req, std::string_view(p).substr(kTasks.size()));
  if (post && p == "/api/v1/chat/completions") return Chat(req);
  if (post && p == "/auth/telemetry/events") return Reply::JSON(200, {{"ok", true}});
  if (get && p == "/api/douyin/hot") return Reply::JSON(200, {{"code", 0}, {"data", nlohmann::json::array()}});
  // Must stay after the exact routes, as it matches their paths too. It echoes path and query for
  // any method, so a GET on /api/v1/chat/completions gets code 0 here and not a 404.
  if (kit::HasPrefix(p, "/api/") && p.find("/v1/") != std::string::npos) {
    return Reply::JSON(200, {{"code", 0}, {"path", p}, {"query", req.query}});
  }
  return NotFound();
}

Reply Server::Login(const Request& req) {
  nlohmann::json body = req.Json();
  std::string login = StringField(body, "login");
  // Bad base64 becomes an empty password and goes through the same comparison as any other.
  auto cipher = Unbase64(StringField(body, "passwordCipher"));
  std::string key = CurrentTransportKey();
  std::string password = cipher.value_or("");
  // XOR undoes itself, so applying the key again restores the password. The key repeats: with a
  // 4-byte key, byte 5 uses key[1].
  for (size_t i = 0; i < password.size(); ++i) password[i] = static_cast<char>(password[i] ^ key[i % key.size()]);
  std::optional<User> found;
  {
    std::lock_guard lk(mu_);
    for (const auto& u : users_) {
      // The one login field may hold the login, email or mobile. The loop runs on, so the last
      // match wins.
      if ((u.login == login || u.email == login || u.mobile == login) && u.password == password) found = u;
    }
  }
  // Wrong credentials answer status 200 with ok false; clients must read ok, as 401 is kept for a
  // missing or unknown token.
  if (!found) return Reply::JSON(200, {{"ok", false}, {"message", "账号或密码错误"}});
  std::string token = IssueToken(found->login);
  Reply r = Reply::JSON(200, {{"ok", true},
                              {"authToken", token},
                              {"sessionCookie", "fake-session"},
                              {"message", ""},
                              {"user", UserJSON(*found)}});
  // The cookie holds just the first 12 characters, so "fake-token-1-8080" gives "fake-token-1".
  // UserOf reads the x-auth-token header, so the cookie alone does not identify a user.
  r.headers.emplace_back("Set-Cookie", "fake_session=" + token.substr(0, 12) + "; Path=/; HttpOnly");
  return r;
}

Reply Server::Register(const Request& req) {
  nlohmann::json body = req.Json();
  // A "password" field is refused outright, so a client that skips the transport encoding fails
  // visibly.
  if (!body.is_object() || body.contains("password")) {
    return Reply::JSON(400, {{"ok", false}, {"message", "password must not be sent in clear"}});
  }
  auto cipher = Unbase64(StringField(body, "passwordCipher"));
  if (!cipher || cipher->empty()) return Reply::JSON(400, {{"ok", false}, {"message", "密码不能为空"}});
  std::string key = CurrentTransportKey();
  std::string password = *cipher;
  for (size_t i = 0; i < password.size(); ++i) password[i] = static_cast<char>(password[i] ^ key[i % key.size()]);
  User u;
  u.login = StringField(body, "username");
  u.email = StringField(body, "email");
  u.mobile = StringField(body, "mobile");
  // Without a username the email becomes the login, or else the mobile; UserOf later finds the
  // account by this value.
  if (u.login.empty()) u.login = !u.email.empty() ? u.email : u.mobile;
  u.nickname = u.login;
  u.password = password;
  {
    std::lock_guard lk(mu_);
    // The id comes from the user count under the same lock as the insertion, so parallel
    // registrations get different ids. With two users present the new one gets 1002.
    u.id = 1000 + static_cast<int64_t>(users_.size());
    users_.push_back(u);
  }
  std::string token = IssueToken(u.login);
  return Reply::JSON(200, {{"ok", true}, {"authToken", token}, {"message", ""}, {"user", UserJSON(u)}});
}

Reply Server::Me(const Request& req) {
  auto user = UserOf(req);
  if (!user) return Reply::JSON(401, {{"ok", false}, {"message", "登录已过期"}});
  return Reply::JSON(200, {{"ok", true}, {"user", UserJSON(*user)}});
}

Reply Server::Logout(const Request& req) {
  auto user = UserOf(req);
  if (!user) return Reply::JSON(401, {{"ok", false}, {"message", "登录已过期"}});
  // Taken only after UserOf has returned, since UserOf locks mu_ too.
  std::lock_guard lk(mu_);
  // Erases just the token presented; other tokens of the same user keep working.
  tokens_.erase(req.Header("x-auth-token").value_or(""));
  return Reply::JSON(200, {{"ok", true}});
}

Reply Server::Keys(const Request& req) {
  if (!UserOf(req)) return Reply::JSON(401, {{"ok", false}, {"message", "登录已过期"}});
  nlohmann::json list = nlohmann::json::array();
  std::lock_guard lk(mu_);
  // The list omits the plain key, which Reveal returns for one id at a time.
  for (const auto& k : keys_) list.push_back({{"id", k.id}, {"enabled", k.enabled}, {"name", fmt::format("key {}", k.id)}});
  return Reply::JSON(200, {{"ok", true}, {"list", list}});
}

Reply Server::Reveal(const Request& req, std::string_view id) {
  if (!UserOf(req)) return Reply::JSON(401, {{"ok", false}, {"message", "登录已过期"}});
  std::lock_guard lk(mu_);
  for (const auto& k : keys_) {
    // Compares ids as text, so nothing from the path is parsed: "9" finds key 9, while "09" or
    // "abc" ends in the 404.
    if (std::to_string(k.id) == id) return Reply::JSON(200, {{"ok", true}, {"plainKey", k.plain}, {"message", ""}});
  }
  return Reply::JSON(404, {{"ok", false}, {"message", "API Key 不存在"}});
}

Reply Server::ASRSubmit(const Request& req) {
  if (!BearerKnown(req)) return GatewayError(401, "invalid api key");
  nlohmann::json body = req.Json();
  if (!body.is_object() || !body.contains("input")) return GatewayError(400, "input is required");
  std::lock_guard lk(mu_);
  std::string task = fmt::format("task-{}", next_task_++);
  // Registers the task with no polls made; ASRPoll answers 404 for ids not in this map.
  asr_polls_[task] = 0;
  nlohmann::json out = {{"task_id", task}, {"task_status", asr_.submit_status}};
  // Case and outer spaces are ignored for the test only; the status is sent as scripted. A script
  // that succeeds on submit delivers its text without a poll.
  if (kit::AsciiLower(kit::TrimSpace(asr_.submit_status)) == "succeeded") out["text"] = asr_.text;
  return Reply::JSON(200, {{"output", out}});
}

Reply Server::ASRPoll(const Request& req, std::string_view task) {
  if (!BearerKnown(req)) return GatewayError(401, "invalid api key");
  std::lock_guard lk(mu_);
  auto it = asr_polls_.find(std::string(task));
  if (it == asr_polls_.end()) return GatewayError(404, "task not found");
  size_t n = it->second++;
  // The last status repeats once the script runs out: with two statuses, poll 0 gets the first and
  // polls 1, 2 and later get the second. An empty script gives "".
  std::string status = asr_.polls.empty() ? "" : asr_.polls[std::min(n, asr_.polls.size() - 1)];
  nlohmann::json out = {{"task_id", std::string(task)}, {"task_status", status}};
  // Holds the status in lower case, despite the name.
  std::string upper = kit::AsciiLower(kit::TrimSpace(status));
  if (upper == "succeeded") out["text"] = asr_.text;
  if (upper == "failed" && !asr_.message.empty()) out["message"] = asr_.message;
  return Reply::JSON(200, {{"output", out}});
}

Reply Server::Chat(const Request& req) {
  if (!BearerKnown(req)) return GatewayError(401, "invalid api key");
  std::vector<std::string> pieces = {"你好", "，我是托管模型。"};
  {
    std::lock_guard lk(mu_);
    // With nothing queued, the two default pieces above are the answer.
    if (!chats_.empty()) {
      pieces = std::move(chats_.front());
      chats_.pop_front();
    }
  }
  std::string model = StringField(req.Json(), "model");
  auto answer = testing::fakemodel::chat::Answer("chatcmpl-fake-" + model, pieces, {}, {.input = 5, .output = 7, .total = 12});
  std::string stream;
  // Joins the events into a single body, so the pieces show in the event boundaries and not in
  // separate replies.
  for (const auto& piece : answer.pieces) stream += piece.bytes;
  Reply r = Reply::Text(200, std::move(stream), "text/event-stream");
  r.scramble = false;
  return r;
}

}  // namespace testing::fakeaccount
