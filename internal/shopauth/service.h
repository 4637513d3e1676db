// The account Service: what the rest of the server holds of the account
// service. It owns the signed Client (none when NODE_API_BASE is empty) and
// the sealed token file, starts logged in when the file holds a token,
// saves the token after a login or registration and drops it on logout or
// when the service reports it expired. Gateway calls answer a local 401
// "未登录" while logged out, without sending anything.
//
// Thread safety: shared by every task. Login, both registrations, Me and
// Logout run one at a time under auth_mu_, so the memory token and the
// file always come from the same step; every other call only reads the
// token under the client's lock. Lock order: auth_mu_, then the client's
// and the store's own locks; no lock is held across another's I/O but
// auth_mu_, which covers the account call it orders.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shopauth/account.h"
#include "internal/shopauth/client.h"
#include "internal/shopauth/store.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace internal::config {
struct Config;
}

namespace internal::shopauth {

// The model catalogue with the user's key.
struct ModelCatalogResult {
  std::string APIKey;  // empty while logged out
  std::string BaseURL;
  std::vector<CatalogModel> Models;
};

class Service : public shopapi::Gateway {
 public:
  // Reads DataDir, NodeAPIBase and APISignSecret of the configuration and
  // TOKEN_SEAL_LABEL of the environment.
  static kit::Result<std::shared_ptr<Service>> NewService(const internal::config::Config& cfg);
  // The same with the seal's label given.
  static kit::Result<std::shared_ptr<Service>> NewService(std::string_view data_dir, std::string_view node_api_base,
                                                          std::string secret, std::string label);
  // The same over a client the caller made (null: no account service), so
  // that it can tune the client and read its token.
  static kit::Result<std::shared_ptr<Service>> NewService(std::string_view data_dir, std::shared_ptr<Client> client,
                                                          std::string label);

  // Whether a client holds a login token.
  bool LoggedIn() const;

  kit::Result<std::pair<std::string, std::string>> Captcha() const;
  kit::Result<internal::shopauth::SiteOptions> GetSiteOptions() const;
  kit::Result<User> Login(std::string_view login, std::string_view password, std::string_view captcha);
  kit::Result<User> Register(const Fields& fields);
  kit::Result<User> RegisterSMS(const Fields& fields);
  kit::Result<std::string> SendEmailCode(std::string_view email) const;
  kit::Result<std::string> SendSMSCode(std::string_view mobile) const;
  // No user (and no error) while logged out, or once the service said the
  // token expired.
  kit::Result<std::optional<User>> Me() EXCLUDES(auth_mu_);
  kit::Status Logout() EXCLUDES(auth_mu_);

  // The platform data gateway: one call per platform action.
  shopapi::Reply Platform(const kit::Context& ctx, std::string_view method, std::string_view platform,
                          std::string_view action, const Query& query, std::string_view body) const override;
  shopapi::Reply DouyinHot(const kit::Context& ctx) const override;
  shopapi::Reply NodeJSON(const kit::Context& ctx, std::string_view method, std::string_view path, bool login_required,
                          std::string_view body) const;

  kit::Result<ModelCatalogResult> ModelCatalog(const kit::Context& ctx) const;
  kit::Result<std::string> TranscribeAudio(const kit::Context& ctx, std::string_view audio_url) const;

  // The cloud presets: the four lists, each present in the reply.
  kit::Result<PresetLists> ClientPresets() const;
  // Counts one sub-agent start under its profile's name, within 5 seconds.
  kit::Status RecordAgentCall(const kit::Context& ctx, std::string_view name) const;

 private:
  Service(std::shared_ptr<Client> client, std::unique_ptr<Store> store)
      : client_(std::move(client)), store_(std::move(store)) {}
  // The service over an opened store, the client (if any) given the saved
  // token.
  static std::shared_ptr<Service> open(std::shared_ptr<Client> client, std::unique_ptr<Store> store);
  // The client, or "NODE_API_BASE is required".
  kit::Result<std::shared_ptr<Client>> requireClient() const;
  kit::Status persistToken() REQUIRES(auth_mu_);
  template <typename F>
  kit::Result<User> Authenticate(F&& call) EXCLUDES(auth_mu_);

  const std::shared_ptr<Client> client_;  // null without NODE_API_BASE
  const std::unique_ptr<Store> store_;
  kit::Mutex auth_mu_;  // orders Login, Register, RegisterSMS, Me and Logout
};

// The one-time start-up warning of a base URL that is neither https nor a
// loopback address (the password transport is only an XOR): the line, or
// nothing.
std::optional<std::string> InsecureBaseWarning(std::string_view node_api_base);

}  // namespace internal::shopauth
