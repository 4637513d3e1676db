/*
 * Keeps one login in two places, the client's token in memory and the sealed file on disk, and
 * puts it in front of the account and gateway calls. The factories open the store, make a client
 * when there is a base URL, and open hands the saved token to it. Login, the registrations, Me and
 * Logout run under auth_mu_ and change memory before the file. The other calls go through
 * requireClient first, and those that need a login test the token locally, so they fail before any
 * request is made.
 */
#include "internal/shopauth/service.h"

#include <cstdlib>

#include "internal/config/config.h"
#include "internal/httpapi/statuses.h"
#include "kit/log.h"
#include "kit/text.h"

namespace internal::shopauth {

namespace {

// The account service's status for a login it does not know (expired or
// logged out), which a gateway call while logged out answers as well.
constexpr int kNotLoggedIn = internal::httpx::Number(internal::httpapi::kNotLoggedInStatus);

kit::Error NotLoggedIn() { return APIError{kNotLoggedIn, "未登录"}.ToError(); }

// The reply of a gateway call while logged out, sent nowhere.
shopapi::Reply NotLoggedInReply() { return shopapi::Reply::Failed(NotLoggedIn(), kNotLoggedIn); }

kit::Result<std::unique_ptr<FileStore>> openStore(std::string_view data_dir, std::string label) {
  // An unset TOKEN_SEAL_LABEL and an empty one both arrive here as an empty string, so both select
  // the default label and open the same file.
  if (label.empty()) label = std::string(kDefaultSealLabel);
  return FileStore::NewFileStoreForDataDir(data_dir, std::move(label));
}

}  // namespace

kit::Result<std::shared_ptr<Service>> Service::NewService(const internal::config::Config& cfg) {
  const char* label = std::getenv("TOKEN_SEAL_LABEL");
  return NewService(cfg.DataDir, cfg.NodeAPIBase, cfg.APISignSecret, label ? label : "");
}

kit::Result<std::shared_ptr<Service>> Service::NewService(std::string_view data_dir, std::string_view node_api_base,
                                                          std::string secret, std::string label) {
  auto store = openStore(data_dir, std::move(label));
  if (!store) return kit::Fail(store.error());
  // The store is opened even without a base URL, so Logout can still remove a token file left by
  // an earlier run. The secret is not used on this path.
  if (node_api_base.empty()) return open(nullptr, std::move(*store));
  auto client = Client::NewClient(node_api_base, std::move(secret));
  if (!client) return kit::Fail(client.error());
  return open(std::move(*client), std::move(*store));
}

kit::Result<std::shared_ptr<Service>> Service::NewService(std::string_view data_dir, std::shared_ptr<Client> client,
                                                          std::string label) {
  auto store = openStore(data_dir, std::move(label));
  if (!store) return kit::Fail(store.error());
  return open(std::move(client), std::move(*store));
}

std::shared_ptr<Service> Service::open(std::shared_ptr<Client> client, std::unique_ptr<Store> store) {
  // With no client there is nobody to give a token to, so the file is neither read nor changed
  // here.
  if (!client) return std::shared_ptr<Service>(new Service(nullptr, std::move(store)));
  auto token = store->Load();
  // A file that cannot be read or unsealed must not stop the server: the error is logged and the
  // service starts logged out. The file itself stays until the next Save or Clear.
  if (!token) {
    kit::Log("load shop auth token: {}", token.error());
  } else if (!token->empty()) {
    client->SetToken(std::move(*token));
  }
  return std::shared_ptr<Service>(new Service(std::move(client), std::move(store)));
}

kit::Result<std::shared_ptr<Client>> Service::requireClient() const {
  if (!client_) return kit::Fail(kit::Error::Unavailable("NODE_API_BASE is required"));
  return client_;
}

bool Service::LoggedIn() const { return client_ && !client_->Token().empty(); }

// Makes the file follow the client's token: a token is saved, an empty one clears the file, so an
// older token cannot come back at the next start. The caller holds auth_mu_, which keeps another
// login or logout from changing the token between the read and the write.
kit::Status Service::persistToken() {
  if (client_) {
    if (std::string token = client_->Token(); !token.empty()) return store_->Save(token);
  }
  return store_->Clear();
}

kit::Result<std::pair<std::string, std::string>> Service::Captcha() const {
  auto c = requireClient();
  if (!c) return kit::Fail(c.error());
  return Account(**c).GetCaptcha();
}

kit::Result<internal::shopauth::SiteOptions> Service::GetSiteOptions() const {
  auto c = requireClient();
  if (!c) return kit::Fail(c.error());
  return Account(**c).GetSiteOptions();
}

// The common path of Login, Register and RegisterSMS. The call runs against the client, and
// persistToken then reads the token back from that client, so the User result carries no token of
// its own. When the call fails, the file is left as it was.
template <typename F>
kit::Result<User> Service::Authenticate(F&& call) {
  auto c = requireClient();
  if (!c) return kit::Fail(c.error());
  kit::MutexLock lk(auth_mu_);
  auto user = call(**c);
  if (!user) return user;
  // A failed save is reported as a failed login, but the client's token is not rolled back:
  // LoggedIn can be true after this error, until a logout, an expiry or a restart.
  if (auto st = persistToken(); !st) return kit::Fail(st.error());
  return user;
}

kit::Result<User> Service::Login(std::string_view login, std::string_view password, std::string_view captcha) {
  return Authenticate([&](Client& c) { return Account(c).Login(login, password, captcha); });
}

kit::Result<User> Service::Register(const Fields& fields) {
  return Authenticate([&](Client& c) { return Account(c).Register(fields); });
}

kit::Result<User> Service::RegisterSMS(const Fields& fields) {
  return Authenticate([&](Client& c) { return Account(c).RegisterSMS(fields); });
}

kit::Result<std::string> Service::SendEmailCode(std::string_view email) const {
  auto c = requireClient();
  if (!c) return kit::Fail(c.error());
  return Account(**c).SendEmailCode(email);
}

kit::Result<std::string> Service::SendSMSCode(std::string_view mobile) const {
  auto c = requireClient();
  if (!c) return kit::Fail(c.error());
  return Account(**c).SendSMSCode(mobile);
}

kit::Result<std::optional<User>> Service::Me() {
  kit::MutexLock lk(auth_mu_);
  // Being logged out is an ordinary answer here, given without a request; an empty optional is not
  // an error.
  if (!client_ || client_->Token().empty()) return std::optional<User>();
  auto user = Account(*client_).Me();
  if (user) return std::optional<User>(std::move(*user));
  // Only the not-logged-in status ends the login. A network failure or another status falls
  // through to the last return and keeps both memory and file, so an outage does not log the user
  // out.
  if (auto api = AsAPIError(user.error()); api && api->Status == kNotLoggedIn) {
    // Memory goes first, so the process is logged out even when removing the file fails and that
    // error is returned.
    client_->SetToken("");
    if (auto st = store_->Clear(); !st) return kit::Fail(kit::Wrap(st.error(), "clear expired token"));
    return std::optional<User>();
  }
  return kit::Fail(user.error());
}

kit::Status Service::Logout() {
  kit::MutexLock lk(auth_mu_);
  if (client_ && !client_->Token().empty()) {
    if (auto st = Account(*client_).Logout(); !st) {
      auto api = AsAPIError(st.error());
      // A service that no longer knows the token has nothing left to log out, so the local logout
      // goes on. Other errors return before either copy is touched, and the logout can be tried
      // again.
      if (!api || api->Status != kNotLoggedIn) return st;
      client_->SetToken("");
    }
  }
  // Reached without a client or a token too, which removes a leftover file; Clear accepts a
  // missing one.
  return store_->Clear();
}

shopapi::Reply Service::Platform(const kit::Context& ctx, std::string_view method, std::string_view platform,
                                 std::string_view action, const Query& query, std::string_view body) const {
  auto c = requireClient();
  if (!c) return shopapi::Reply::Failed(c.error());
  // Tested before the client sees the arguments, so a logged-out caller gets 401 even for a
  // malformed action name.
  if ((*c)->Token().empty()) return NotLoggedInReply();
  return (*c)->Platform(ctx, method, platform, action, query, body);
}

shopapi::Reply Service::DouyinHot(const kit::Context& ctx) const {
  auto c = requireClient();
  if (!c) return shopapi::Reply::Failed(c.error());
  if ((*c)->Token().empty()) return NotLoggedInReply();
  return (*c)->DouyinHot(ctx);
}

shopapi::Reply Service::NodeJSON(const kit::Context& ctx, std::string_view method, std::string_view path,
                                 bool login_required, std::string_view body) const {
  auto c = requireClient();
  if (!c) return shopapi::Reply::Failed(c.error());
  // Paths that work without a login pass login_required as false and are forwarded with or without
  // a token.
  if (login_required && (*c)->Token().empty()) return NotLoggedInReply();
  return (*c)->ForwardJSON(ctx, method, path, body);
}

kit::Result<ModelCatalogResult> Service::ModelCatalog(const kit::Context& ctx) const {
  auto c = requireClient();
  if (!c) return kit::Fail(c.error());
  auto list = (*c)->ListWebModels(ctx);
  if (!list) return kit::Fail(list.error());
  ModelCatalogResult out;
  for (const auto& item : *list) {
    // Models that decisionsOnly picks out by their endpoints are not offered in the catalogue.
    if (!decisionsOnly(item.Endpoints)) out.Models.push_back(catalogModelFromWeb(item));
  }
  out.BaseURL = (*c)->GatewayOpenAIBaseURL();
  // The list is public but the key belongs to a user, so it is asked for only with a token. If
  // that request fails the whole call fails, and the list already fetched is dropped.
  if (!(*c)->Token().empty()) {
    auto key = (*c)->ResolveUserAPIKey(ctx);
    if (!key) return kit::Fail(key.error());
    out.APIKey = std::move(*key);
  }
  return out;
}

kit::Result<std::string> Service::TranscribeAudio(const kit::Context& ctx, std::string_view audio_url) const {
  auto c = requireClient();
  if (!c) return kit::Fail(c.error());
  if ((*c)->Token().empty()) return kit::Fail(NotLoggedIn());
  return (*c)->TranscribeAudio(ctx, audio_url);
}

std::optional<std::string> InsecureBaseWarning(std::string_view node_api_base) {
  std::string base = kit::AsciiLower(kit::TrimSpace(node_api_base));
  if (base.empty() || kit::HasPrefix(base, "https://")) return std::nullopt;
  std::string_view rest = base;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (kit::HasPrefix(host, "[")) {
    // For [::1]:9 the closing bracket is at index 4, so 3 characters from index 1 give ::1.
    // Splitting at the first colon, as below, would cut such an address apart.
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() : host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  bool ipv4 = !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
  if (host == "localhost" || host == "::1" || (ipv4 && kit::HasPrefix(host, "127."))) return std::nullopt;
  return std::string(
      "NODE_API_BASE is neither https nor a loopback address: passwords and the login token cross the network "
      "unencrypted");
}

}  // namespace internal::shopauth
