#include "harness/workspace/fsutil.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/path.h"

namespace harness::workspace {

using internal::platform::PathError;

namespace {

// Longest chain of links followed before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

// Pushes the elements of p onto the stack so that the first is on top.
void PushElements(std::vector<std::string>& stack, std::string_view p) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) parts.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.push_back(std::move(*it));
}

kit::Result<std::string> ReadLink(const std::string& path, size_t hint) {
  std::string buf(hint + 1 > 256 ? hint + 1 : 256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return kit::Fail(PathError("readlink", path, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string ChildPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out != "/") out += '/';
  out.append(name);
  return out;
}

kit::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return kit::CleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return kit::Fail(internal::platform::SyscallError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  return kit::JoinPath(buf.data(), path);
}

kit::Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return kit::Fail(PathError("mkdir", dir, ENOTDIR));
  }
  return internal::platform::MakeFolders(dir, internal::platform::ProcessMode(0755));
}

kit::Result<std::string> ResolveLinks(std::string_view path) {
  kit::Result<std::string> abs = AbsPath(path);
  if (!abs) return abs;
  std::vector<std::string> rest;
  PushElements(rest, *abs);
  std::string cur = "/";  // resolved so far; holds no link
  int links = 0;
  while (!rest.empty()) {
    std::string elem = std::move(rest.back());
    rest.pop_back();
    if (elem == ".") continue;
    if (elem == "..") {
      cur = kit::DirName(cur);
      continue;
    }
    std::string next = ChildPath(cur, elem);
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      int err = errno;
      if (err != ENOENT && err != ENOTDIR) return kit::Fail(PathError("lstat", next, err));
      // Nothing below a missing name exists, so no link can change the rest.
      while (!rest.empty()) {
        next = ChildPath(next, rest.back());
        rest.pop_back();
      }
      return kit::CleanPath(next);
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return kit::Fail(PathError("lstat", next, ELOOP));
    kit::Result<std::string> target = ReadLink(next, static_cast<size_t>(st.st_size));
    if (!target) return kit::Fail(target.error());
    if (!target->empty() && (*target)[0] == '/') cur.assign(1, '/');
    PushElements(rest, *target);
  }
  return cur;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // The file system lacks the flag (or the move itself is invalid, which the
  // plain rename reports again).
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

}  // namespace harness::workspace
