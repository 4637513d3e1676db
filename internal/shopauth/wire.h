// The account service's wire format, as pure functions over bytes: request
// signing, the scrambled-reply envelope, the service's error rule, the
// password transport cipher, form and path escaping, and the readers of
// every record the service sends. Replies are outside input: every reader
// refuses nesting deeper than kMaxDepth before walking, and no error text
// quotes the bytes it read. The texts made from what the service says
// (error messages, transcripts, log lines) are masked with the process's
// secret registry; otherwise pure functions. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base64.h"
#include "kit/error.h"
#include "kit/json_fwd.h"

namespace internal::shopauth {

// A failure reported by the account service or by a local login test. Its
// error text is Message, or "node auth status <Status>" when that is empty.
struct APIError {
  int Status = 0;
  std::string Message;

  std::string Text() const;
  // The error value; AsAPIError finds these fields again through any wrapping.
  kit::Error ToError() const;
};
std::optional<APIError> AsAPIError(const kit::Error& err);
inline std::unexpected<kit::Error> FailAPI(int status, std::string message) {
  return kit::Fail(APIError{status, std::move(message)}.ToError());
}

inline constexpr int kMaxDepth = 128;

// Parses a JSON text, refusing nesting deeper than kMaxDepth. Errors give
// the byte position only: "invalid JSON at byte N", "JSON nested too deep
// at byte N".
kit::Result<kit::JSON> ParseJSON(std::string_view text);

// 64 lower-case hex digits of HMAC-SHA-256 of message under key's bytes.
std::string hmacSHA256Hex(std::string_view key, std::string_view message);
// The canonical text of a signed call.
std::string signCanonical(std::string_view method, std::string_view signed_path, std::string_view timestamp,
                          std::string_view body);

// The service's ciphers and keys are standard Base64 with "=" fill, read
// strictly ("illegal base64 data at input byte N").
using kit::Base64Decode;
using kit::Base64Encode;

// byte i of data XOR byte (i mod len) of key; an empty key changes nothing.
std::string xorCycle(std::string_view data, std::string_view key);
void xorInPlace(std::string& data, std::string_view key);

// The plain body of a reply: a scrambled envelope is opened with the
// secret's bytes; any other body comes back unchanged. Opening holds the
// reply and the plain body, nothing else of their size.
kit::Result<std::string> unwrapJSON(std::string body, std::string_view secret);

// The service's error rule for a reply of status 300 or more.
APIError nodeAPIError(int status, std::string_view body);

// The password cipher under a transport key given in Base64.
kit::Result<std::string> encryptPasswordXORBase64(std::string_view key_b64, std::string_view password);

// Query parameters of a gateway call: names to their values in order.
using Query = std::map<std::string, std::vector<std::string>>;
// URL form encoding: names in byte order, each name's values in order.
std::string EncodeForm(const Query& query);
// One value as a query component ("+" for a space) and as a path segment.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

// Names of the platform data gateway.
bool ValidPlatform(std::string_view name);  // ^[a-z][a-z0-9_]*$
bool ValidAction(std::string_view name);    // ^[a-z0-9_]+$

// Records read from the service. Keys match without regard to letter
// case, unknown keys are ignored, absent keys and null leave a field as it
// was; a value of the wrong JSON type fails the whole record.
struct User {
  std::string ID;  // the number's text
  std::string Username;
  std::string Nickname;
  std::string Email;
  std::string Mobile;
  std::string Status;  // the number's text
  double Balance = 0;
  std::string CreatedAt;
};
// Every key present; id and status as bare numbers written as their held
// text, 0 for an empty one.
kit::OrderedJSON UserJSON(const User& u);

struct AuthOK {
  bool OK = false;
  User user;
  std::string AuthToken;
  std::string SessionCookie;
  std::string Message;
};
struct MeResp {
  bool OK = false;
  std::optional<User> user;
  std::string Message;
};
struct NodeMessage {
  bool OK = false;
  std::string Message;
};
struct SiteOptions {
  bool OK = false;
  bool EmailRegisterEnabled = false;
  bool SMSRegisterEnabled = false;
  std::string BrandLogoURL;
  std::string SiteTitle;
  std::string SiteAnnouncement;
};
kit::OrderedJSON SiteOptionsJSON(const SiteOptions& o);

struct WebCatalogItem {
  std::string ModelType;
  std::string Name;
  std::string CModelKey;
  std::string ModelKey;
  std::vector<std::string> Endpoints;
  std::optional<double> ContextWindowTokens;
  double InputPrice = 0;
  double OutputPrice = 0;
};
struct WebAPIKeyItem {
  std::string ID;  // the number's text
  bool Enabled = false;
};
struct RevealResp {
  bool OK = false;
  std::string PlainKey;
  std::string Message;
};
struct ASROutput {
  std::string TaskID;
  std::string TaskStatus;
  std::string Text;
  std::string Message;
};
struct ASREnvelope {
  ASROutput Output;
  std::string ErrorMessage;  // error.message
};

kit::Result<AuthOK> ReadAuthOK(std::string_view body);
kit::Result<MeResp> ReadMeResp(std::string_view body);
kit::Result<NodeMessage> ReadNodeMessage(std::string_view body);
kit::Result<std::string> ReadTransportKey(std::string_view body);
kit::Result<SiteOptions> ReadSiteOptions(std::string_view body);
kit::Result<std::vector<WebCatalogItem>> ReadWebCatalog(std::string_view body);
kit::Result<std::vector<WebAPIKeyItem>> ReadAPIKeys(std::string_view body);
kit::Result<RevealResp> ReadReveal(std::string_view body);
kit::Result<ASREnvelope> ReadASR(std::string_view body);

// One hosted model as the server hands it on.
struct CatalogModel {
  std::string Name;
  std::string OpenAIModel;
  std::string ChatMode;  // "completions", "responses" or ""
  int64_t ContextWindow = 0;
  std::string ModelType;
  double InputPrice = 0;
  double OutputPrice = 0;
};
kit::OrderedJSON CatalogModelJSON(const CatalogModel& m);
std::string chatModeFromEndpoints(const std::vector<std::string>& endpoints);
bool decisionsOnly(const std::vector<std::string>& endpoints);
CatalogModel catalogModelFromWeb(const WebCatalogItem& item);

// Whether a transcription task ended, and with what: nothing while it runs;
// the text, or the task's error, once it ended.
struct ASREnd {
  bool ended = false;
  kit::Result<std::string> text = std::string();
};
ASREnd asrTerminalText(const ASROutput& out);

// The cloud presets (keys in snake_case). A list that must be present is
// optional: absent and null read as nothing.
using OptionalList = std::optional<std::vector<std::string>>;
struct PresetRule {
  std::string ID, Name, Content;
  bool Enabled = false;
};
struct PresetSkill {
  std::string ID, Name, Description, Content, Scope;
  bool Enabled = false;
};
struct PresetAgent {
  std::string ID, Name, Group, Description;
  OptionalList Capabilities;
  std::string SystemPrompt, ModelID;
  bool BindSubagentMCP = false;
  std::vector<std::string> ExtraTools;
  OptionalList ToolNames, SkillIDs;
  std::string SkillName, SkillDescription, SkillContent;
  bool Enabled = false;
};
struct PresetTool {
  std::string Name, Description, Group;
  bool Enabled = false;
  std::string Permission;
};
struct ClientPresetsResp {
  bool OK = false;
  std::optional<std::vector<PresetRule>> Rules;
  std::optional<std::vector<PresetSkill>> Skills;
  std::optional<std::vector<PresetAgent>> Agents;
  std::optional<std::vector<PresetTool>> Tools;
};
struct PresetLists {
  std::vector<PresetRule> Rules;
  std::vector<PresetSkill> Skills;
  std::vector<PresetAgent> Agents;
  std::vector<PresetTool> Tools;
};
kit::Result<ClientPresetsResp> ReadClientPresets(std::string_view body);
// The reply of the agent-call counter: its ok.
kit::Result<bool> ReadAgentCallOK(std::string_view body);

// The release record of a check reply (data), and the reply.
struct ReleaseAsset {
  bool HasUpdate = false;
  bool SilentUpdate = false;
  std::string DownloadURL;
  std::string FileName;
  std::optional<int64_t> FileSize;
  std::optional<std::string> ChecksumSHA256;
};
struct AppReleaseCheck {
  bool Success = false;
  std::string Message;
  ReleaseAsset Data;
};
kit::Result<AppReleaseCheck> ReadAppReleaseCheck(std::string_view body);

// A service body fit for a log line: string values of keys named like key,
// token, secret or password masked, control characters escaped, at most
// 512 bytes.
std::string LogBody(std::string_view body);

}  // namespace internal::shopauth
