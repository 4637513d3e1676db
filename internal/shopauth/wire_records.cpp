// The readers of the records the account service replies with.
#include "internal/shopauth/wire.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "internal/shopauth/wire_json.h"
#include "kit/json.h"

namespace internal::shopauth {

using detail::Mismatch;
using detail::NumberTexts;
using detail::Rec;
using detail::Top;

namespace {

// Fills u from one nested user record, naming bad members as user.id and the like in errors. The
// numbers table must come from the same parse as j, because it is keyed by the address of each
// member. Fields are written as they are read, so a failure midway leaves u partly filled; the
// callers here return the error and drop the record.
kit::Status ReadUser(const kit::JSON& j, const NumberTexts& numbers, User& u) {
  Rec r(j, "user", &numbers);
  // Number takes JSON numbers alone: 123 gives the text 123, while an id sent as a quoted string
  // fails the whole read.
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

// A reply {"ok": …, "list": [records]}; a null element reads as a zero record.
template <typename T, typename F>
kit::Result<std::vector<T>> ReadList(std::string_view body, std::string_view what, F read_item) {
  // j owns both the parsed value and the number table, and the readers below hold pointers into
  // it, so it has to outlive the loop.
  auto j = Top(body, what);
  if (!j) return kit::Fail(j.error());
  std::vector<T> out;
  // A null body reads as an empty list, the same result as a missing, null or empty "list" member.
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  bool ok = false;
  // Reading ok checks its type, and a string there fails the reply. Its value is not handed back,
  // so a caller sees the list alone.
  SHOPAUTH_TRY(r.Bool("ok", ok));
  auto list = r.Array("list");
  if (!list) return kit::Fail(list.error());
  // The Result was tested for an error above; this second test is of the pointer inside it, which
  // is null when the member is absent or null.
  if (!*list) return out;
  for (const auto& e : **list) {
    T item;
    // The element is read in place through a reference. Copying it first would give its members
    // new addresses, and Number would no longer find their texts in the table.
    if (!e.is_null()) SHOPAUTH_TRY(read_item(Rec(e, "list", &j->numbers), item));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// Reads a sign-in reply in steps that stop at the first member of a wrong type, so a caller gets
// either a whole AuthOK or an error. Members that are absent or null keep the defaults AuthOK
// gives them.
kit::Result<AuthOK> ReadAuthOK(std::string_view body) {
  auto j = Top(body, "authOK");
  if (!j) return kit::Fail(j.error());
  AuthOK out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  auto user = r.Object("user");
  if (!user) return kit::Fail(user.error());
  // The user is read straight into out.user, so a reply without one leaves the default user and no
  // sign that it was missing. ReadMeResp keeps that difference.
  if (*user) SHOPAUTH_TRY(ReadUser(**user, j->numbers, out.user));
  SHOPAUTH_TRY(r.Str("authToken", out.AuthToken));
  SHOPAUTH_TRY(r.Str("sessionCookie", out.SessionCookie));
  SHOPAUTH_TRY(r.Str("message", out.Message));
  return out;
}

kit::Result<MeResp> ReadMeResp(std::string_view body) {
  auto j = Top(body, "meResp");
  if (!j) return kit::Fail(j.error());
  MeResp out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  auto user = r.Object("user");
  if (!user) return kit::Fail(user.error());
  if (*user) {
    // Read into a local first and assigned after success, so out.user is set just when the reply
    // held a user object. A reply with "user":null leaves it unset.
    User u;
    SHOPAUTH_TRY(ReadUser(**user, j->numbers, u));
    out.user = u;
  }
  SHOPAUTH_TRY(r.Str("message", out.Message));
  return out;
}

kit::Result<NodeMessage> ReadNodeMessage(std::string_view body) {
  auto j = Top(body, "nodeMessage");
  if (!j) return kit::Fail(j.error());
  NodeMessage out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  SHOPAUTH_TRY(r.Str("message", out.Message));
  return out;
}

// Returns the key still in its Base64 text; encryptPasswordXORBase64 is what decodes it. A reply
// without the member gives an empty string and no error here, and that function then refuses it as
// an empty key.
kit::Result<std::string> ReadTransportKey(std::string_view body) {
  auto j = Top(body, "transportKeyResp");
  if (!j) return kit::Fail(j.error());
  std::string key;
  if (j->value.is_null()) return key;
  SHOPAUTH_TRY(Rec(j->value, "").Str("transportKeyB64", key));
  return key;
}

// A switch that the reply leaves out keeps the default SiteOptions gives it, since the readers do
// not touch their target for an absent or null member.
kit::Result<SiteOptions> ReadSiteOptions(std::string_view body) {
  auto j = Top(body, "SiteOptions");
  if (!j) return kit::Fail(j.error());
  SiteOptions out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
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
    // A null inside the array becomes an empty string and is not dropped: ["/v1/responses", null]
    // gives two entries.
    SHOPAUTH_TRY(m.Strs("endpoints", item.Endpoints));
    // Kept optional so that an absent or null window differs from 0, and read as a double because
    // a fraction such as 128000.9 is accepted; catalogModelFromWeb cuts it later.
    SHOPAUTH_TRY(m.OptFloat("contextWindowTokens", item.ContextWindowTokens));
    SHOPAUTH_TRY(m.Float("inputPrice", item.InputPrice));
    return m.Float("outputPrice", item.OutputPrice);
  });
}

kit::Result<std::vector<WebAPIKeyItem>> ReadAPIKeys(std::string_view body) {
  return ReadList<WebAPIKeyItem>(body, "webAPIKeyList", [](const Rec& m, WebAPIKeyItem& item) -> kit::Status {
    // ReadList hands its number table to m, which is what lets an id beyond 64 bits keep all its
    // digits.
    SHOPAUTH_TRY(m.Number("id", item.ID));
    return m.Bool("enabled", item.Enabled);
  });
}

kit::Result<RevealResp> ReadReveal(std::string_view body) {
  auto j = Top(body, "revealAPIKeyResp");
  if (!j) return kit::Fail(j.error());
  RevealResp out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  SHOPAUTH_TRY(r.Str("plainKey", out.PlainKey));
  SHOPAUTH_TRY(r.Str("message", out.Message));
  return out;
}

// Reads two independent parts, "output" and "error". Either, both or neither may be present, and a
// reply with both fills the transcription fields and ErrorMessage alike.
kit::Result<ASREnvelope> ReadASR(std::string_view body) {
  auto j = Top(body, "asrEnvelope");
  if (!j) return kit::Fail(j.error());
  ASREnvelope out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  auto output = r.Object("output");
  if (!output) return kit::Fail(output.error());
  if (*output) {
    // No number table is passed, as the members read here are strings. A Number reader added here
    // would need it to keep a fraction's text.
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

namespace {

// A 64-bit integer member; a fraction or an exponent is refused.
kit::Status OptInt64(const Rec& r, std::string_view key, std::optional<int64_t>& out) {
  const kit::JSON* v = r.Get(key);
  if (!v) return {};
  // Unsigned values are range-checked before the cast: 9223372036854775807 passes, while
  // 9223372036854775808 does not fit int64_t and is refused as a mismatch.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return kit::Fail(Mismatch(*v, r.Field(key), "int64"));
    }
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  // Numbers held as floating point stop here, so 1.0 and 1e3 fail though their values are whole.
  if (!v->is_number_integer()) return kit::Fail(Mismatch(*v, r.Field(key), "int64"));
  out = v->get<int64_t>();
  return {};
}

kit::Status OptStr(const Rec& r, std::string_view key, std::optional<std::string>& out) {
  std::string text;
  // Str reports success for an absent member too, so presence is tested first; otherwise out would
  // be set to an empty string and look as if it had been sent.
  if (!r.Get(key)) return {};
  SHOPAUTH_TRY(r.Str(key, text));
  out = std::move(text);
  return {};
}

// Treats null as absent and leaves out alone, where Strs would clear its target. An empty array
// still sets out, to a list with no entries.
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
  // Absent and null leave out unset, while [] goes on to set it to an empty list, so callers can
  // tell the two apart.
  if (!*list) return {};
  std::vector<T> items;
  for (const auto& e : **list) {
    T item;
    // Null elements are kept as default records, so positions match the reply. The Rec gets no
    // number table; a record with a Number member would need one passed in.
    if (!e.is_null()) SHOPAUTH_TRY(read_item(Rec(e, std::string(key)), item));
    items.push_back(std::move(item));
  }
  // Assigned after the loop, so a bad element leaves out as it was and never half filled.
  out = std::move(items);
  return {};
}

}  // namespace

kit::Result<ClientPresetsResp> ReadClientPresets(std::string_view body) {
  auto j = Top(body, "clientPresetsResp");
  if (!j) return kit::Fail(j.error());
  ClientPresetsResp out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  SHOPAUTH_TRY(r.Bool("ok", out.OK));
  // Errors name the list and the member, such as rules.enabled, without the index of the element.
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
    // Unlike extra_tools above, a null tool_names or skill_ids stays unset, apart from a list sent
    // empty.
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

// The Result tells whether the reply could be read, and the bool inside it what the reply said. A
// null body or a missing ok reads as false, not as an error, so callers have to test both.
kit::Result<bool> ReadAgentCallOK(std::string_view body) {
  auto j = Top(body, "agentCallResp");
  if (!j) return kit::Fail(j.error());
  bool ok = false;
  if (!j->value.is_null()) SHOPAUTH_TRY(Rec(j->value, "").Bool("ok", ok));
  return ok;
}

kit::Result<AppReleaseCheck> ReadAppReleaseCheck(std::string_view body) {
  auto j = Top(body, "appReleaseCheckEnvelope");
  if (!j) return kit::Fail(j.error());
  AppReleaseCheck out;
  if (j->value.is_null()) return out;
  Rec r(j->value, "");
  SHOPAUTH_TRY(r.Bool("success", out.Success));
  SHOPAUTH_TRY(r.Str("message", out.Message));
  auto data = r.Object("data");
  if (!data) return kit::Fail(data.error());
  if (*data) {
    Rec d(**data, "data");
    // A reference into out, so the reads below land in the result itself.
    ReleaseAsset& a = out.Data;
    SHOPAUTH_TRY(d.Bool("hasUpdate", a.HasUpdate));
    SHOPAUTH_TRY(d.Bool("silentUpdate", a.SilentUpdate));
    SHOPAUTH_TRY(d.Str("downloadUrl", a.DownloadURL));
    SHOPAUTH_TRY(d.Str("fileName", a.FileName));
    // Stays unset when the size is missing, so an unknown size is not taken for 0; a size such as
    // 2.5 fails the whole read.
    SHOPAUTH_TRY(OptInt64(d, "fileSize", a.FileSize));
    SHOPAUTH_TRY(OptStr(d, "checksumSha256", a.ChecksumSHA256));
  }
  return out;
}

}  // namespace internal::shopauth
