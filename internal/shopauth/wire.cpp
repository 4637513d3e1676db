#include "internal/shopauth/wire.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kit/json.h"
#include "kit/jsonkey.h"
#include "kit/secretregistry.h"
#include "kit/text.h"

namespace internal::shopauth {

namespace {

// Marks the status node under an APIError: its message is the status,
// followed by "!" when the service gave no message.
const kit::Error kAPIErrorTag("account service error");

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A reader that keeps only where a text stops being JSON.
struct ErrorPosition : nlohmann::json_sax<kit::JSON> {
  size_t byte = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    byte = position;
    return false;
  }
};

kit::Error Mismatch(const kit::JSON& j, std::string_view field, std::string_view want) {
  return kit::Errorf("json: cannot unmarshal {} into field {} of type {}", kit::JSONTypeName(j), field, want);
}

// Readers of one member; absent and null members leave out as it is.
class Rec {
 public:
  Rec(const kit::JSON& obj, std::string_view where) : obj_(obj), where_(where) {}

  static kit::Status Check(const kit::JSON& j, std::string_view where) {
    if (j.is_null() || j.is_object()) return {};
    return kit::Fail(Mismatch(j, where, "object"));
  }

  const kit::JSON* Get(std::string_view key) const {
    const kit::JSON* v = kit::FindKey(obj_, key);
    return v && !v->is_null() ? v : nullptr;
  }
  std::string Field(std::string_view key) const {
    return where_.empty() ? std::string(key) : fmt::format("{}.{}", where_, key);
  }

  kit::Status Str(std::string_view key, std::string& out) const {
    const kit::JSON* v = Get(key);
    if (!v) return {};
    if (!v->is_string()) return kit::Fail(Mismatch(*v, Field(key), "string"));
    out = v->get<std::string>();
    return {};
  }
  kit::Status Bool(std::string_view key, bool& out) const {
    const kit::JSON* v = Get(key);
    if (!v) return {};
    if (!v->is_boolean()) return kit::Fail(Mismatch(*v, Field(key), "bool"));
    out = v->get<bool>();
    return {};
  }
  kit::Status Float(std::string_view key, double& out) const {
    const kit::JSON* v = Get(key);
    if (!v) return {};
    if (!v->is_number()) return kit::Fail(Mismatch(*v, Field(key), "float64"));
    out = v->get<double>();
    return {};
  }
  kit::Status OptFloat(std::string_view key, std::optional<double>& out) const {
    double d = 0;
    const kit::JSON* v = Get(key);
    if (!v) return {};
    if (auto st = Float(key, d); !st) return st;
    out = d;
    return {};
  }
  // A JSON number kept as its text.
  kit::Status Number(std::string_view key, std::string& out) const {
    const kit::JSON* v = Get(key);
    if (!v) return {};
    if (!v->is_number()) return kit::Fail(Mismatch(*v, Field(key), "json.Number"));
    out = kit::Dump(*v);
    return {};
  }
  kit::Status Strs(std::string_view key, std::vector<std::string>& out) const {
    const kit::JSON* v = kit::FindKey(obj_, key);
    if (!v) return {};
    if (v->is_null()) {
      out.clear();
      return {};
    }
    if (!v->is_array()) return kit::Fail(Mismatch(*v, Field(key), "[]string"));
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (e.is_null()) {
        list.emplace_back();
        continue;
      }
      if (!e.is_string()) return kit::Fail(Mismatch(e, Field(key), "string"));
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return {};
  }
  // A nested record; nullptr when absent or null.
  kit::Result<const kit::JSON*> Object(std::string_view key) const {
    const kit::JSON* v = Get(key);
    if (!v) return nullptr;
    if (!v->is_object()) return kit::Fail(Mismatch(*v, Field(key), "object"));
    return v;
  }
  // A list of records; nullptr when absent or null.
  kit::Result<const kit::JSON*> Array(std::string_view key) const {
    const kit::JSON* v = Get(key);
    if (!v) return nullptr;
    if (!v->is_array()) return kit::Fail(Mismatch(*v, Field(key), "array"));
    for (const auto& e : *v) {
      if (!e.is_null() && !e.is_object()) return kit::Fail(Mismatch(e, Field(key), "object"));
    }
    return v;
  }

 private:
  const kit::JSON& obj_;
  std::string where_;
};

// Stops at the first failing step.
#define SHOPAUTH_TRY(expr)                 \
  if (auto st_ = (expr); !st_) {           \
    return kit::Fail(std::move(st_.error())); \
  }

kit::Status ReadUser(const kit::JSON& j, User& u) {
  Rec r(j, "user");
  SHOPAUTH_TRY(r.Number("id", u.ID));
  SHOPAUTH_TRY(r.Str("username", u.Username));
  SHOPAUTH_TRY(r.Str("nickname", u.Nickname));
  SHOPAUTH_TRY(r.Str("email", u.Email));
  SHOPAUTH_TRY(r.Str("mobile", u.Mobile));
  SHOPAUTH_TRY(r.Number("status", u.Status));
  SHOPAUTH_TRY(r.Float("balance", u.Balance));
  SHOPAUTH_TRY(r.Str("createdAt", u.CreatedAt));
  return {};
}

kit::Result<kit::JSON> Top(std::string_view body, std::string_view what) {
  auto j = ParseJSON(body);
  if (!j) return kit::Fail(j.error());
  SHOPAUTH_TRY(Rec::Check(*j, what));
  return std::move(*j);
}

// A reply {"ok": …, "list": [records]}; a null element reads as a zero record.
template <typename T, typename F>
kit::Result<std::vector<T>> ReadList(std::string_view body, std::string_view what, F read_item) {
  auto j = Top(body, what);
  if (!j) return kit::Fail(j.error());
  std::vector<T> out;
  if (j->is_null()) return out;
  Rec r(*j, "");
  bool ok = false;
  SHOPAUTH_TRY(r.Bool("ok", ok));
  auto list = r.Array("list");
  if (!list) return kit::Fail(list.error());
  if (!*list) return out;
  for (const auto& e : **list) {
    T item;
    if (!e.is_null()) SHOPAUTH_TRY(read_item(Rec(e, "list"), item));
    out.push_back(std::move(item));
  }
  return out;
}

std::string HexByte(unsigned char c) { return fmt::format("%{:02X}", c); }

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool SecretKeyName(std::string_view key) {
  std::string k = kit::AsciiLower(key);
  for (std::string_view word : {"key", "token", "secret", "password", "cipher"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string APIError::Text() const { return Message.empty() ? fmt::format("node auth status {}", Status) : Message; }

kit::Error APIError::ToError() const {
  kit::Error status_node(fmt::format("{}{}", Status, Message.empty() ? "!" : ""), {kAPIErrorTag});
  // The service's message may quote what it was sent, keys included.
  return kit::Error(kit::Secrets().MaskMessage(Text()), {status_node});
}

std::optional<APIError> AsAPIError(const kit::Error& err) {
  for (const auto& cause : err.causes()) {
    if (cause.causes().size() == 1 && cause.causes()[0] == kAPIErrorTag) {
      std::string_view text = cause.message();
      bool empty = kit::HasSuffix(text, "!");
      if (empty) text.remove_suffix(1);
      return APIError{std::atoi(std::string(text).c_str()), empty ? "" : err.message()};
    }
  }
  for (const auto& cause : err.causes()) {
    if (auto found = AsAPIError(cause)) return found;
  }
  return std::nullopt;
}

kit::Result<kit::JSON> ParseJSON(std::string_view text) {
  if (auto at = kit::JSONTooDeepAt(text, kMaxDepth)) return kit::Failf("JSON nested too deep at byte {}", *at);
  std::string fixed;
  if (!kit::ValidUTF8(text)) {
    fixed = kit::ToValidUTF8(text);
    text = fixed;
  }
  kit::JSON out = kit::JSON::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    // The position only: the parser's own message quotes what it read.
    ErrorPosition where;
    kit::JSON::sax_parse(text.begin(), text.end(), &where);
    return kit::Failf("invalid JSON at byte {}", where.byte);
  }
  return out;
}

std::string hmacSHA256Hex(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

std::string signCanonical(std::string_view method, std::string_view signed_path, std::string_view timestamp,
                          std::string_view body) {
  std::string s;
  s.reserve(method.size() + signed_path.size() + timestamp.size() + body.size() + 3);
  s.append(method).append("\n").append(signed_path).append("\n").append(timestamp).append("\n").append(body);
  return s;
}

std::string xorCycle(std::string_view data, std::string_view key) {
  std::string out(data);
  if (key.empty()) return out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
  return out;
}

kit::Result<std::string> unwrapJSON(std::string_view body, std::string_view secret) {
  // Most replies are plain: only an object that may name the envelope's
  // keys (or spells a key with an escape) is read as JSON at all.
  size_t first = 0;
  while (first < body.size() && IsJSONSpace(body[first])) ++first;
  if (first == body.size() || body[first] != '{') return std::string(body);
  std::string lower = kit::AsciiLower(body);
  if (lower.find("encrypted") == std::string::npos && body.find("\\u") == std::string_view::npos) {
    return std::string(body);
  }
  auto j = ParseJSON(body);
  if (!j || !j->is_object()) return std::string(body);
  Rec r(*j, "");
  bool encrypted = false;
  std::string cipher;
  if (!r.Bool("encrypted", encrypted) || !r.Str("payloadCipher", cipher)) return std::string(body);
  if (!encrypted || cipher.empty()) return std::string(body);
  auto raw = Base64Decode(cipher);
  if (!raw) return kit::Fail(kit::Wrap(raw.error(), "decode payloadCipher"));
  if (secret.empty()) return kit::Fail("API_SIGN_SECRET is required to decrypt response");
  return xorCycle(*raw, secret);
}

APIError nodeAPIError(int status, std::string_view body) {
  if (auto j = ParseJSON(body); j && (j->is_object() || j->is_null())) {
    std::string message;
    if (j->is_object() && Rec(*j, "").Str("message", message) && !message.empty()) return APIError{status, message};
  }
  if (!body.empty()) return APIError{status, std::string(body)};
  return APIError{status, fmt::format("node auth status {}", status)};
}

kit::Result<std::string> encryptPasswordXORBase64(std::string_view key_b64, std::string_view password) {
  auto key = Base64Decode(key_b64);
  if (!key) return kit::Fail(kit::Wrap(key.error(), "decode transport key"));
  if (key->empty()) return kit::Fail("transport key is empty");
  if (password.empty()) return std::string();
  return Base64Encode(xorCycle(password, *key));
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += HexByte(c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
                c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += HexByte(c);
    }
  }
  return out;
}

std::string EncodeForm(const Query& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    std::string key = QueryEscape(name);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

bool ValidPlatform(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool ValidAction(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

kit::OrderedJSON UserJSON(const User& u) {
  auto number = [](const std::string& text) -> kit::OrderedJSON {
    if (text.empty()) return 0;
    // The held text came from a number the reader accepted.
    return kit::OrderedJSON::parse(text, nullptr, false);
  };
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["id"] = number(u.ID);
  j["username"] = u.Username;
  j["nickname"] = u.Nickname;
  j["email"] = u.Email;
  j["mobile"] = u.Mobile;
  j["status"] = number(u.Status);
  j["balance"] = u.Balance;
  j["createdAt"] = u.CreatedAt;
  return j;
}

kit::OrderedJSON SiteOptionsJSON(const SiteOptions& o) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["ok"] = o.OK;
  j["emailRegisterEnabled"] = o.EmailRegisterEnabled;
  j["smsRegisterEnabled"] = o.SMSRegisterEnabled;
  j["brandLogoUrl"] = o.BrandLogoURL;
  j["siteTitle"] = o.SiteTitle;
  j["siteAnnouncement"] = o.SiteAnnouncement;
  return j;
}

kit::Result<AuthOK> ReadAuthOK(std::string_view body) {
  auto j = Top(body, "authOK");
  if (!j) return kit::Fail(j.error());
  AuthOK out;
  if (j->is_null()) return out;
  Rec r(*j, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  auto user = r.Object("user");
  if (!user) return kit::Fail(user.error());
  if (*user) SHOPAUTH_TRY(ReadUser(**user, out.user));
  SHOPAUTH_TRY(r.Str("authToken", out.AuthToken));
  SHOPAUTH_TRY(r.Str("sessionCookie", out.SessionCookie));
  SHOPAUTH_TRY(r.Str("message", out.Message));
  return out;
}

kit::Result<MeResp> ReadMeResp(std::string_view body) {
  auto j = Top(body, "meResp");
  if (!j) return kit::Fail(j.error());
  MeResp out;
  if (j->is_null()) return out;
  Rec r(*j, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  auto user = r.Object("user");
  if (!user) return kit::Fail(user.error());
  if (*user) {
    User u;
    SHOPAUTH_TRY(ReadUser(**user, u));
    out.user = u;
  }
  SHOPAUTH_TRY(r.Str("message", out.Message));
  return out;
}

kit::Result<NodeMessage> ReadNodeMessage(std::string_view body) {
  auto j = Top(body, "nodeMessage");
  if (!j) return kit::Fail(j.error());
  NodeMessage out;
  if (j->is_null()) return out;
  Rec r(*j, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  SHOPAUTH_TRY(r.Str("message", out.Message));
  return out;
}

kit::Result<std::string> ReadTransportKey(std::string_view body) {
  auto j = Top(body, "transportKeyResp");
  if (!j) return kit::Fail(j.error());
  std::string key;
  if (j->is_null()) return key;
  SHOPAUTH_TRY(Rec(*j, "").Str("transportKeyB64", key));
  return key;
}

kit::Result<SiteOptions> ReadSiteOptions(std::string_view body) {
  auto j = Top(body, "SiteOptions");
  if (!j) return kit::Fail(j.error());
  SiteOptions out;
  if (j->is_null()) return out;
  Rec r(*j, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  SHOPAUTH_TRY(r.Bool("emailRegisterEnabled", out.EmailRegisterEnabled));
  SHOPAUTH_TRY(r.Bool("smsRegisterEnabled", out.SMSRegisterEnabled));
  SHOPAUTH_TRY(r.Str("brandLogoUrl", out.BrandLogoURL));
  SHOPAUTH_TRY(r.Str("siteTitle", out.SiteTitle));
  SHOPAUTH_TRY(r.Str("siteAnnouncement", out.SiteAnnouncement));
  return out;
}

kit::Result<std::vector<WebCatalogItem>> ReadWebCatalog(std::string_view body) {
  return ReadList<WebCatalogItem>(body, "webCatalogList", [](const Rec& m, WebCatalogItem& item) -> kit::Status {
    SHOPAUTH_TRY(m.Str("modelType", item.ModelType));
    SHOPAUTH_TRY(m.Str("name", item.Name));
    SHOPAUTH_TRY(m.Str("cModelKey", item.CModelKey));
    SHOPAUTH_TRY(m.Str("modelKey", item.ModelKey));
    SHOPAUTH_TRY(m.Strs("endpoints", item.Endpoints));
    SHOPAUTH_TRY(m.OptFloat("contextWindowTokens", item.ContextWindowTokens));
    SHOPAUTH_TRY(m.Float("inputPrice", item.InputPrice));
    return m.Float("outputPrice", item.OutputPrice);
  });
}

kit::Result<std::vector<WebAPIKeyItem>> ReadAPIKeys(std::string_view body) {
  return ReadList<WebAPIKeyItem>(body, "webAPIKeyList", [](const Rec& m, WebAPIKeyItem& item) -> kit::Status {
    SHOPAUTH_TRY(m.Number("id", item.ID));
    return m.Bool("enabled", item.Enabled);
  });
}

kit::Result<RevealResp> ReadReveal(std::string_view body) {
  auto j = Top(body, "revealAPIKeyResp");
  if (!j) return kit::Fail(j.error());
  RevealResp out;
  if (j->is_null()) return out;
  Rec r(*j, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  SHOPAUTH_TRY(r.Str("plainKey", out.PlainKey));
  SHOPAUTH_TRY(r.Str("message", out.Message));
  return out;
}

kit::Result<ASREnvelope> ReadASR(std::string_view body) {
  auto j = Top(body, "asrEnvelope");
  if (!j) return kit::Fail(j.error());
  ASREnvelope out;
  if (j->is_null()) return out;
  Rec r(*j, "");
  auto output = r.Object("output");
  if (!output) return kit::Fail(output.error());
  if (*output) {
    Rec o(**output, "output");
    SHOPAUTH_TRY(o.Str("task_id", out.Output.TaskID));
    SHOPAUTH_TRY(o.Str("task_status", out.Output.TaskStatus));
    SHOPAUTH_TRY(o.Str("text", out.Output.Text));
    SHOPAUTH_TRY(o.Str("message", out.Output.Message));
  }
  auto error = r.Object("error");
  if (!error) return kit::Fail(error.error());
  if (*error) SHOPAUTH_TRY(Rec(**error, "error").Str("message", out.ErrorMessage));
  return out;
}

kit::OrderedJSON CatalogModelJSON(const CatalogModel& m) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["name"] = m.Name;
  j["openai_model"] = m.OpenAIModel;
  j["chat_mode"] = m.ChatMode;
  j["context_window"] = m.ContextWindow;
  j["model_type"] = m.ModelType;
  j["input_price"] = m.InputPrice;
  j["output_price"] = m.OutputPrice;
  return j;
}

namespace {

bool ServesResponses(std::string_view e) { return kit::HasSuffix(e, "/responses") || e.find("/v1/responses") != std::string_view::npos; }

std::vector<std::string> Normalized(const std::vector<std::string>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(kit::ToLower(kit::TrimSpace(e)));
  return out;
}

}  // namespace

std::string chatModeFromEndpoints(const std::vector<std::string>& endpoints) {
  auto list = Normalized(endpoints);
  for (const auto& e : list) {
    if (e.find("/chat/completions") != std::string::npos) return "completions";
  }
  for (const auto& e : list) {
    if (ServesResponses(e)) return "responses";
  }
  return "";
}

bool decisionsOnly(const std::vector<std::string>& endpoints) {
  bool any = false;
  for (const auto& e : Normalized(endpoints)) {
    if (e.empty()) continue;
    any = true;
    if (e.find("/decisions") == std::string::npos) return false;
    if (e.find("/chat/completions") != std::string::npos || ServesResponses(e)) return false;
  }
  return any;
}

CatalogModel catalogModelFromWeb(const WebCatalogItem& item) {
  CatalogModel m;
  m.Name = std::string(kit::TrimSpace(item.Name));
  m.OpenAIModel = std::string(kit::TrimSpace(item.CModelKey));
  m.ChatMode = chatModeFromEndpoints(item.Endpoints);
  if (item.ContextWindowTokens && std::isfinite(*item.ContextWindowTokens)) {
    double t = std::trunc(*item.ContextWindowTokens);
    constexpr double kMax = 9.2233720368547748e18;
    m.ContextWindow = t >= kMax ? std::numeric_limits<int64_t>::max() : t <= -kMax ? std::numeric_limits<int64_t>::min()
                                                                                   : static_cast<int64_t>(t);
  }
  m.ModelType = std::string(kit::TrimSpace(item.ModelType));
  m.InputPrice = item.InputPrice;
  m.OutputPrice = item.OutputPrice;
  return m;
}

ASREnd asrTerminalText(const ASROutput& out) {
  std::string status = kit::AsciiLower(kit::TrimSpace(out.TaskStatus));
  std::transform(status.begin(), status.end(), status.begin(), [](unsigned char c) { return std::toupper(c); });
  if (status == "SUCCEEDED") {
    std::string text = kit::Secrets().Mask(std::string(kit::TrimSpace(out.Text)));
    if (text.empty()) return {true, kit::Fail("audio transcription succeeded but text is empty")};
    return {true, text};
  }
  if (status == "FAILED" || status == "CANCELLED" || status == "CANCELED") {
    std::string why = kit::Secrets().MaskMessage(kit::TrimSpace(out.Message));
    if (why.empty()) why = "task_status=" + status;
    return {true, kit::Failf("audio transcription {}: {}", status, why)};
  }
  return {};
}

std::string LogBody(std::string_view body) {
  constexpr size_t kCap = 512;
  // Masking only shortens: a few kilobytes of the body give the whole line.
  std::string_view in = body.substr(0, 4096);
  std::string text;
  bool secret_value = false;  // the string ahead is the value of a secret key
  for (size_t i = 0; i < in.size() && text.size() < kCap * 2;) {
    char c = in[i];
    if (c != '"') {
      if (c != ':' && c != ' ' && c != '\t' && c != '\n' && c != '\r') secret_value = false;
      text += c;
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < in.size() && in[end] != '"') end += in[end] == '\\' ? 2 : 1;
    std::string_view token = in.substr(i, std::min(end + 1, in.size()) - i);
    i += token.size();
    if (secret_value) {
      text += "\"***\"";
      secret_value = false;
      continue;
    }
    text.append(token);
    size_t next = i;
    while (next < in.size() && IsJSONSpace(in[next])) ++next;
    if (next < in.size() && in[next] == ':' && SecretKeyName(token)) secret_value = true;
  }
  std::string out;
  for (unsigned char c : kit::ToValidUTF8(kit::Secrets().MaskMessage(text))) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() > kCap || body.size() > in.size()) {
    size_t cut = std::min(out.size(), kCap);
    while (cut > 0 && cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out.resize(cut);
    out += "…";
  }
  return out;
}

namespace {

// A 64-bit integer member; a fraction or an exponent is refused.
kit::Status OptInt64(const Rec& r, std::string_view key, std::optional<int64_t>& out) {
  const kit::JSON* v = r.Get(key);
  if (!v) return {};
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return kit::Fail(Mismatch(*v, r.Field(key), "int64"));
    }
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  if (!v->is_number_integer()) return kit::Fail(Mismatch(*v, r.Field(key), "int64"));
  out = v->get<int64_t>();
  return {};
}

kit::Status OptStr(const Rec& r, std::string_view key, std::optional<std::string>& out) {
  std::string text;
  if (!r.Get(key)) return {};
  SHOPAUTH_TRY(r.Str(key, text));
  out = std::move(text);
  return {};
}

kit::Status OptStrs(const Rec& r, std::string_view key, OptionalList& out) {
  if (!r.Get(key)) return {};
  std::vector<std::string> list;
  SHOPAUTH_TRY(r.Strs(key, list));
  out = std::move(list);
  return {};
}

// A list of records that is either present (possibly empty) or not.
template <typename T, typename F>
kit::Status OptRecords(const Rec& r, std::string_view key, std::optional<std::vector<T>>& out, F read_item) {
  auto list = r.Array(key);
  if (!list) return kit::Fail(list.error());
  if (!*list) return {};
  std::vector<T> items;
  for (const auto& e : **list) {
    T item;
    if (!e.is_null()) SHOPAUTH_TRY(read_item(Rec(e, std::string(key)), item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

}  // namespace

kit::Result<ClientPresetsResp> ReadClientPresets(std::string_view body) {
  auto j = Top(body, "clientPresetsResp");
  if (!j) return kit::Fail(j.error());
  ClientPresetsResp out;
  if (j->is_null()) return out;
  Rec r(*j, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  SHOPAUTH_TRY(OptRecords<PresetRule>(r, "rules", out.Rules, [](const Rec& m, PresetRule& x) -> kit::Status {
    SHOPAUTH_TRY(m.Str("id", x.ID));
    SHOPAUTH_TRY(m.Str("name", x.Name));
    SHOPAUTH_TRY(m.Str("content", x.Content));
    return m.Bool("enabled", x.Enabled);
  }));
  SHOPAUTH_TRY(OptRecords<PresetSkill>(r, "skills", out.Skills, [](const Rec& m, PresetSkill& x) -> kit::Status {
    SHOPAUTH_TRY(m.Str("id", x.ID));
    SHOPAUTH_TRY(m.Str("name", x.Name));
    SHOPAUTH_TRY(m.Str("description", x.Description));
    SHOPAUTH_TRY(m.Str("content", x.Content));
    SHOPAUTH_TRY(m.Str("scope", x.Scope));
    return m.Bool("enabled", x.Enabled);
  }));
  SHOPAUTH_TRY(OptRecords<PresetAgent>(r, "agents", out.Agents, [](const Rec& m, PresetAgent& x) -> kit::Status {
    SHOPAUTH_TRY(m.Str("id", x.ID));
    SHOPAUTH_TRY(m.Str("name", x.Name));
    SHOPAUTH_TRY(m.Str("group", x.Group));
    SHOPAUTH_TRY(m.Str("description", x.Description));
    SHOPAUTH_TRY(OptStrs(m, "capabilities", x.Capabilities));
    SHOPAUTH_TRY(m.Str("system_prompt", x.SystemPrompt));
    SHOPAUTH_TRY(m.Str("model_id", x.ModelID));
    SHOPAUTH_TRY(m.Bool("bind_subagent_mcp", x.BindSubagentMCP));
    SHOPAUTH_TRY(m.Strs("extra_tools", x.ExtraTools));
    SHOPAUTH_TRY(OptStrs(m, "tool_names", x.ToolNames));
    SHOPAUTH_TRY(OptStrs(m, "skill_ids", x.SkillIDs));
    SHOPAUTH_TRY(m.Str("skill_name", x.SkillName));
    SHOPAUTH_TRY(m.Str("skill_description", x.SkillDescription));
    SHOPAUTH_TRY(m.Str("skill_content", x.SkillContent));
    return m.Bool("enabled", x.Enabled);
  }));
  SHOPAUTH_TRY(OptRecords<PresetTool>(r, "tools", out.Tools, [](const Rec& m, PresetTool& x) -> kit::Status {
    SHOPAUTH_TRY(m.Str("name", x.Name));
    SHOPAUTH_TRY(m.Str("description", x.Description));
    SHOPAUTH_TRY(m.Str("group", x.Group));
    SHOPAUTH_TRY(m.Bool("enabled", x.Enabled));
    return m.Str("permission", x.Permission);
  }));
  return out;
}

kit::Result<bool> ReadAgentCallOK(std::string_view body) {
  auto j = Top(body, "agentCallResp");
  if (!j) return kit::Fail(j.error());
  bool ok = false;
  if (!j->is_null()) SHOPAUTH_TRY(Rec(*j, "").Bool("ok", ok));
  return ok;
}

kit::Result<AppReleaseCheck> ReadAppReleaseCheck(std::string_view body) {
  auto j = Top(body, "appReleaseCheckEnvelope");
  if (!j) return kit::Fail(j.error());
  AppReleaseCheck out;
  if (j->is_null()) return out;
  Rec r(*j, "");
  SHOPAUTH_TRY(r.Bool("success", out.Success));
  SHOPAUTH_TRY(r.Str("message", out.Message));
  auto data = r.Object("data");
  if (!data) return kit::Fail(data.error());
  if (*data) {
    Rec d(**data, "data");
    ReleaseAsset& a = out.Data;
    SHOPAUTH_TRY(d.Bool("hasUpdate", a.HasUpdate));
    SHOPAUTH_TRY(d.Bool("silentUpdate", a.SilentUpdate));
    SHOPAUTH_TRY(d.Str("downloadUrl", a.DownloadURL));
    SHOPAUTH_TRY(d.Str("fileName", a.FileName));
    SHOPAUTH_TRY(OptInt64(d, "fileSize", a.FileSize));
    SHOPAUTH_TRY(OptStr(d, "checksumSha256", a.ChecksumSHA256));
  }
  return out;
}

}  // namespace internal::shopauth
