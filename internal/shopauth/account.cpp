// The account calls of the service, made through the signed client.
#include "internal/shopauth/account.h"

#include <fmt/format.h>

#include "kit/json.h"
#include "kit/log.h"
#include "kit/secretregistry.h"
#include "kit/text.h"

namespace internal::shopauth {

namespace {

// A JSON object of text fields with sorted keys.
std::string FieldsJSON(const Fields& fields) {
  kit::JSON j = kit::JSON::object();
  for (const auto& [k, v] : fields) j[k] = v;
  return kit::Dump(j);
}

}  // namespace

// Goes through doCtx rather than doJSONCtx, because the body is image data and must not pass
// through the JSON unwrapping.
kit::Result<std::pair<std::string, std::string>> Account::GetCaptcha() const {
  shopapi::Reply a = client_.doCtx(kit::Context::Background(), "GET", "/auth/captcha", true, "");
  if (!a.ok()) return kit::Fail(*a.error);
  if (a.status >= 300) return FailAPI(a.status, "获取验证码失败");
  std::string type = a.content_type.empty() ? "image/svg+xml; charset=utf-8" : a.content_type;
  return std::make_pair(std::move(a.body), std::move(type));
}

// Fetches the transport key anew on each call and keeps nothing, so a login or registration takes
// two requests. An empty key is refused before it reaches the cipher.
kit::Result<std::string> Account::passwordCipher(std::string_view password) const {
  shopapi::Reply a =
      client_.doJSONCtx(kit::Context::Background(), "GET", "/auth/password-transport-key", std::nullopt, true);
  if (!a.ok()) return kit::Fail(*a.error);
  if (a.status >= 300) return kit::Fail(nodeAPIError(a.status, a.body).ToError());
  auto key = ReadTransportKey(a.body);
  if (!key) return kit::Fail(kit::Wrap(key.error(), "parse transport key"));
  if (key->empty()) return kit::Fail("transportKeyB64 is empty");
  return encryptPasswordXORBase64(*key, password);
}

// Posts passwordCipher in place of the password itself. The client's token changes only at the
// end, so a failure on the way leaves the earlier one in force.
kit::Result<User> Account::Login(std::string_view login, std::string_view password, std::string_view captcha) {
  auto cipher = passwordCipher(password);
  if (!cipher) return kit::Fail(cipher.error());
  Fields body = {{"captcha", std::string(captcha)}, {"login", std::string(login)}, {"passwordCipher", *cipher}};
  shopapi::Reply a = client_.doJSONCtx(kit::Context::Background(), "POST", "/auth/login", FieldsJSON(body), false);
  if (!a.ok()) return kit::Fail(*a.error);
  if (a.status >= 300) return kit::Fail(nodeAPIError(a.status, a.body).ToError());
  auto ok = ReadAuthOK(a.body);
  if (!ok) return kit::Fail(kit::Wrap(ok.error(), "parse login"));
  // A reply below 300 can still refuse: with status 200 and OK false, the error carries 200 and
  // the service's message.
  if (!ok->OK) return FailAPI(a.status, ok->Message);
  if (ok->AuthToken.empty()) return kit::Fail("login response missing authToken");
  client_.SetToken(ok->AuthToken);
  return ok->user;
}

kit::Result<User> Account::submitAuthForm(std::string_view method, std::string_view path, const Fields& fields) {
  std::string password;
  // A form without a password is carried on with an empty one.
  if (auto it = fields.find("password"); it != fields.end()) password = it->second;
  auto cipher = passwordCipher(password);
  if (!cipher) return kit::Fail(cipher.error());
  Fields body = fields;
  // The plain password must leave the copy before it is serialised; the caller's map is untouched.
  // A passwordCipher already in the form is overwritten below.
  body.erase("password");
  body["passwordCipher"] = *cipher;
  shopapi::Reply a = client_.doJSONCtx(kit::Context::Background(), method, path, FieldsJSON(body), false);
  if (!a.ok()) return kit::Fail(*a.error);
  if (a.status >= 300) return kit::Fail(nodeAPIError(a.status, a.body).ToError());
  auto ok = ReadAuthOK(a.body);
  if (!ok) return kit::Fail(kit::Wrap(ok.error(), "parse {}", path));
  if (!ok->OK) return FailAPI(a.status, ok->Message);
  if (ok->AuthToken.empty()) return kit::Failf("{} response missing authToken", path);
  client_.SetToken(ok->AuthToken);
  return ok->user;
}

kit::Result<std::string> Account::postMessage(std::string_view path, const Fields& fields) const {
  shopapi::Reply a = client_.doJSONCtx(kit::Context::Background(), "POST", path, FieldsJSON(fields), false);
  if (!a.ok()) return kit::Fail(*a.error);
  if (a.status >= 300) return kit::Fail(nodeAPIError(a.status, a.body).ToError());
  auto m = ReadNodeMessage(a.body);
  if (!m) return kit::Fail(kit::Wrap(m.error(), "parse {}", path));
  // Masked because the text is the service's own and could echo a registered secret.
  return kit::Secrets().MaskMessage(m->Message);
}

kit::Result<std::string> Account::SendEmailCode(std::string_view email) const {
  return postMessage("/auth/email-code", {{"email", std::string(email)}});
}

kit::Result<std::string> Account::SendSMSCode(std::string_view mobile) const {
  return postMessage("/auth/sms-code", {{"mobile", std::string(mobile)}});
}

kit::Result<User> Account::Me() const {
  shopapi::Reply a = client_.doJSONCtx(kit::Context::Background(), "GET", "/auth/me", std::nullopt, false);
  if (!a.ok()) return kit::Fail(*a.error);
  // Tested before the general failure branch, so a missing login gives this fixed text whatever
  // the body says.
  if (a.status == 401) return FailAPI(401, "未登录");
  if (a.status >= 300) return kit::Fail(nodeAPIError(a.status, a.body).ToError());
  auto me = ReadMeResp(a.body);
  if (!me) return kit::Fail(kit::Wrap(me.error(), "parse /auth/me"));
  if (!me->OK) return FailAPI(a.status, me->Message);
  // An OK reply without a user yields a default User, not an error.
  return me->user.value_or(User{});
}

kit::Status Account::Logout() {
  shopapi::Reply a = client_.doJSONCtx(kit::Context::Background(), "POST", "/auth/logout", std::string("{}"), false);
  if (!a.ok()) return kit::Fail(*a.error);
  if (a.status >= 300) return kit::Fail(nodeAPIError(a.status, a.body).ToError());
  // Reached only once the service has accepted the logout; after a failed call the token stays and
  // later requests still carry it.
  client_.SetToken("");
  return {};
}

kit::Result<internal::shopauth::SiteOptions> Account::GetSiteOptions() const {
  shopapi::Reply a = client_.doJSONCtx(kit::Context::Background(), "GET", "/auth/site-options", std::nullopt, true);
  if (!a.ok()) return kit::Fail(*a.error);
  if (a.status >= 300) return kit::Fail(nodeAPIError(a.status, a.body).ToError());
  auto o = ReadSiteOptions(a.body);
  if (!o) return kit::Fail(kit::Wrap(o.error(), "parse site-options"));
  // A logo reference that cannot be resolved fails the whole call; a blank one does not, and comes
  // back empty.
  auto logo = absoluteAssetURL(o->BrandLogoURL);
  if (!logo) return kit::Fail(logo.error());
  o->BrandLogoURL = *logo;
  return o;
}

// Returns an http or https address trimmed; other text is made a rooted path and given to join. So
// "./img/a.png" and "img/a.png" both become "/img/a.png" first.
kit::Result<std::string> Account::absoluteAssetURL(std::string_view text) const {
  std::string_view t = kit::TrimSpace(text);
  if (t.empty()) return std::string();
  if (kit::HasPrefix(t, "https://") || kit::HasPrefix(t, "http://")) return std::string(t);
  std::string path(t);
  if (!kit::HasPrefix(path, "/")) {
    if (kit::HasPrefix(path, "./")) path.erase(0, 2);
    path = "/" + path;
  }
  // join refuses control characters and broken percent escapes such as "%zz", so a malformed path
  // ends here.
  auto url = client_.join(path);
  if (!url) {
    kit::Log("brand logo url {}: {}", kit::Quote(text), url.error());
    return kit::Fail(kit::Wrap(url.error(), "brand logo url {}", kit::Quote(text)));
  }
  return url;
}

}  // namespace internal::shopauth
