// The account calls of the service, made through the signed client: the
// captcha, login and the two registrations (which set the client's token),
// the e-mail and SMS codes, the current user, logout (which clears it) and
// the site options. An Account is a view of a client, cheap to make for
// one call.
//
// Thread safety: as the client's. The calls that set or clear the token are
// ordered by their caller (the account Service holds its auth lock).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "internal/shopauth/client.h"
#include "internal/shopauth/wire.h"
#include "kit/error.h"

namespace internal::shopauth {

// Form fields of a registration.
using Fields = std::map<std::string, std::string>;

class Account {
 public:
  explicit Account(Client& client) : client_(client) {}

  kit::Result<std::pair<std::string, std::string>> GetCaptcha() const;  // image bytes, content type
  kit::Result<std::string> passwordCipher(std::string_view password) const;
  kit::Result<User> Login(std::string_view login, std::string_view password, std::string_view captcha);
  kit::Result<User> Register(const Fields& fields) { return submitAuthForm("POST", "/auth/register", fields); }
  kit::Result<User> RegisterSMS(const Fields& fields) { return submitAuthForm("POST", "/auth/register-sms", fields); }
  kit::Result<std::string> SendEmailCode(std::string_view email) const;
  kit::Result<std::string> SendSMSCode(std::string_view mobile) const;
  kit::Result<User> Me() const;
  kit::Status Logout();
  kit::Result<internal::shopauth::SiteOptions> GetSiteOptions() const;
  kit::Result<std::string> absoluteAssetURL(std::string_view text) const;

 private:
  kit::Result<User> submitAuthForm(std::string_view method, std::string_view path, const Fields& fields);
  kit::Result<std::string> postMessage(std::string_view path, const Fields& fields) const;

  Client& client_;
};

}  // namespace internal::shopauth
