// The account service's error rule, the JSON writers of its records, the
// hosted-model catalogue read from it, and its bodies fit for a log line.
#include "internal/shopauth/wire.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/shopauth/wire_json.h"
#include "kit/json.h"
#include "kit/secretregistry.h"
#include "kit/text.h"

namespace internal::shopauth {

using detail::IsJSONSpace;
using detail::Rec;

namespace {

// Marks the status node under an APIError: its message is the status,
// followed by "!" when the service gave no message.
const kit::Error kAPIErrorTag("account service error");

// Matches by substring without regard to ASCII case, so "apiKey" and "payloadCipher" both count.
// LogBody passes the key with its quotes still on, which a substring search tolerates.
bool SecretKeyName(std::string_view key) {
  std::string k = kit::AsciiLower(key);
  for (std::string_view word : {"key", "token", "secret", "password", "cipher"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string APIError::Text() const { return Message.empty() ? fmt::format("node auth status {}", Status) : Message; }

// Builds the shape AsAPIError looks for: the text on top, one cause holding the status, and the
// tag as that cause's only cause. Status 404 is written "404" with a message and "404!" without
// one.
kit::Error APIError::ToError() const {
  kit::Error status_node(fmt::format("{}{}", Status, Message.empty() ? "!" : ""), {kAPIErrorTag});
  // The service's message may quote what it was sent, keys included.
  return kit::Error(kit::Secrets().MaskMessage(Text()), {status_node});
}

// Recognises the status node by its single cause being the tag, and takes the message from the
// error directly above it. Direct causes are checked before the search goes deeper, so wrappers
// around the error don't change the result. The message found is the masked one.
std::optional<APIError> AsAPIError(const kit::Error& err) {
  for (const auto& cause : err.causes()) {
    if (cause.causes().size() == 1 && cause.causes()[0] == kAPIErrorTag) {
      std::string_view text = cause.message();
      bool empty = kit::HasSuffix(text, "!");
      // The "!" means the text above was made up from the status, so Message goes back empty and
      // Text() can build it again.
      if (empty) text.remove_suffix(1);
      return APIError{std::atoi(std::string(text).c_str()), empty ? "" : err.message()};
    }
  }
  for (const auto& cause : err.causes()) {
    if (auto found = AsAPIError(cause)) return found;
  }
  return std::nullopt;
}

// Tries the object's own message first, then the whole body, then a text made from the status. A
// body of {"message":""} therefore comes back as that raw JSON. Nothing is masked here; ToError
// does that.
APIError nodeAPIError(int status, std::string_view body) {
  if (auto j = ParseJSON(body); j && (j->is_object() || j->is_null())) {
    std::string message;
    if (j->is_object() && Rec(*j, "").Str("message", message) && !message.empty()) return APIError{status, message};
  }
  if (!body.empty()) return APIError{status, std::string(body)};
  return APIError{status, fmt::format("node auth status {}", status)};
}

kit::OrderedJSON UserJSON(const User& u) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["id"] = kit::NumberText(u.ID);
  j["username"] = u.Username;
  j["nickname"] = u.Nickname;
  j["email"] = u.Email;
  j["mobile"] = u.Mobile;
  j["status"] = kit::NumberText(u.Status);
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

// Each key is written even when its field was never filled: an undecided chat mode goes out as ""
// and an unknown context window as 0.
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

// Expects text already through Normalized, since the match is case-sensitive. The second test also
// accepts a longer path such as "/v1/responses/compact".
bool ServesResponses(std::string_view e) { return kit::HasSuffix(e, "/responses") || e.find("/v1/responses") != std::string_view::npos; }

std::vector<std::string> Normalized(const std::vector<std::string>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(kit::ToLower(kit::TrimSpace(e)));
  return out;
}

}  // namespace

// Two passes make chat completions win wherever it stands in the list: "/v1/responses" followed by
// "/v1/chat/completions" gives "completions".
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

// One endpoint that serves anything else makes the answer false, and so does a path naming both,
// such as "/v1/decisions/responses". A list that is empty or all blanks is false too.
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
  // An absent, infinite or NaN window leaves ContextWindow at 0.
  if (item.ContextWindowTokens && std::isfinite(*item.ContextWindowTokens)) {
    double t = std::trunc(*item.ContextWindowTokens);
    // This is 2^63 as a double. The largest int64_t has no exact double, and casting a value out
    // of range is undefined, so both ends are clamped before the cast. A window of 8192.7 becomes
    // 8192.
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
  // Success without text still ends the task, but as an error.
  if (status == "SUCCEEDED") {
    std::string text = kit::Secrets().Mask(std::string(kit::TrimSpace(out.Text)));
    if (text.empty()) return {true, kit::Fail("audio transcription succeeded but text is empty")};
    return {true, text};
  }
  if (status == "FAILED" || status == "CANCELLED" || status == "CANCELED") {
    std::string why = kit::Secrets().MaskMessage(kit::TrimSpace(out.Message));
    // A failure without a message reports its state instead, for example "task_status=FAILED".
    if (why.empty()) why = "task_status=" + status;
    return {true, kit::Failf("audio transcription {}: {}", status, why)};
  }
  // Any other status, an empty one included, counts as still running.
  return {};
}

std::string LogBody(std::string_view body) {
  constexpr size_t kCap = 512;
  // Masking only shortens: a few kilobytes of the body give the whole line.
  std::string_view in = body.substr(0, 4096);
  std::string text;
  bool secret_value = false;  // the string ahead is the value of a secret key
  // The body is scanned as loose tokens rather than parsed, so cut or malformed JSON still gives a
  // line.
  for (size_t i = 0; i < in.size() && text.size() < kCap * 2;) {
    char c = in[i];
    if (c != '"') {
      // Only a colon or white space may stand between a secret key and its string; any other
      // character clears the flag.
      if (c != ':' && c != ' ' && c != '\t' && c != '\n' && c != '\r') secret_value = false;
      text += c;
      ++i;
      continue;
    }
    // A backslash skips the byte after it, so an escaped quote doesn't end the string. The skip
    // can pass the end of the input, hence the clamp below; an unclosed string runs to the end.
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
    // A string is a key only if a colon follows, so the value in {"kind":"token"} doesn't mark
    // what comes after it.
    size_t next = i;
    while (next < in.size() && IsJSONSpace(in[next])) ++next;
    if (next < in.size() && in[next] == ':' && SecretKeyName(token)) secret_value = true;
  }
  std::string out;
  // Registered secrets are masked before control characters are escaped, because escaping first
  // could change the bytes to be matched.
  for (unsigned char c : kit::ToValidUTF8(kit::Secrets().MaskMessage(text))) {
    if (c < 0x20 || c == 0x7f) {
      // A newline becomes the four characters \x0a, which keeps the entry on one line.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() > kCap || body.size() > in.size()) {
    // The cut steps back over UTF-8 continuation bytes: a three-byte character starting at offset
    // 510 is dropped whole, not split at 512.
    size_t cut = std::min(out.size(), kCap);
    while (cut > 0 && cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out.resize(cut);
    out += "…";
  }
  return out;
}

}  // namespace internal::shopauth
