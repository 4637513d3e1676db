// Skill packages: reading a zip package into memory, its SKILL.md, the
// import into a skill folder, and the copy of the enabled package skills
// into a workspace.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "harness/persist/errors.h"
#include "harness/persist/values.h"
#include "harness/skill/fsops.h"
#include "harness/skill/service.h"
#include "harness/workspace/workspace.h"
#include "internal/platform/syserror.h"
#include "kit/id.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::skill {

namespace platform = internal::platform;

namespace {

// One byte more than the whole package may hold, so that an oversized entry
// shows without being read to its end.
constexpr size_t kPackageEntryReadCap = kMaxUnpackedBytes + 1;

std::string packageSlashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool shouldSkipZipPath(std::string_view p) {
  std::string s = packageSlashes(p);
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string_view el(s.data() + start, end - start);
    if (el == "__MACOSX" || el == ".DS_Store") return true;
    start = end + 1;
  }
  return false;
}

std::string lastElement(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

bool isSkillMDName(std::string_view element) { return kit::AsciiEqualFold(element, "skill.md"); }

// A name that leaves the package: a rooted path or one with a drive prefix.
bool isRootedPackagePath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return true;
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

std::string zipErrorText(zip_error_t* err) { return zip_error_strerror(err); }

// An open archive, discarded when it goes.
struct ZipArchive {
  zip_t* za = nullptr;
  ~ZipArchive() {
    if (za) zip_discard(za);
  }
};

struct ZipEntryFile {
  zip_file_t* f = nullptr;
  ~ZipEntryFile() {
    if (f) zip_fclose(f);
  }
};

kit::Error loggedPackageError(const kit::Error& cause, std::string_view what, std::string_view name) {
  kit::Log("{} {}: {}", what, name, cause);
  return kit::Wrap(cause, "{} {}", what, name);
}

// Reads one entry completely, never more than the cap.
kit::Result<std::string> readZipEntry(zip_t* za, zip_uint64_t index, const std::string& name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) {
    return kit::Fail(loggedPackageError(kit::Error(zipErrorText(zip_get_error(za))), "open zip entry", name));
  }
  // Only stored and deflated entries are read: libzip would decode other
  // methods too, and the format allows no others.
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
    return kit::Fail(loggedPackageError(kit::Errorf("unsupported compression method {}", st.comp_method),
                                        "open zip entry", name));
  }
  ZipEntryFile file;
  file.f = zip_fopen_index(za, index, 0);
  if (!file.f) {
    return kit::Fail(loggedPackageError(kit::Error(zipErrorText(zip_get_error(za))), "open zip entry", name));
  }
  std::string data;
  size_t hint = (st.valid & ZIP_STAT_SIZE) ? std::min<zip_uint64_t>(st.size, kPackageEntryReadCap) : 0;
  data.reserve(hint);
  char buf[64 * 1024];
  while (data.size() < kPackageEntryReadCap) {
    zip_uint64_t want = std::min<zip_uint64_t>(sizeof buf, kPackageEntryReadCap - data.size());
    zip_int64_t n = zip_fread(file.f, buf, want);
    if (n < 0) {
      return kit::Fail(
          loggedPackageError(kit::Error(zipErrorText(zip_file_get_error(file.f))), "read zip entry", name));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  zip_file_t* f = file.f;
  file.f = nullptr;
  if (int code = zip_fclose(f); code != 0) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    kit::Error cause(zipErrorText(&err));
    zip_error_fini(&err);
    return kit::Fail(loggedPackageError(cause, "close zip entry", name));
  }
  return data;
}

bool isSymlinkEntry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  return ((attr >> 16) & S_IFMT) == S_IFLNK;
}

// The per-workspace locks of SyncWorkspace, by cleaned absolute path. The
// map only grows; one small entry per workspace ever synced.
std::mutex workspace_locks_mu;  // guards workspace_locks
std::map<std::string, std::shared_ptr<std::mutex>> workspace_locks;

std::shared_ptr<std::mutex> workspaceLock(const std::string& key) {
  std::lock_guard lock(workspace_locks_mu);
  auto& m = workspace_locks[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

kit::Error loggedCopyError(const kit::Error& cause, std::string_view what, const std::string& path) {
  kit::Log("{} {}: {}", what, path, cause);
  return kit::Wrap(cause, "{} {}", what, path);
}

kit::Status copySkillFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return kit::Fail(loggedCopyError(platform::PathError("open", src, errno), "copy skill read", src));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return kit::Fail(loggedCopyError(platform::PathError("open", dst, err), "copy skill write", dst));
  }
  kit::Status result;
  bool plain = false;  // copy_file_range unsupported here: read and write
  char buf[64 * 1024];
  for (;;) {
    if (!plain) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        plain = true;
        continue;
      }
      result = kit::Fail(loggedCopyError(platform::PathError("write", dst, errno), "copy skill write", dst));
      break;
    }
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = kit::Fail(loggedCopyError(platform::PathError("read", src, errno), "copy skill read", src));
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(out, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) break;
      done += w;
    }
    if (done < n) {
      result = kit::Fail(loggedCopyError(platform::PathError("write", dst, errno), "copy skill write", dst));
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && result) {
    result = kit::Fail(loggedCopyError(platform::PathError("close", dst, errno), "copy skill write", dst));
  }
  return result;
}

// Copies the tree at src to dst in lexical order, src itself first; links
// and other special files are left out.
kit::Status copyTree(const std::string& src, const std::string& dst) {
  if (auto st = fsops::MkdirAll(dst); !st) return kit::Fail(loggedCopyError(st.error(), "copy skill mkdir", dst));
  DIR* d = ::opendir(src.c_str());
  if (!d) return kit::Fail(loggedCopyError(platform::PathError("open", src, errno), "copy skill walk", src));
  std::vector<std::pair<std::string, unsigned char>> entries;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), e->d_type);
    errno = 0;
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) {
    return kit::Fail(loggedCopyError(platform::PathError("readdir", src, read_err), "copy skill walk", src));
  }
  std::sort(entries.begin(), entries.end());
  for (auto& [name, type] : entries) {
    std::string from = src + "/" + name;
    std::string to = dst + "/" + name;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(from.c_str(), &st) != 0) {
        return kit::Fail(loggedCopyError(platform::PathError("lstat", from, errno), "copy skill walk", from));
      }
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
  if (auto st = fsops::MkdirAll(dir); !st) {
    kit::Log("mkdir skill dir {}: {}", dir, st.error());
    return kit::Fail(kit::Wrap(st.error(), "mkdir skill dir {}", dir));
  }
  for (const auto& [rel, data] : files) {
    std::string target = kit::CleanPath(dir + "/" + rel);
    if (target != dir && !kit::HasPrefix(target, dir + "/")) return kit::Failf("skill file path escapes: {}", rel);
    std::string parent = kit::DirName(target);
    if (auto st = fsops::MkdirAll(parent); !st) {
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

// Moves the folder at from into place at to, where an earlier folder may
// stand.
kit::Status swapSkillDir(const std::string& from, const std::string& to) {
  std::string old = fsops::TempSibling(to, "old");
  bool had_old = false;
  if (::rename(to.c_str(), old.c_str()) == 0) {
    had_old = true;
  } else if (errno != ENOENT) {
    return kit::Fail(platform::PathError("rename", to, errno));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    kit::Error err = platform::PathError("rename", from, errno);
    if (had_old) ::rename(old.c_str(), to.c_str());
    return kit::Fail(err);
  }
  if (had_old) {
    if (auto st = fsops::RemoveTree(old); !st) kit::Log("remove old skill dir {}: {}", old, st.error());
  }
  return {};
}

}  // namespace

kit::Result<Package> unpackZip(std::string_view bytes) {
  if (bytes.empty()) return kit::Fail("zip file is required");
  if (bytes.size() > kMaxZipBytes) return kit::Failf("zip larger than {} bytes", kMaxZipBytes);
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  ZipArchive archive;
  if (src) {
    archive.za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
    if (!archive.za) zip_source_free(src);
  }
  if (!archive.za) {
    kit::Error cause(zipErrorText(&zerr));
    zip_error_fini(&zerr);
    kit::Log("open skill zip: {}", cause);
    return kit::Fail(kit::Wrap(cause, "open skill zip"));
  }
  zip_error_fini(&zerr);
  zip_t* za = archive.za;
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count <= 0) return kit::Fail("zip is empty");

  std::vector<std::string> names(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* n = zip_get_name(za, zip_uint64_t(i), 0);
    names[size_t(i)] = n ? n : "";
  }

  // The package root: the folder of the one SKILL.md.
  std::vector<std::string> found;
  for (const auto& raw : names) {
    std::string n = packageSlashes(raw);
    if (shouldSkipZipPath(n) || kit::HasSuffix(n, "/")) continue;
    if (isSkillMDName(lastElement(n))) found.push_back(n);
  }
  if (found.empty()) return kit::Fail("zip must contain SKILL.md");
  if (found.size() > 1) return kit::Fail("zip contains multiple SKILL.md files");
  std::string root = found[0].substr(0, found[0].size() - lastElement(found[0]).size());

  Package pkg;
  size_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string& raw = names[size_t(i)];
    std::string n = packageSlashes(raw);
    if (kit::HasSuffix(n, "/")) continue;
    if (shouldSkipZipPath(n)) continue;
    if (isRootedPackagePath(n) || isSymlinkEntry(za, zip_uint64_t(i))) {
      return kit::Failf("zip path escapes: {}", raw);
    }
    std::string rel = n;
    if (kit::HasPrefix(rel, root)) rel = rel.substr(root.size());
    if (kit::HasPrefix(rel, "/")) rel = rel.substr(1);
    if (rel.empty()) continue;
    if (rel.find("..") != std::string::npos) return kit::Failf("zip path escapes: {}", raw);
    if (pkg.files.size() >= kMaxZipFiles && !pkg.files.contains(rel)) {
      return kit::Failf("zip has more than {} files", kMaxZipFiles);
    }
    auto data = readZipEntry(za, zip_uint64_t(i), raw);
    if (!data) return kit::Fail(data.error());
    total += data->size();
    if (total > kMaxUnpackedBytes) return kit::Failf("uncompressed zip larger than {} bytes", kMaxUnpackedBytes);
    pkg.files[rel] = std::move(*data);
  }

  // SKILL.md under its one spelling.
  std::vector<std::string> md;
  for (const auto& [rel, data] : pkg.files) {
    if (isSkillMDName(rel)) md.push_back(rel);
  }
  if (md.size() > 1) return kit::Fail("zip contains multiple SKILL.md files");
  if (md.empty()) return kit::Fail("zip must contain SKILL.md");
  if (md[0] != "SKILL.md") {
    auto node = pkg.files.extract(md[0]);
    node.key() = "SKILL.md";
    pkg.files.insert(std::move(node));
  }
  pkg.root = trimSlashes(root);
  return pkg;
}

kit::Result<SkillMD> parseSkillMD(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  if (kit::HasPrefix(text, "\xef\xbb\xbf")) text.erase(0, 3);
  if (!kit::HasPrefix(text, "---\n")) return kit::Fail("SKILL.md must start with YAML frontmatter (---)");
  std::string_view rest = std::string_view(text).substr(4);
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return kit::Fail("SKILL.md frontmatter is not closed");
  SkillMD md;
  md.body = std::string(kit::TrimSpace(rest.substr(close + 4)));
  if (md.body.empty()) return kit::Fail("SKILL.md body is empty");
  std::string front(rest.substr(0, close));
  try {
    const YAML::Node doc = YAML::Load(front);
    if (doc.IsDefined() && !doc.IsNull()) {
      if (!doc.IsMap()) throw YAML::Exception(doc.Mark(), "front matter is not a mapping");
      for (const char* key : {"name", "description"}) {
        const YAML::Node v = doc[key];
        if (!v.IsDefined() || v.IsNull()) continue;
        if (!v.IsScalar()) throw YAML::Exception(v.Mark(), fmt::format("{} is not a text", key));
        (std::string_view(key) == "name" ? md.name : md.description) = v.Scalar();
      }
    }
  } catch (const YAML::Exception& e) {
    kit::Error cause(e.what());
    kit::Log("parse SKILL.md frontmatter: {}", cause);
    return kit::Fail(kit::Wrap(cause, "parse SKILL.md frontmatter"));
  }
  md.name = std::string(kit::TrimSpace(md.name));
  md.description = std::string(kit::TrimSpace(md.description));
  if (md.name.empty()) return kit::Fail("SKILL.md frontmatter name is required");
  if (md.description.empty()) return kit::Fail("SKILL.md frontmatter description is required");
  return md;
}

kit::Result<std::string> skillPathFromZip(std::string_view root, std::string_view name) {
  std::string r = trimSlashes(packageSlashes(root));
  if (r.empty()) return dirName(name);
  return dirName(lastElement(r));
}

kit::Result<Item> Service::ImportZip(const kit::Context& ctx, std::string_view bytes, std::string_view scope,
                                     bool enabled, std::string_view id) {
  auto pkg = unpackZip(bytes);
  if (!pkg) return kit::Fail(pkg.error());
  auto md = parseSkillMD(pkg->files["SKILL.md"]);
  if (!md) return kit::Fail(md.error());
  auto folder = skillPathFromZip(pkg->root, md->name);
  if (!folder) return kit::Fail(folder.error());
  kit::Time now = kit::Now().UTC();

  persist::Skill s;
  std::optional<persist::Skill> stored;
  if (!id.empty()) {
    auto got = repo_->Get(ctx, id);
    if (!got) return kit::Fail(got.error());
    stored = std::move(*got);
  }
  std::string skill_id = stored ? std::string(id) : kit::NewID();
  auto built = buildSkill(skill_id, md->name, md->description, md->body, enabled, *folder, scope);
  if (!built) return kit::Fail(built.error());
  s = std::move(*built);
  std::string except = stored ? skill_id : std::string();
  if (auto st = requireUniqueName(ctx, s.name, except); !st) return kit::Fail(st.error());
  if (auto st = requireUniquePath(ctx, s.path, except); !st) return kit::Fail(st.error());
  if (stored) {
    s.source = stored->source;
    s.created_at = stored->created_at;
  } else {
    s.source = persist::NormalizeSource("");
    s.created_at = now;
  }
  s.updated_at = now;

  std::string dir = skillDir(skill_id);
  if (dir.empty()) return kit::Failf("skill {} cannot hold package files", skill_id);
  // The files go to a folder beside the skill's and take its place only
  // once the row is stored.
  std::string staged = fsops::TempSibling(dir, "import");
  if (auto st = writeSkillFiles(staged, pkg->files); !st) {
    if (auto rm = fsops::RemoveTree(staged); !rm) kit::Log("remove skill dir {}: {}", staged, rm.error());
    return kit::Fail(st.error());
  }
  auto saved = stored ? repo_->Update(ctx, s) : repo_->Create(ctx, s);
  if (!saved) {
    if (auto rm = fsops::RemoveTree(staged); !rm) {
      if (!stored) return kit::Fail(kit::Error(fmt::format("create skill: {}; remove files: {}", saved.error(), rm.error()),
                                                {saved.error()}));
      kit::Log("remove skill dir {}: {}", staged, rm.error());
    }
    return kit::Fail(saved.error());
  }
  if (auto st = swapSkillDir(staged, dir); !st) {
    kit::Log("replace skill files {}: {}", skill_id, st.error());
    return kit::Fail(kit::Wrap(st.error(), "replace skill files {}", skill_id));
  }
  return withFiles(std::move(s));
}

kit::Status Service::SyncWorkspace(const kit::Context& ctx, std::string_view workspace) {
  if (workspace.empty()) return kit::Fail("workspace is required");
  std::error_code ec;
  std::string abs = std::filesystem::absolute(std::string(workspace), ec).string();
  if (ec) abs = std::string(workspace);
  abs = kit::CleanPath(abs);
  auto lock = workspaceLock(abs);
  std::lock_guard guard(*lock);
  return syncLocked(ctx, abs);
}

kit::Status Service::syncLocked(const kit::Context& ctx, const std::string& workspace) {
  auto all = List(ctx);
  if (!all) return kit::Fail(all.error());
  std::string folder = workspace == "/" ? "/" + std::string(kWorkspaceDir) : workspace + "/" + kWorkspaceDir;
  if (auto st = fsops::RemoveTree(folder); !st) {
    kit::Log("clear skill workspace {}: {}", folder, st.error());
    return kit::Fail(kit::Wrap(st.error(), "clear skill workspace {}", folder));
  }
  if (auto st = fsops::MkdirAll(folder); !st) {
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
    if (*kind == fsops::Kind::kMissing) continue;
    if (s.path.empty()) continue;
    // Only a folder name proper is copied: a stored path that would reach
    // outside the skill folder is left out.
    if (auto clean = dirName(s.path); !clean || *clean != s.path) {
      kit::Log("skip skill {}: path {} is not a folder name", s.id, kit::Quote(s.path));
      continue;
    }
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
