/*
 * Answers the HTTP routes of the account API by calling the account service and writing its
 * results as JSON. A handler that takes input parses the body first, then makes its call, and
 * returns at the first failure, so one reply is written per request. Bodies that do not read end
 * in refuse, without a log line, while failures of the service go through writeErr, which logs
 * them and picks the status. The preset sync function can be replaced while requests run and is
 * therefore guarded by mu_. APIRoutes ties methods and paths to the handlers.
 */
#include "internal/shopauth/handler/handler.h"

#include "internal/envinfo/version.h"
#include "internal/httpapi/statuses.h"
#include "internal/shopauth/service.h"
#include "internal/shopauth/wire.h"
#include "kit/json.h"
#include "kit/jsonkey.h"
#include "kit/log.h"

namespace internal::shopauth::handler {

namespace {

// Takes the ordered kind of JSON, so members are written in the order the handlers add them.
void WriteJSON(httpx::Exchange& ex, httpx::Code status, const kit::OrderedJSON& j) { ex.JSON(status, kit::Dump(j)); }

// A 400 for a body that does not read; not logged, and the text carries a
// position at most, never what was read (it can be a password).
void BadBody(httpx::Exchange& ex, std::string_view text) { refuse(ex, kit::Error::Invalid(std::string(text))); }

// The request body as a JSON object (null reads as an empty one).
kit::Result<kit::JSON> BodyObject(const httpx::Exchange& ex) {
  auto j = ParseJSON(ex.req.BodyText());
  if (!j) return kit::Fail(j.error());
  // A body of null thus behaves like {}: each field read from it later counts as absent.
  if (j->is_null()) return kit::JSON::object();
  if (!j->is_object()) return kit::Failf("json: cannot unmarshal {} into a request object", kit::JSONTypeName(*j));
  return j;
}

// A text member read by the record rules: case-insensitive key, null as
// absent, another type refused.
kit::Status TextField(const kit::JSON& body, std::string_view key, std::string& out) {
  // When the key is absent or null, out is left as it was, so callers start with an empty string
  // and cannot tell a missing field from an empty one.
  const kit::JSON* v = kit::FindKey(body, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) {
    return kit::Failf("json: cannot unmarshal {} into field {} of type string", kit::JSONTypeName(*v), key);
  }
  out = v->get<std::string>();
  return {};
}

}  // namespace

// The same text goes out under both error and message, so a client that reads either one finds it.
std::string ErrorObject(std::string_view text) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["ok"] = false;
  j["error"] = text;
  j["message"] = text;
  return kit::Dump(j);
}

// Missing parts are refused here, which is why the handlers can use svc_ without checking it.
kit::Result<std::shared_ptr<Handler>> Handler::NewHandler(std::shared_ptr<Service> svc, std::string updates_dir,
                                                          OpenFunc open_file) {
  if (!svc) return kit::Fail("shop auth service is required");
  if (updates_dir.empty()) return kit::Fail("updates dir is required");
  if (!open_file) return kit::Fail("open file is required");
  return std::shared_ptr<Handler>(new Handler(std::move(svc), std::move(updates_dir), std::move(open_file)));
}

// May be called while requests are served. A sync already running goes on with the function it
// copied; later requests get the new one.
void Handler::SetPresetSync(SyncFunc sync) {
  kit::MutexLock lk(mu_);
  sync_ = std::move(sync);
}

// Takes the status from the table of refusals, not from the one writeErr uses, and logs nothing.
void refuse(httpx::Exchange& ex, const kit::Error& err) {
  ex.JSON(httpapi::kAccountRefusals.For(err), ErrorObject(err.message()));
}

void writeErr(httpx::Exchange& ex, const kit::Error& err) {
  // The text can be a whole reply of the service: masked and capped here.
  kit::Log("{} {}: {}", ex.req.method, ex.req.path, LogBody(err.message()));
  // An error that carries a reply of the service keeps the service's own status and message, so a
  // 401 from there is answered as a 401. Other errors get their status from the table below.
  if (auto api = AsAPIError(err)) {
    ex.JSON(httpx::CodeFromNumber(api->Status), ErrorObject(api->Message));
    return;
  }
  ex.JSON(httpapi::kAccountStatuses.For(err), ErrorObject(err.message()));
}

// Passes the service's body on byte for byte. An error takes precedence over body and status, and
// a status of 0 without an error is sent as 200.
void writeNodeJSON(httpx::Exchange& ex, std::string_view body, int status, const std::optional<kit::Error>& err) {
  if (err) {
    writeErr(ex, *err);
    return;
  }
  ex.Data(status == 0 ? httpx::Code::kOk : httpx::CodeFromNumber(status), httpx::kJSONContentType, body);
}

void Handler::Captcha(httpx::Exchange& ex) {
  auto got = svc_->Captcha();
  if (!got) return writeErr(ex, got.error());
  // The pair holds the image first and its content type second, the reverse of the order Data
  // takes them in.
  ex.Data(httpx::Code::kOk, got->second, got->first);
}

void Handler::SiteOptions(httpx::Exchange& ex) {
  auto got = svc_->GetSiteOptions();
  if (!got) return writeErr(ex, got.error());
  WriteJSON(ex, httpx::Code::kOk, SiteOptionsJSON(*got));
}

void Handler::SyncClientPresets(httpx::Exchange& ex) {
  SyncFunc sync;
  {
    // The function is copied under the lock and run after it is released, so a long sync does not
    // hold up SetPresetSync or other requests.
    kit::MutexLock lk(mu_);
    sync = sync_;
  }
  if (!sync) return writeErr(ex, kit::Error("client preset sync is not configured"));
  if (auto st = sync(ex.req.ctx); !st) return writeErr(ex, st.error());
  ex.JSON(httpx::Code::kOk, R"({"ok":true})");
}

void Handler::Login(httpx::Exchange& ex) {
  auto body = BodyObject(ex);
  if (!body) return BadBody(ex, body.error().message());
  std::string login, password, captcha;
  // Spelling out the first pair fixes the element type for the braces after it. Fields that are
  // missing stay empty and are passed on, leaving it to the service to judge them.
  for (auto [key, out] : {std::pair{"login", &login}, {"password", &password}, {"captcha", &captcha}}) {
    if (auto st = TextField(*body, key, *out); !st) return BadBody(ex, st.error().message());
  }
  auto user = svc_->Login(login, password, captcha);
  if (!user) return writeErr(ex, user.error());
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["ok"] = true;
  j["user"] = UserJSON(*user);
  WriteJSON(ex, httpx::Code::kOk, j);
}

void Handler::Register(httpx::Exchange& ex) { Register(ex, false); }
void Handler::RegisterSMS(httpx::Exchange& ex) { Register(ex, true); }

// Both registration routes end here and differ only in the service call. Unlike Login, it passes
// on each member under the name it came with: {"code":null} becomes an empty text, and {"code":42}
// is refused.
void Handler::Register(httpx::Exchange& ex, bool sms) {
  auto body = BodyObject(ex);
  if (!body) return BadBody(ex, body.error().message());
  Fields fields;
  for (auto it = body->begin(); it != body->end(); ++it) {
    if (it.value().is_null()) {
      fields[it.key()] = "";
    } else if (it.value().is_string()) {
      fields[it.key()] = it.value().get<std::string>();
    } else {
      // Names only the type found, so neither the key nor the value is echoed.
      return BadBody(ex, fmt::format("json: cannot unmarshal {} into a form field of type string",
                                     kit::JSONTypeName(it.value())));
    }
  }
  auto user = sms ? svc_->RegisterSMS(fields) : svc_->Register(fields);
  if (!user) return writeErr(ex, user.error());
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["ok"] = true;
  j["user"] = UserJSON(*user);
  WriteJSON(ex, httpx::Code::kCreated, j);
}

namespace {

// A code request: one text field of the body, the service's message back.
template <typename Send>
void CodeRoute(httpx::Exchange& ex, std::string_view field, Send send) {
  auto body = BodyObject(ex);
  if (!body) return BadBody(ex, body.error().message());
  std::string value;
  if (auto st = TextField(*body, field, value); !st) return BadBody(ex, st.error().message());
  // Reached only once the field has been read, so a malformed body never causes a code to be sent.
  auto message = send(value);
  if (!message) return writeErr(ex, message.error());
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["ok"] = true;
  j["message"] = *message;
  WriteJSON(ex, httpx::Code::kOk, j);
}

}  // namespace

void Handler::EmailCode(httpx::Exchange& ex) {
  CodeRoute(ex, "email", [this](const std::string& email) { return svc_->SendEmailCode(email); });
}

void Handler::SMSCode(httpx::Exchange& ex) {
  CodeRoute(ex, "mobile", [this](const std::string& mobile) { return svc_->SendSMSCode(mobile); });
}

void Handler::Me(httpx::Exchange& ex) {
  auto user = svc_->Me();
  if (!user) return writeErr(ex, user.error());
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["ok"] = true;
  // The call can succeed without a user, which is answered with 200 and "user":null and not as an
  // error.
  j["user"] = *user ? UserJSON(**user) : kit::OrderedJSON(nullptr);
  WriteJSON(ex, httpx::Code::kOk, j);
}

void Handler::ModelCatalog(httpx::Exchange& ex) {
  auto got = svc_->ModelCatalog(ex.req.ctx);
  if (!got) return writeErr(ex, got.error());
  // Starts as an array, so a catalogue without models is sent as [] and not as null.
  kit::OrderedJSON models = kit::OrderedJSON::array();
  for (const auto& m : got->Models) models.push_back(CatalogModelJSON(m));
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["ok"] = true;
  j["api_key"] = got->APIKey;
  j["base_url"] = got->BaseURL;
  j["models"] = std::move(models);
  WriteJSON(ex, httpx::Code::kOk, j);
}

void Handler::Logout(httpx::Exchange& ex) {
  if (auto st = svc_->Logout(); !st) return writeErr(ex, st.error());
  ex.JSON(httpx::Code::kOk, R"({"ok":true})");
}

void Handler::TelemetryEvents(httpx::Exchange& ex) {
  auto body = ParseJSON(ex.req.BodyText());
  if (!body) return BadBody(ex, body.error().message());
  // Null is refused here, though BodyObject would accept it, because the body is forwarded and not
  // just read for fields.
  if (!body->is_object()) {
    return BadBody(ex, body->is_null() ? "telemetry body must be a JSON object, not null"
                                       : fmt::format("json: cannot unmarshal {} into a telemetry object",
                                                     kit::JSONTypeName(*body)));
  }
  // Read before anything is sent, so a failure here forwards no event. The value replaces any
  // appVersion the caller put in the body.
  auto version = internal::envinfo::AppVersion();
  if (!version) return writeErr(ex, version.error());
  (*body)["appVersion"] = *version;
  shopapi::Reply a = svc_->NodeJSON(ex.req.ctx, "POST", "/auth/telemetry/events", false, kit::Dump(*body));
  writeNodeJSON(ex, a.body, a.status, a.error);
}

httpx::Routes APIRoutes(std::shared_ptr<Handler> h) {
  using R = void (Handler::*)(httpx::Exchange&);
  // Register has two overloads, so the cast to R picks the one that takes only the exchange; the
  // bare member address would be ambiguous.
  return {
      {"GET", "/auth/captcha", httpx::Bind(h, &Handler::Captcha)},
      {"GET", "/auth/site-options", httpx::Bind(h, &Handler::SiteOptions)},
      {"POST", "/client-presets/sync", httpx::Bind(h, &Handler::SyncClientPresets)},
      {"POST", "/auth/login", httpx::Bind(h, &Handler::Login)},
      {"POST", "/auth/register", httpx::Bind(h, static_cast<R>(&Handler::Register))},
      {"POST", "/auth/register-sms", httpx::Bind(h, &Handler::RegisterSMS)},
      {"POST", "/auth/email-code", httpx::Bind(h, &Handler::EmailCode)},
      {"POST", "/auth/sms-code", httpx::Bind(h, &Handler::SMSCode)},
      {"GET", "/auth/me", httpx::Bind(h, &Handler::Me)},
      {"GET", "/auth/model-catalog", httpx::Bind(h, &Handler::ModelCatalog)},
      {"POST", "/auth/logout", httpx::Bind(h, &Handler::Logout)},
      {"POST", "/telemetry/events", httpx::Bind(h, &Handler::TelemetryEvents)},
      {"GET", "/app-release/check", httpx::Bind(h, &Handler::CheckAppRelease)},
      {"POST", "/app-release/download", httpx::Bind(h, &Handler::DownloadAppRelease)},
  };
}

}  // namespace internal::shopauth::handler
