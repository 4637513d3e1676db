// Skill routes: list, read, create, change and delete skills, and import or
// replace a skill from an uploaded zip package.
#include "harness/handler/skills.h"

#include <string>
#include <string_view>

#include "harness/handler/route.h"
#include "harness/handler/upload.h"
#include "harness/skill/service.h"
#include "harness/view/view.h"
#include "internal/httpapi/listing.h"
#include "internal/httpx/multipart.h"
#include "kit/log.h"
#include "kit/text.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// The upload is read one byte past the largest package, so that the
// service sees an oversized one.
constexpr size_t kSkillUploadReadLimit = skill::kMaxZipBytes + 1;

// Each route that answers with a skill builds it here, the list and the reload after a failed save
// included, so a changed field shows up in all of them. The refusal travels inside the item, which
// lets the list carry a skill whose folder was refused as an ordinary entry.
kit::OrderedJSON skillJSON(const skill::Item& item) {
  return view::Skill(item.skill, item.files, item.refused);
}

// Used where the service looks a skill up or imports one. Errors go through kRecord, so an unknown
// id answers 404 and a refused folder or package 400.
void replySkill(Exchange& ex, const kit::Result<skill::Item>& item) {
  if (!item) return fail(ex, item.error(), kRecord);
  reply(ex, skillJSON(*item));
}

// The extension of a client's file name: from the last dot after the last
// separator.
std::string skillUploadExtension(std::string_view name) {
  // Both separators count, as the name comes from a client on any platform. For "C:\a.b\pkg" the
  // base is "pkg", which has no dot; without this cut the folder's dot would give ".b\pkg".
  size_t sep = name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  size_t dot = base.rfind('.');
  // The last dot decides: "p.zip.txt" gives ".txt", and "package" gives an empty string, which
  // matches no extension.
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

// The first value of a text field. A missing field and a blank one both read as "", so the caller
// can't tell them apart, and repeated values after the first are ignored.
std::string formValue(const internal::httpx::MultipartForm& form, std::string_view key) {
  auto it = form.values.find(key);
  // A key may be there with no values, and front() on an empty vector is undefined, so both are
  // tested.
  if (it == form.values.end() || it->second.empty()) return "";
  return it->second.front();
}

// Shared by create and update; only UpdateSkill reads "version". A value of another type, such as
// a number for "name", fails in decodeJSON before the service is called.
const std::initializer_list<FieldSpec> kSkillBody = {{"name", Field::kString},
                                                     {"description", Field::kString},
                                                     {"content", Field::kString},
                                                     {"scope", Field::kString},
                                                     {"enabled", Field::kBool},
                                                     {"version", Field::kString}};

}  // namespace

void Skills::ListSkills(Exchange& ex) {
  auto all = skills_->List(ex.req.ctx);
  if (!all) return fail(ex, all.error(), kFailed);
  // Made an array up front, so that with no skills the answer is [] and not null.
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& it : *all) {
    // System skills are hidden only in this list; GetSkill still answers one by its id.
    if (it.skill.source == "system") continue;
    out.push_back(skillJSON(it));
  }
  reply(ex, out);
}

void Skills::CreateSkill(Exchange& ex) {
  auto body = decodeJSON(ex.req, kSkillBody);
  if (!body) return fail(ex, body.error(), kRefused);
  auto item = skills_->Create(ex.req.ctx, Str(*body, "name"), Str(*body, "description"), Str(*body, "content"),
                              Str(*body, "scope"), Flag(*body, "enabled"));
  if (!item) return fail(ex, item.error(), kRefused);
  reply(ex, skillJSON(*item));
}

// The empty id tells the shared import to make a new skill instead of replacing one.
void Skills::ImportSkill(Exchange& ex) { importSkillZip(ex, ""); }

void Skills::GetSkill(Exchange& ex) { replySkill(ex, skills_->Get(ex.req.ctx, ex.req.Param("id"))); }

void Skills::UpdateSkill(Exchange& ex) {
  auto body = decodeJSON(ex.req, kSkillBody);
  if (!body) return fail(ex, body.error(), kRefused);
  // Parsed before the update, so a malformed version is refused without touching the stored skill.
  auto version = internal::httpapi::Version(*body);
  if (!version) return fail(ex, version.error(), kRefused);
  // A PUT hands over all the fields, not just those sent: one without "enabled" reads as false and
  // switches the skill off.
  auto item = skills_->Update(ex.req.ctx, ex.req.Param("id"), Str(*body, "name"), Str(*body, "description"),
                              Str(*body, "content"), Str(*body, "scope"), Flag(*body, "enabled"), *version);
  if (!item) {
    // failSave gets a function that loads the stored skill, not the skill itself, so the extra
    // read happens only if it calls it. The lambda holds references to this frame and must not
    // outlive the call.
    return failSave(ex, item.error(), kRecordSave, [&]() -> kit::Result<kit::OrderedJSON> {
      auto now = skills_->Get(ex.req.ctx, ex.req.Param("id"));
      if (!now) return kit::Fail(now.error());
      return skillJSON(*now);
    });
  }
  reply(ex, skillJSON(*item));
}

void Skills::ReplaceSkillZip(Exchange& ex) { importSkillZip(ex, ex.req.Param("id")); }

void Skills::DeleteSkill(Exchange& ex) {
  // Deleting is not idempotent for the client: a second delete of the same id answers 404.
  if (auto st = skills_->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    return fail(ex, st.error(), kRecord);
  }
  ok(ex);
}

// The checks that need only the form (file part, extension, enabled) come before the file's data
// is read, so a request they refuse costs no read of the package. The id is empty for a new skill.
void Skills::importSkillZip(Exchange& ex, std::string_view id) {
  auto form = internal::httpx::ParseMultipartForm(ex.req);
  // Points into form, so form must stay alive and unchanged until the data is read.
  const internal::httpx::FilePart* part = nullptr;
  if (form) {
    auto it = form->files.find("file");
    if (it != form->files.end() && !it->second.empty()) part = &it->second.front();
  }
  if (!part) {
    // Two causes lead here: the form could not be parsed, or it parsed but has no "file" part.
    // Both get the same leading words, and the second answers "skill zip file is required: no such
    // file".
    kit::Error cause = form ? ErrMissingFile : form.error();
    kit::Log("skill zip form file: {}", cause);
    return fail(ex, kit::Wrap(cause, "skill zip file is required"), kRefused);
  }
  // Case is ignored, so "P.ZIP" passes. Only the name is judged here; data that is no zip is
  // refused by ImportZip.
  if (!kit::AsciiEqualFold(skillUploadExtension(part->filename), ".zip")) {
    return fail(ex, kit::Error::Invalid("skill upload must be a .zip file"));
  }
  std::string enabled = formValue(*form, "enabled");
  // Stricter than the JSON routes, where an absent flag is false: here a missing field, "True" and
  // "1" are all refused.
  if (enabled != "true" && enabled != "false") return fail(ex, kit::Error::Invalid("enabled must be true or false"));
  // Trimmed, so " subagent " is accepted. An absent scope goes on as "", for which the service
  // answers "global".
  std::string scope(kit::TrimSpace(formValue(*form, "scope")));
  auto data = ReadPart(*part, kSkillUploadReadLimit);
  if (!data) {
    // The open flag tells a part that could not be opened from one that failed while being read;
    // the two differ in their words, not in their error mapping.
    if (data.error().open) {
      kit::Log("open skill zip upload: {}", data.error().err);
      return fail(ex, kit::Wrap(data.error().err, "open skill zip"), kRefused);
    }
    kit::Log("read skill zip upload: {}", data.error().err);
    return fail(ex, kit::Wrap(data.error().err, "read skill zip"), kRefused);
  }
  // enabled is one of two exact strings by now, so this comparison loses nothing.
  replySkill(ex, skills_->ImportZip(ex.req.ctx, *data, scope, enabled == "true", id));
}

internal::httpx::Routes Skills::Routes(std::shared_ptr<Skills> h) {
  using internal::httpx::Bind;
  return {
      {"GET", "/skills", Bind(h, &Skills::ListSkills)},
      {"POST", "/skills", Bind(h, &Skills::CreateSkill)},
      {"POST", "/skills/import", Bind(h, &Skills::ImportSkill)},
      {"GET", "/skills/:id", Bind(h, &Skills::GetSkill)},
      {"PUT", "/skills/:id", Bind(h, &Skills::UpdateSkill)},
      {"POST", "/skills/:id/import", Bind(h, &Skills::ReplaceSkillZip)},
      {"DELETE", "/skills/:id", Bind(h, &Skills::DeleteSkill)},
  };
}

}  // namespace harness::handler
