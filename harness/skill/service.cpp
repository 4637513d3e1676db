/*
 * Keeps skills as repository rows and joins each row with the files of the folder named after its
 * id. Reads fetch the row and then pass it through withFiles, which looks at the disk; lookup by
 * name, the uniqueness checks and Prompt work on the whole List. Create and Update build the
 * record with buildSkill, check the name, stamp the times and store the row. Update and Delete
 * hold the id's lock in skillLocks_ from before their first repository call until they return. New
 * makes the skills folder before it hands out a Service.
 */
#include "harness/skill/service.h"

#include <utf8proc.h>

#include <utility>

#include "harness/persist/errors.h"
#include "harness/persist/values.h"
#include "harness/skill/fsops.h"
#include "internal/platform/disk.h"
#include "internal/platform/writefile.h"
#include "kit/id.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"
#include "kit/version.h"

namespace harness::skill {

// The texts are trimmed before they are tested, so a name of blanks alone counts as missing. The
// tests run in the order scope, name, description, content, path, and the first that fails gives
// the error.
kit::Result<persist::Skill> buildSkill(std::string_view id, std::string_view name, std::string_view description,
                                       std::string_view content, bool enabled, std::string_view path,
                                       std::string_view scope) {
  persist::Skill s;
  s.id = std::string(id);
  s.name = std::string(kit::TrimSpace(name));
  s.description = std::string(kit::TrimSpace(description));
  s.content = std::string(kit::TrimSpace(content));
  s.scope = std::string(kit::TrimSpace(scope));
  if (s.scope.empty()) s.scope = kScopeGlobal;
  if (s.scope != kScopeGlobal && s.scope != kScopeSubagent) {
    return kit::Failf("skill scope must be {} or {}", kit::Quote(kScopeGlobal), kit::Quote(kScopeSubagent));
  }
  if (s.name.empty()) return kit::Fail("skill name is required");
  if (s.description.empty()) return kit::Fail("skill description is required");
  if (s.content.empty()) return kit::Fail("skill content is required");
  // A blank path is allowed and stays empty, as for a skill from Create. Update passes the stored
  // path through here again, which leaves it unchanged because dirName is idempotent.
  if (!kit::TrimSpace(path).empty()) {
    auto p = dirName(path);
    if (!p) return kit::Fail(p.error());
    s.path = std::move(*p);
  }
  s.enabled = enabled;
  return s;
}

namespace {

// skillDir appends the id to the root, so this test keeps "/" and ".." out of the folder path.
// Upper-case hex digits are refused too.
bool isSkillID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The code points with Unicode's White_Space property; the default branch takes the run U+2000 to
// U+200A. The zero-width space U+200B is not among them.
bool isWhiteRune(int32_t r) {
  switch (r) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

}  // namespace

// Works code point by code point, then strips the ends. " My Skill (v2)! " is trimmed, becomes
// "My-Skill--v2--" and ends as "My-Skill--v2": case is kept and runs of "-" are not merged.
// Combining marks are not in the kept categories, so an "e" followed by U+0301 gives "e-" before
// the stripping.
kit::Result<std::string> dirName(std::string_view name) {
  std::string_view trimmed = kit::TrimSpace(name);
  std::string out;
  out.reserve(trimmed.size());
  size_t i = 0;
  while (i < trimmed.size()) {
    size_t start = i;
    int32_t r = kit::DecodeRune(trimmed, i);
    bool keep = r == '-' || r == '.' || r == '_';
    // A negative value has no category to look up; it falls through and becomes "-".
    if (!keep && r >= 0) {
      switch (utf8proc_category(r)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
          keep = true;
          break;
        default:
          break;
      }
    }
    if (keep) {
      out.append(trimmed.substr(start, i - start));
    } else {
      out.push_back('-');
    }
  }
  // Names such as ".." or "!!!" have nothing left here and fail, so a result is never empty, "."
  // or "..". Once b is found, e must exist as well and needs no test. "_" is not stripped.
  size_t b = out.find_first_not_of("-.");
  if (b == std::string::npos) return kit::Failf("skill name {} has no usable path characters", kit::Quote(name));
  size_t e = out.find_last_not_of("-.");
  return out.substr(b, e - b + 1);
}

// Name "pdf" with the description "Fill", two line breaks and "forms" gives "- pdf：Fill forms". A
// blank description gives "- pdf" without the colon.
std::string skillCatalogLine(std::string_view name, std::string_view description) {
  // The description on one line: every run of white space one blank.
  std::string desc;
  std::string_view d = kit::TrimSpace(description);
  size_t i = 0;
  bool gap = false;
  while (i < d.size()) {
    size_t start = i;
    int32_t r = kit::DecodeRune(d, i);
    if (r >= 0 && isWhiteRune(r)) {
      gap = true;
      continue;
    }
    // The blank is written only when the next visible character arrives, so a run of any length
    // gives one and none is left at the end.
    if (gap && !desc.empty()) desc.push_back(' ');
    gap = false;
    desc.append(d.substr(start, i - start));
  }
  std::string line = "- " + std::string(name);
  if (!desc.empty()) line += "\xef\xbc\x9a" + desc;  // U+FF1A
  return line;
}

kit::Result<std::vector<std::string>> Item::WorkspaceFiles() const {
  std::vector<std::string> out;
  // Tested before the path, so a text skill with neither files nor path gives an empty list and no
  // error.
  if (files.empty()) return out;
  if (skill.path.empty()) return kit::Failf("skill {} path is required", kit::Quote(skill.name));
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(std::string(kWorkspaceDir) + "/" + skill.path + "/" + f);
  return out;
}

ItemStore::~ItemStore() = default;

kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::SkillRepository> repo, std::string_view data_dir,
                                          std::shared_ptr<const kit::WallClock> clock) {
  if (!repo) return kit::Fail("skill repository is required");
  if (data_dir.empty()) return kit::Fail("data dir is required");
  // Trailing slashes go first, so "/data//" gives "/data/skills".
  std::string root = std::string(data_dir);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  root += "/skills";
  if (auto st = internal::platform::MakeFolders(root, internal::platform::ProcessMode(0755),
                                                internal::platform::FolderLinks::kNotAtTheEnd);
      !st) {
    kit::Log("mkdir skills dir {}: {}", root, st.error());
    return kit::Fail(kit::Wrap(st.error(), "mkdir skills dir {}", root));
  }
  // The constructor is private and New is a friend, so std::make_shared could not reach it.
  std::shared_ptr<Service> s(new Service(std::move(repo), std::move(root)));
  // An explicit null clock falls back to the real one, so clock_ is set before the Service is
  // returned.
  s->clock_ = clock ? std::move(clock) : kit::RealClock();
  return s;
}

std::string Service::skillDir(std::string_view id) const {
  if (!isSkillID(id)) return "";
  return root_ + "/" + std::string(id);
}

kit::Result<Item> Service::withFiles(persist::Skill s) const {
  Item item;
  // Taken before s is moved into the item on the next line.
  std::string dir = skillDir(s.id);
  item.skill = std::move(s);
  if (dir.empty()) return item;
  auto kind = fsops::Examine(dir);
  if (!kind) {
    kit::Log("stat skill dir {}: {}", dir, kind.error());
    return kit::Fail(kit::Wrap(kind.error(), "stat skill dir {}", dir));
  }
  // A missing folder is an ordinary case: Create stores a row without making one. Anything else
  // that is not a directory is an error.
  if (*kind == fsops::Kind::kMissing) return item;
  if (*kind != fsops::Kind::kDir) return kit::Failf("skill path is not a directory: {}", dir);
  auto files = fsops::ListFiles(dir);
  if (!files) {
    kit::Log("walk skill dir {}: {}", dir, files.error());
    return kit::Fail(kit::Wrap(files.error(), "walk skill dir {}", dir));
  }
  item.files = std::move(*files);
  return item;
}

// A repository failure fails the whole list; a folder failure stays with its own item.
kit::Result<std::vector<Item>> Service::List(const kit::Context& ctx) {
  auto rows = repo_->List(ctx);
  if (!rows) return kit::Fail(rows.error());
  std::vector<Item> out;
  out.reserve(rows->size());
  for (auto& s : *rows) {
    std::string dir = skillDir(s.id);
    // Passes a copy, because the refused item below still needs the row when this fails.
    auto item = withFiles(s);
    if (!item) {
      // One skill's folder refused does not hide the others.
      Item refused{std::move(s), {}, kit::Refusal{std::move(dir), item.error()}};
      out.push_back(std::move(refused));
      continue;
    }
    out.push_back(std::move(*item));
  }
  return out;
}

kit::Result<Item> Service::Get(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail("skill id is required");
  auto s = repo_->Get(ctx, id);
  if (!s) return kit::Fail(s.error());
  return withFiles(std::move(*s));
}

// Built on List, so a match whose folder could not be read comes back with refused set, where Get
// would fail.
kit::Result<Item> Service::GetByName(const kit::Context& ctx, std::string_view name) {
  std::string n(kit::TrimSpace(name));
  if (n.empty()) return kit::Fail("skill name is required");
  auto all = List(ctx);
  if (!all) return kit::Fail(all.error());
  std::vector<Item*> found;
  for (auto& it : *all) {
    if (it.skill.name == n) found.push_back(&it);
  }
  if (found.size() == 1) return std::move(*found[0]);
  // Names are not assumed unique in the repository. The error lists the ids, by which Get can tell
  // the skills apart.
  if (found.size() > 1) {
    std::string ids;
    for (size_t i = 0; i < found.size(); ++i) {
      if (i > 0) ids += ", ";
      ids += found[i]->skill.id;
    }
    return kit::Failf("multiple skills named {}: {}", kit::Quote(n), ids);
  }
  return kit::Fail(kit::Wrap(persist::ErrSkillNotFound, "skill name {}", kit::Quote(n)));
}

// Create passes an empty except_id; Update passes its own id, so a skill that keeps its name does
// not clash with itself. Skills with an unreadable folder count too, as List keeps their rows.
kit::Status Service::requireUniqueName(const kit::Context& ctx, std::string_view name, std::string_view except_id) {
  auto all = List(ctx);
  if (!all) return kit::Fail(all.error());
  for (const auto& it : *all) {
    if (it.skill.name == name && it.skill.id != except_id) {
      return kit::Failf("skill name {} already exists (id {})", kit::Quote(name), it.skill.id);
    }
  }
  return {};
}

kit::Status Service::requireUniquePath(const kit::Context& ctx, std::string_view path, std::string_view except_id) {
  // Any number of skills may have no path.
  if (path.empty()) return {};
  auto all = List(ctx);
  if (!all) return kit::Fail(all.error());
  for (const auto& it : *all) {
    if (it.skill.path == path && it.skill.id != except_id) {
      return kit::Failf("skill path {} already exists (id {}, name {})", kit::Quote(path), it.skill.id,
                        kit::Quote(it.skill.name));
    }
  }
  return {};
}

kit::Result<Item> Service::Create(const kit::Context& ctx, std::string_view name, std::string_view description,
                                  std::string_view content, std::string_view scope, bool enabled) {
  auto s = buildSkill("", name, description, content, enabled, "", scope);
  if (!s) return kit::Fail(s.error());
  if (auto st = requireUniqueName(ctx, s->name, ""); !st) return kit::Fail(st.error());
  // The id is drawn after the checks, and the item returned has no files without a look at the
  // disk.
  s->id = kit::NewID();
  s->source = persist::NormalizeSource("");
  s->created_at = clock_->Now().UTC();
  s->updated_at = s->created_at;
  if (auto st = repo_->Create(ctx, *s); !st) return kit::Fail(st.error());
  return Item{std::move(*s), {}};
}

kit::Result<Item> Service::Update(const kit::Context& ctx, std::string_view id, std::string_view name,
                                  std::string_view description, std::string_view content, std::string_view scope,
                                  bool enabled, const std::optional<kit::Time>& version) {
  if (id.empty()) return kit::Fail("skill id is required");
  // Locked before the row is read, so no other Update or Delete of this id on this Service can
  // come between the version check and the write.
  auto held = skillLocks_.Lock(id);
  auto stored = repo_->Get(ctx, id);
  if (!stored) return kit::Fail(stored.error());
  if (auto st = kit::CheckVersion(version, stored->updated_at); !st) return kit::Fail(st.error());
  auto s = buildSkill(id, name, description, content, enabled, stored->path, scope);
  if (!s) return kit::Fail(s.error());
  if (auto st = requireUniqueName(ctx, s->name, id); !st) return kit::Fail(st.error());
  // buildSkill leaves source and times unset; without these lines the update would overwrite the
  // stored ones.
  s->source = stored->source;
  s->created_at = stored->created_at;
  // Derived from the stored stamp as well as the clock, since updated_at is also the version that
  // a later Update is checked against.
  s->updated_at = kit::NextStamp(stored->updated_at, clock_->Now().UTC());
  if (auto st = repo_->Update(ctx, *s); !st) return kit::Fail(st.error());
  return withFiles(std::move(*s));
}

kit::Status Service::Delete(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail("skill id is required");
  auto held = skillLocks_.Lock(id);
  // If this fails the folder is untouched. If the folder's removal fails afterwards, the row is
  // already gone and the error is still returned.
  if (auto st = repo_->Delete(ctx, id); !st) return st;
  std::string dir = skillDir(id);
  if (dir.empty()) return {};
  if (auto st = fsops::RemoveTree(dir); !st) {
    kit::Log("remove skill files {}: {}", id, st.error());
    return kit::Fail(kit::Wrap(st.error(), "remove skill files {}", id));
  }
  return {};
}

kit::Result<std::string> Service::Prompt(const kit::Context& ctx) {
  auto all = List(ctx);
  if (!all) return kit::Fail(all.error());
  // The items are at hand already; the lines are those PromptByIDs would
  // write for the same ids, without reading each skill again.
  std::string text;
  for (const auto& it : *all) {
    // The refused field is not looked at: a skill with an unreadable folder keeps its line, which
    // needs only name and description.
    if (!it.skill.enabled || it.skill.scope != kScopeGlobal) continue;
    text += skillCatalogLine(it.skill.name, it.skill.description);
    text += "\n";
  }
  // Drops the last line break; with no matching skill the text is empty.
  return std::string(kit::TrimSpace(text));
}

// All or nothing: the first id that is blank, not readable or disabled fails the call and the
// lines so far are dropped. Scope is not tested, so "subagent" skills can be listed, and an id
// given twice gives two lines.
kit::Result<std::string> Service::PromptByIDs(const kit::Context& ctx, const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& raw : ids) {
    std::string id(kit::TrimSpace(raw));
    if (id.empty()) return kit::Fail("skill id is required");
    // Get reads the folder as well, so here an unreadable folder is an error.
    auto it = Get(ctx, id);
    if (!it) return kit::Fail(it.error());
    if (!it->skill.enabled) return kit::Failf("skill {} is disabled", kit::Quote(it->skill.name));
    text += skillCatalogLine(it->skill.name, it->skill.description);
    text += "\n";
  }
  return std::string(kit::TrimSpace(text));
}

}  // namespace harness::skill
