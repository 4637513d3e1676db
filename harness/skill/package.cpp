// Skill packages: the import of a read package into a skill folder, and the
// copy of the enabled package skills into a workspace (the package readers
// are in unpack.cpp).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "harness/persist/errors.h"
#include "harness/persist/values.h"
#include "harness/skill/fsops.h"
#include "harness/skill/packagepath.h"
#include "harness/skill/service.h"
#include "harness/workspace/workspace.h"
#include "internal/platform/staging.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/id.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/recordlocks.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::skill {

namespace platform = internal::platform;

namespace {

// The per-workspace locks of SyncWorkspace, by cleaned absolute path.
kit::RecordLocks workspace_locks;

// A stage name of an earlier version: "." id "." tag "-" and 12 characters.
bool isLegacyStage(std::string_view name) {
  // The id between the leading dot and the tag must have at least one character, hence at > 1. For
  // ".x.old-abcdefghijkl" the tag is found at 2, and 19 - 2 - 5 leaves the 12 characters wanted.
  if (name.size() < 2 || name.front() != '.') return false;
  for (std::string_view tag : {".import-", ".old-"}) {
    auto at = name.rfind(tag);
    if (at != std::string_view::npos && at > 1 && name.size() - at - tag.size() == 12) return true;
  }
  return false;
}

// Logs where the failure happens and returns the same wording to the caller. copyTree hands on
// errors from copySkillFile and from its own recursion unchanged, so that one failure gives one
// log line from here.
kit::Error loggedCopyError(const kit::Error& cause, std::string_view what, const std::string& path) {
  kit::Log("{} {}: {}", what, path, cause);
  return kit::Wrap(cause, "{} {}", what, path);
}

// Copies through a pending file made in dst's folder. Commit is the last step and can fail as
// well, so its result decides whether the copy succeeded.
kit::Status copySkillFile(const std::string& src, const std::string& dst) {
  auto source = platform::OpenRegular(src);
  if (!source) return kit::Fail(loggedCopyError(source.error(), "copy skill read", src));
  const int in = source->get();
  platform::WriteOptions opts;
  opts.mode = platform::ProcessMode(0644);
  auto out = platform::PendingFile::Create(kit::DirName(dst), kit::BaseName(dst), opts);
  if (!out) return kit::Fail(loggedCopyError(out.error(), "copy skill write", dst));
  bool is_read = false;
  // CopyFD gives back an errno value, and is_read tells which side it belongs to. That picks the
  // path named in the error: src for a failed read, dst for a failed write.
  if (int err = platform::CopyFD(in, out->fd(), is_read); err != 0) {
    if (is_read) return kit::Fail(loggedCopyError(platform::PathError("read", src, err), "copy skill read", src));
    return kit::Fail(loggedCopyError(platform::PathError("write", dst, err), "copy skill write", dst));
  }
  if (auto st = out->Commit(); !st) return kit::Fail(loggedCopyError(st.error(), "copy skill write", dst));
  return {};
}

// Copies the tree at src to dst in lexical order, src itself first; links
// and other special files are left out.
kit::Status copyTree(const std::string& src, const std::string& dst) {
  // The folder is made before src is listed, so an empty folder in the skill is still copied.
  if (auto st = platform::MakeFolders(dst, platform::ProcessMode(0755), platform::FolderLinks::kNotAtTheEnd); !st) return kit::Fail(loggedCopyError(st.error(), "copy skill mkdir", dst));
  auto listed = platform::ListFolder(src);
  if (!listed) return kit::Fail(loggedCopyError(listed.error(), "copy skill walk", src));
  std::vector<std::pair<std::string, unsigned char>> entries;
  for (const platform::FolderEntry& e : *listed) entries.emplace_back(e.name, e.type);
  // Names are unique within a folder, so the type never decides the order. Sorting makes the copy
  // order, and with it the first error reported, independent of the order in which the file system
  // lists entries.
  std::sort(entries.begin(), entries.end());
  for (auto& [name, type] : entries) {
    std::string from = src + "/" + name;
    std::string to = dst + "/" + name;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (internal::platform::Lstat(from, st) != 0) {
        return kit::Fail(loggedCopyError(platform::PathError("lstat", from, errno), "copy skill walk", from));
      }
      // DT_LNK here stands for anything that is neither a folder nor a regular file. Neither
      // branch below takes it, so the entry is left out.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (auto st = copyTree(from, to); !st) return st;
    } else if (type == DT_REG) {
      if (auto st = copySkillFile(from, to); !st) return st;
    }
  }
  return {};
}

// Writes the package's files into dir, which is removed and made afresh.
kit::Status writeSkillFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
  if (auto st = fsops::RemoveTree(dir); !st) {
    kit::Log("remove skill dir {}: {}", dir, st.error());
    return kit::Fail(kit::Wrap(st.error(), "remove skill dir {}", dir));
  }
  if (auto st = platform::MakeFolders(dir, platform::ProcessMode(0755), platform::FolderLinks::kNotAtTheEnd); !st) {
    kit::Log("mkdir skill dir {}: {}", dir, st.error());
    return kit::Fail(kit::Wrap(st.error(), "mkdir skill dir {}", dir));
  }
  for (const auto& [rel, data] : files) {
    // The path is cleaned first and compared afterwards, so dir must itself be clean. With dir
    // "/s/a", the name "../ab" becomes "/s/ab"; it is refused only because the prefix tested is
    // "/s/a/" with its slash.
    std::string target = kit::CleanPath(dir + "/" + rel);
    if (target != dir && !kit::HasPrefix(target, dir + "/")) return kit::Failf("skill file path escapes: {}", rel);
    // For "t/a.txt" this makes dir/t. For "SKILL.md" the parent is dir itself, which already
    // exists, and MakeFolders has to accept that.
    std::string parent = kit::DirName(target);
    if (auto st = platform::MakeFolders(parent, platform::ProcessMode(0755), platform::FolderLinks::kNotAtTheEnd); !st) {
      kit::Log("mkdir skill file dir {}: {}", parent, st.error());
      return kit::Fail(kit::Wrap(st.error(), "mkdir skill file dir {}", parent));
    }
    if (auto st = fsops::WriteFile(target, data); !st) {
      kit::Log("write skill file {}: {}", target, st.error());
      return kit::Fail(kit::Wrap(st.error(), "write skill file {}", target));
    }
  }
  return {};
}

}  // namespace

// The package's own root folder decides the skill's folder name, and only its last element counts:
// "pkg/tools/" gives "tools". The skill name is used when the package has no root, so "PDF Tools"
// gives "PDF-Tools".
kit::Result<std::string> skillPathFromZip(std::string_view root, std::string_view name) {
  std::string r = trimSlashes(packageSlashes(root));
  if (r.empty()) return dirName(name);
  return dirName(lastElement(r));
}

// An empty id creates a skill; any other id must name a stored one, which is replaced. Unpacking,
// parsing and the uniqueness checks all come before the first write to disk, so a refused package
// changes nothing.
kit::Result<Item> Service::ImportZip(const kit::Context& ctx, std::string_view bytes, std::string_view scope,
                                     bool enabled, std::string_view id) {
  auto pkg = unpackZip(bytes);
  if (!pkg) return kit::Fail(pkg.error());
  auto md = parseSkillMD(pkg->files["SKILL.md"]);
  if (!md) return kit::Fail(md.error());
  auto folder = skillPathFromZip(pkg->root, md->name);
  if (!folder) return kit::Fail(folder.error());
  kit::Time now = clock_->Now().UTC();

  persist::Skill s;
  std::optional<persist::Skill> stored;
  std::optional<kit::RecordLocks::Held> held;
  if (!id.empty()) {
    // Held until the function returns, so the row read here, the swap of the files and the update
    // of the row form one unit for other holders of this id's lock. A new skill needs no lock, as
    // its id is made below.
    held.emplace(skillLocks_.Lock(id));
    auto got = repo_->Get(ctx, id);
    if (!got) return kit::Fail(got.error());
    stored = std::move(*got);
  }
  std::string skill_id = stored ? std::string(id) : kit::NewID();
  auto built = buildSkill(skill_id, md->name, md->description, md->body, enabled, *folder, scope);
  if (!built) return kit::Fail(built.error());
  s = std::move(*built);
  // A replacement is left out of the uniqueness checks against its own row, or it could not keep
  // its name and folder name. For a new skill the exception is empty.
  std::string except = stored ? skill_id : std::string();
  if (auto st = requireUniqueName(ctx, s.name, except); !st) return kit::Fail(st.error());
  if (auto st = requireUniquePath(ctx, s.path, except); !st) return kit::Fail(st.error());
  if (stored) {
    // A replacement keeps where the skill came from and when it was created. Name, description,
    // body, scope, folder name and the enabled flag come from this import.
    s.source = stored->source;
    s.created_at = stored->created_at;
  } else {
    s.source = persist::NormalizeSource("");
    s.created_at = now;
  }
  s.updated_at = now;

  std::string dir = skillDir(skill_id);
  if (dir.empty()) return kit::Failf("skill {} cannot hold package files", skill_id);
  // The files are written under a stage name beside the skill's folder and
  // take its place in one step before the row names them; a replaced
  // skill's earlier files come back if its row cannot be stored. A kill
  // leaves a stage, or a new folder that no row names, and the next start
  // removes both (SweepFolders): never a listed skill without its files.
  auto stage = platform::Stage::Begin(nullptr, root_, skill_id);
  if (!stage) return kit::Fail(stage.error());
  const std::string staged = root_ + "/" + stage->Rel();
  if (auto st = writeSkillFiles(staged, pkg->files); !st) return kit::Fail(st.error());
  // After this step the new files stand in the skill's folder, and the stage holds the earlier
  // ones if there were any. The row is still the old one, or not there yet.
  if (auto st = stage->Exchange(); !st) {
    kit::Log("replace skill files {}: {}", skill_id, st.error());
    return kit::Fail(kit::Wrap(st.error(), "replace skill files {}", skill_id));
  }
  auto saved = stored ? repo_->Update(ctx, s) : repo_->Create(ctx, s);
  if (!saved) {
    // The same exchange run again undoes the first. If that fails it is only logged, and the
    // caller gets the error of the row. A new skill has nothing to swap back, so its folder is
    // removed, and a failure there is joined to the row's error.
    if (stored) {
      if (auto back = stage->Exchange(); !back) kit::Log("put back skill files {}: {}", skill_id, back.error());
    } else if (auto rm = fsops::RemoveTree(dir); !rm) {
      return kit::Fail(kit::Error(fmt::format("create skill: {}; remove files: {}", saved.error(), rm.error()),
                                  {saved.error()}));
    }
    return kit::Fail(saved.error());
  }
  // Must wait until the row is stored: up to then the stage holds the files that a failed update
  // would put back.
  stage->Abandon();
  return withFiles(std::move(s));
}

// The path is made absolute and cleaned before locking, so "ws" and "ws/" use the same lock. If
// the absolute path cannot be had, the path as given is cleaned and used.
kit::Status Service::SyncWorkspace(const kit::Context& ctx, std::string_view workspace) {
  if (workspace.empty()) return kit::Fail("workspace is required");
  std::error_code ec;
  std::string abs = std::filesystem::absolute(std::string(workspace), ec).string();
  if (ec) abs = std::string(workspace);
  abs = kit::CleanPath(abs);
  auto held = workspace_locks.Lock(abs);
  return syncLocked(ctx, abs);
}

// The rows are read first, and an error there ends the call: with an empty set of names all skill
// folders would look unowned. It must not run beside an import, whose new folder stands for a
// moment before its row is stored.
kit::Result<int> Service::SweepFolders(const kit::Context& ctx) {
  auto rows = repo_->List(ctx);
  if (!rows) return kit::Fail(rows.error());
  // The transparent comparison lets contains look up a string_view without building a string.
  std::set<std::string, std::less<>> named;
  for (const auto& s : *rows) named.insert(s.id);
  // Removes stages of either naming, and folders whose name is a valid skill id without a row. An
  // entry whose name skillDir refuses, and that is no stage, is left alone.
  auto removed = platform::SweepFolder(root_, [&](std::string_view name) {
    return platform::IsStageName(name) || isLegacyStage(name) || (!skillDir(name).empty() && !named.contains(name));
  });
  if (!removed) return kit::Fail(kit::Wrap(removed.error(), "sweep skills dir {}", root_));
  return removed;
}

// Expects the workspace lock to be held and the path to be absolute and clean. The folder is
// rebuilt from nothing rather than compared, so disabled skills and stray files vanish. An error
// midway leaves it partly filled, and the next sync starts over by clearing it.
kit::Status Service::syncLocked(const kit::Context& ctx, const std::string& workspace) {
  auto all = List(ctx);
  if (!all) return kit::Fail(all.error());
  // For the root folder this gives "/.agent-skills" instead of a path with two slashes.
  std::string folder = workspace == "/" ? std::string() : workspace;
  folder += '/';
  folder += kWorkspaceDir;
  if (auto st = fsops::RemoveTree(folder); !st) {
    kit::Log("clear skill workspace {}: {}", folder, st.error());
    return kit::Fail(kit::Wrap(st.error(), "clear skill workspace {}", folder));
  }
  if (auto st = platform::MakeFolders(folder, platform::ProcessMode(0755), platform::FolderLinks::kNotAtTheEnd); !st) {
    kit::Log("mkdir skill workspace {}: {}", folder, st.error());
    return kit::Fail(kit::Wrap(st.error(), "mkdir skill workspace {}", folder));
  }
  if (auto st = workspace::Hide(folder); !st) return st;

  std::map<std::string, std::string> copied;  // folder name -> skill name
  for (const auto& it : *all) {
    const persist::Skill& s = it.skill;
    if (!s.enabled) continue;
    std::string dir = skillDir(s.id);
    if (dir.empty()) continue;
    auto kind = fsops::Examine(dir);
    if (!kind) {
      kit::Log("stat skill dir {}: {}", dir, kind.error());
      return kit::Fail(kit::Wrap(kind.error(), "stat skill dir {}", dir));
    }
    // A skill without a folder, such as one made from plain text, has nothing to copy and is no
    // error.
    if (*kind == fsops::Kind::kMissing) continue;
    if (s.path.empty()) continue;
    // Only a folder name proper is copied: a stored path that would reach
    // outside the skill folder is left out.
    if (auto clean = dirName(s.path); !clean || *clean != s.path) {
      // dirName can change a name as well as refuse it, so "PDF Tools", which it turns into
      // "PDF-Tools", is skipped too. One bad row is logged and does not stop the other skills.
      kit::Log("skip skill {}: path {} is not a folder name", s.id, kit::Quote(s.path));
      continue;
    }
    // Copying both would mix two skills in one folder. The sync stops here, with the skills copied
    // before the clash still in place.
    if (auto prev = copied.find(s.path); prev != copied.end()) {
      return kit::Failf("skill workspace dir collision: {} and {} both map to {}", kit::Quote(prev->second),
                        kit::Quote(s.name), s.path);
    }
    copied.emplace(s.path, s.name);
    if (auto st = copyTree(dir, folder + "/" + s.path); !st) return st;
  }
  return {};
}

}  // namespace harness::skill
