#include "harness/skill/fsops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/id.h"

namespace harness::skill::fsops {

namespace platform = internal::platform;

kit::Result<Kind> Examine(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Kind::kMissing;
    return kit::Fail(platform::PathError("lstat", path, errno));
  }
  return S_ISDIR(st.st_mode) ? Kind::kDir : Kind::kOther;
}

namespace {

kit::Status listFilesInto(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return kit::Fail(platform::PathError("open", dir, errno));
  kit::Status result;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = dir + "/" + std::string(name);
    std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(child.c_str(), &st) != 0) {
        result = kit::Fail(platform::PathError("lstat", child, errno));
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (auto st = listFilesInto(child, child_rel, out); !st) {
        result = st;
        break;
      }
    } else {
      out.push_back(std::move(child_rel));
    }
    errno = 0;
  }
  if (result && errno != 0) result = kit::Fail(platform::PathError("readdir", dir, errno));
  ::closedir(d);
  return result;
}

}  // namespace

kit::Result<std::vector<std::string>> ListFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (auto st = listFilesInto(dir, "", out); !st) return kit::Fail(st.error());
  std::sort(out.begin(), out.end());
  return out;
}

kit::Status RemoveTree(const std::string& path) {
  // remove_all removes a link as the link it is and never descends into
  // what one points at.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return kit::Fail(platform::PathError("unlinkat", path, ec.value()));
  return {};
}

kit::Status MkdirAll(const std::string& dir) {
  if (dir.empty()) return {};
  // The deepest folder that is there must be a folder, not a link; what is
  // missing below it is made from its descriptor, never through a link.
  std::string have = dir;
  struct stat st;
  while (::lstat(have.c_str(), &st) != 0) {
    if (errno != ENOENT) return kit::Fail(platform::PathError("mkdir", dir, errno));
    auto slash = have.find_last_of('/');
    if (slash == std::string::npos) {
      have = ".";
      break;
    }
    have = slash == 0 ? "/" : have.substr(0, slash);
  }
  if (have != "." && !S_ISDIR(st.st_mode)) return kit::Fail(platform::PathError("mkdir", have, ENOTDIR));
  std::string rest = have == dir ? "" : have == "." ? dir : dir.substr(have == "/" ? 1 : have.size() + 1);
  auto made = platform::OpenFolderBeneath(have, rest, true, platform::ProcessMode(0755));
  if (!made) return kit::Fail(made.error());
  return {};
}

kit::Status WriteFile(const std::string& path, std::string_view data) {
  platform::WriteOptions opts;
  opts.mode = platform::ProcessMode(0644);
  return platform::WriteFileAt(path, data, opts);
}

std::string TempSibling(const std::string& path, std::string_view tag) {
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "/." + base + "." + std::string(tag) + "-" + kit::NewID().substr(0, 12);
}

}  // namespace harness::skill::fsops
