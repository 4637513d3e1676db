/*
 * Wraps the stat, directory and link system calls, and resolves links with a walk of its own. The
 * stat wrappers leave the failure in errno, while the calls that return a kit::Result turn it into
 * an error that names the path or the call. Both listings end in one reader, which owns the stream
 * it is given. ResolveLinks starts from AbsPath and works through a stack of path elements,
 * putting the elements of a link's target back on it. Disk's methods forward to these functions or
 * make the system call themselves.
 */
#include "internal/platform/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/platform/syserror.h"
#include "kit/path.h"

namespace internal::platform {

namespace {

// Longest chain of links followed before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

// A string_view need not end in a zero byte, which the system calls require. The temporary copy
// lives until the end of the full expression, so its c_str() is valid for the call it is passed
// to.
std::string Text(std::string_view s) { return std::string(s); }

// Reads the names of an open DIR stream, then closes it.
kit::Result<std::vector<FolderEntry>> ReadNames(DIR* d, std::string_view path) {
  std::vector<FolderEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") out.push_back({std::string(n), e->d_type});
    // readdir returns null both at the end and on failure, and only errno tells them apart. The
    // push above may have changed it, so it is cleared before the next read.
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return kit::Fail(PathError("readdirent", path, err));
  return out;
}

// Pushes the elements of p onto the stack so that the first is on top.
void PushElements(std::vector<std::string>& stack, std::string_view p) {
  std::vector<std::string> parts;
  size_t i = 0;
  // Empty pieces are dropped: "/a//b" yields "a" and "b", pushed in reverse so that "a" is popped
  // first.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) parts.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.push_back(std::move(*it));
}

std::string ChildOf(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out != "/") out += '/';
  out.append(name);
  return out;
}

}  // namespace

int Stat(std::string_view path, struct stat& st) { return ::stat(Text(path).c_str(), &st); }

int Lstat(std::string_view path, struct stat& st) { return ::lstat(Text(path).c_str(), &st); }

int StatAt(int dir, std::string_view name, struct stat& st, bool follow) {
  return ::fstatat(dir, Text(name).c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

int StatFD(int fd, struct stat& st) { return ::fstat(fd, &st); }

bool IsExecutableFile(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  // A folder's execute bit means the right to search it, so the regular file test has to come
  // first. access judges by the real user id, not the effective one.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

kit::Result<std::vector<FolderEntry>> ListFolder(std::string_view path) {
  DIR* d = ::opendir(Text(path).c_str());
  if (d == nullptr) return kit::Fail(PathError("open", path, errno));
  return ReadNames(d, path);
}

kit::Result<std::vector<FolderEntry>> ListFolderFD(int dir, std::string_view path) {
  // The stream takes a descriptor of its own, so the caller's stays open
  // and at its start for the next listing.
  int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return kit::Fail(PathError("open", path, errno));
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    int err = errno;
    ::close(own);
    return kit::Fail(PathError("open", path, err));
  }
  return ReadNames(d, path);
}

int RealPathErrno(std::string_view path, std::string& out) {
  // With a null buffer realpath allocates the result, which is freed below. On failure out keeps
  // its old value.
  char* r = ::realpath(Text(path).c_str(), nullptr);
  if (r == nullptr) return errno;
  out = r;
  std::free(r);
  return 0;
}

kit::Result<std::string> RealPath(std::string_view path) {
  std::string out;
  if (int err = RealPathErrno(path, out); err != 0) return kit::Fail(PathError("realpath", path, err));
  return out;
}

kit::Result<std::string> ReadLink(std::string_view path) {
  const std::string p(path);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return kit::Fail(PathError("readlink", p, errno));
    // readlink cuts a long target without saying so, so a full buffer may be a cut one: a 256-byte
    // target fills the first buffer and is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

kit::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return kit::CleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return kit::Fail(SyscallError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  return kit::JoinPath(buf.data(), path);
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
      // cur holds no link, so its parent by name is also its parent on disk.
      cur = kit::DirName(cur);
      continue;
    }
    std::string next = ChildOf(cur, elem);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      int err = errno;
      if (err != ENOENT && err != ENOTDIR) return kit::Fail(PathError("lstat", next, err));
      // Nothing below a missing name exists, so no link can change the rest.
      while (!rest.empty()) {
        next = ChildOf(next, rest.back());
        rest.pop_back();
      }
      return kit::CleanPath(next);
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = std::move(next);
      continue;
    }
    // Counted over the whole walk, so a cycle of links ends with ELOOP at the 41st.
    if (++links > kMaxLinks) return kit::Fail(PathError("lstat", next, ELOOP));
    kit::Result<std::string> target = ReadLink(next);
    if (!target) return kit::Fail(target.error());
    // A relative target goes on from cur, still the link's own folder: with /a/l pointing to ../b,
    // the path /a/l/d leaves "..", "b", "d" to walk from /a and gives /b/d.
    if (!target->empty() && (*target)[0] == '/') cur.assign(1, '/');
    PushElements(rest, *target);
  }
  return cur;
}

int Disk::OpenFolder(int dir, const std::string& name, const std::string&) const {
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir == AT_FDCWD ? 0 : O_NOFOLLOW));
}

kit::Result<std::vector<FolderEntry>> Disk::List(int dir, const std::string& path) const {
  return ListFolderFD(dir, path);
}

kit::Result<std::vector<FolderEntry>> Disk::ListPath(const std::string& path) const { return ListFolder(path); }

int Disk::StatAt(int dir, const std::string& name, const std::string&, struct stat& st) const {
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

std::shared_ptr<const Disk> RealDisk() {
  // Initialized once even when several threads call first; they all share this one object.
  static const std::shared_ptr<const Disk> disk = std::make_shared<Disk>();
  return disk;
}

}  // namespace internal::platform
