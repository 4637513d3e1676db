// Skill routes: list, read, create, change and delete skills, and import or
// replace a skill from an uploaded zip package.
#include <string>
#include <string_view>

#include "harness/handler/errors.h"
#include "harness/handler/handler.h"
#include "harness/handler/upload.h"
#include "harness/persist/errors.h"
#include "internal/httpx/multipart.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

constexpr ErrorStatus kSkillErrors[] = {{&persist::ErrSkillNotFound, 404}};

// The upload is read one byte past the largest package, so that the
// service sees an oversized one.
constexpr size_t kSkillUploadReadLimit = skill::kMaxZipBytes + 1;

kit::OrderedJSON skillJSON(const skill::Item& item) {
  const persist::Skill& s = item.skill;
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["description"] = s.description;
  j["content"] = s.content;
  j["path"] = s.path;
  j["scope"] = s.scope;
  j["source"] = s.source;
  j["enabled"] = s.enabled;
  j["files"] = item.files;
  j["created_at"] = kit::FormatStored(s.created_at);
  j["updated_at"] = kit::FormatStored(s.updated_at);
  return j;
}

void replySkill(Exchange& ex, const kit::Result<skill::Item>& item) {
  if (!item) return fail(ex, Lookup(item.error(), kSkillErrors, 400), item.error());
  reply(ex, skillJSON(*item));
}

// The extension of a client's file name: from the last dot after the last
// separator.
std::string skillUploadExtension(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

std::string formValue(const internal::httpx::MultipartForm& form, std::string_view key) {
  auto it = form.values.find(key);
  if (it == form.values.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::initializer_list<FieldSpec> kSkillBody = {{"name", Field::kString},
                                                     {"description", Field::kString},
                                                     {"content", Field::kString},
                                                     {"scope", Field::kString},
                                                     {"enabled", Field::kBool}};

}  // namespace

void Handler::ListSkills(Exchange& ex) {
  auto all = deps_.skills->List(ex.req.ctx);
  if (!all) return fail(ex, 500, all.error());
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& it : *all) {
    if (it.skill.source == "system") continue;
    out.push_back(skillJSON(it));
  }
  reply(ex, out);
}

void Handler::CreateSkill(Exchange& ex) {
  auto body = decodeJSON(ex.req, kSkillBody);
  if (!body) return fail(ex, 400, body.error());
  auto item = deps_.skills->Create(ex.req.ctx, Str(*body, "name"), Str(*body, "description"), Str(*body, "content"),
                                   Str(*body, "scope"), Flag(*body, "enabled"));
  if (!item) return fail(ex, 400, item.error());
  reply(ex, skillJSON(*item));
}

void Handler::ImportSkill(Exchange& ex) { importSkillZip(ex, ""); }

void Handler::GetSkill(Exchange& ex) { replySkill(ex, deps_.skills->Get(ex.req.ctx, ex.req.Param("id"))); }

void Handler::UpdateSkill(Exchange& ex) {
  auto body = decodeJSON(ex.req, kSkillBody);
  if (!body) return fail(ex, 400, body.error());
  replySkill(ex, deps_.skills->Update(ex.req.ctx, ex.req.Param("id"), Str(*body, "name"), Str(*body, "description"),
                                      Str(*body, "content"), Str(*body, "scope"), Flag(*body, "enabled")));
}

void Handler::ReplaceSkillZip(Exchange& ex) { importSkillZip(ex, ex.req.Param("id")); }

void Handler::DeleteSkill(Exchange& ex) {
  if (auto st = deps_.skills->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    return fail(ex, Lookup(st.error(), kSkillErrors, 400), st.error());
  }
  ok(ex);
}

void Handler::importSkillZip(Exchange& ex, std::string_view id) {
  auto form = internal::httpx::ParseMultipartForm(ex.req);
  const internal::httpx::FilePart* part = nullptr;
  if (form) {
    auto it = form->files.find("file");
    if (it != form->files.end() && !it->second.empty()) part = &it->second.front();
  }
  if (!part) {
    kit::Error cause = form ? ErrMissingFile : form.error();
    kit::Log("skill zip form file: {}", cause);
    return fail(ex, 400, kit::Wrap(cause, "skill zip file is required"));
  }
  if (!kit::AsciiEqualFold(skillUploadExtension(part->filename), ".zip")) {
    return fail(ex, 400, kit::Error("skill upload must be a .zip file"));
  }
  std::string enabled = formValue(*form, "enabled");
  if (enabled != "true" && enabled != "false") return fail(ex, 400, kit::Error("enabled must be true or false"));
  std::string scope(kit::TrimSpace(formValue(*form, "scope")));
  auto data = ReadPart(*part, kSkillUploadReadLimit);
  if (!data) {
    if (data.error().open) {
      kit::Log("open skill zip upload: {}", data.error().err);
      return fail(ex, 400, kit::Wrap(data.error().err, "open skill zip"));
    }
    kit::Log("read skill zip upload: {}", data.error().err);
    return fail(ex, 400, kit::Wrap(data.error().err, "read skill zip"));
  }
  replySkill(ex, deps_.skills->ImportZip(ex.req.ctx, *data, scope, enabled == "true", id));
}

}  // namespace harness::handler
