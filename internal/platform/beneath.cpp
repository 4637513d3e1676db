#include "internal/platform/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/path.h"

namespace internal::platform {

const kit::Error ErrEscapesRoot("path escapes its root");

FD& FD::operator=(FD&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

FD::~FD() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::string Joined(std::string_view root, std::string_view rel) {
  return rel.empty() ? std::string(root) : kit::JoinPath(root, rel);
}

// Where an open descriptor lies, from /proc.
std::optional<std::string> FDPath(int fd) {
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || size_t(n) >= buf.size()) return std::nullopt;
  buf.resize(size_t(n));
  return buf;
}

// Without openat2: the parent opened by name and checked by where its
// descriptor lies, the last element opened from it without a link.
int OpenChecked(int root, const std::string& rel, int flags, mode_t mode) {
  auto base = FDPath(root);
  size_t slash = rel.rfind('/');
  std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
  std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
  int dir = ::openat(root, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  auto at = FDPath(dir);
  if (!base || !at || !kit::PathWithin(*base, *at) || last == "..") {
    ::close(dir);
    errno = EXDEV;
    return -1;
  }
  int fd = ::openat(dir, last.c_str(), flags | O_NOFOLLOW, mode);
  int err = errno;
  ::close(dir);
  errno = err;
  return fd;
}

// rel beneath the open root folder; -1 with errno.
int OpenIn(int root, const std::string& rel, int flags, mode_t mode) {
  int fd = OpenAt2Beneath(root, rel.empty() ? "." : rel, flags, mode);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  if (rel.empty()) return ::openat(root, ".", flags, mode);
  return OpenChecked(root, rel, flags, mode);
}

// The parent folder of rel opened beneath root, and rel's last element;
// -1 with errno (EXDEV when it leads out or the last element is no name).
int OpenParentIn(int root, std::string_view rel, std::string& last) {
  size_t slash = rel.rfind('/');
  std::string parent(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
  last.assign(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (last.empty() || last == "." || last == "..") {
    errno = EXDEV;
    return -1;
  }
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  int fd = OpenAt2Beneath(root, parent.empty() ? "." : parent, flags, 0);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  // Without openat2 the whole folder is opened, links followed, and judged
  // by where its descriptor lies.
  auto base = FDPath(root);
  fd = ::openat(root, parent.empty() ? "." : parent.c_str(), flags);
  if (fd < 0) return -1;
  auto at = FDPath(fd);
  if (!base || !at || !kit::PathWithin(*base, *at)) {
    ::close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

int RenameAt(int from_dir, const std::string& from, int to_dir, const std::string& to, RenameMode mode) {
  if (mode == RenameMode::kReplace) return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
  if (mode == RenameMode::kExchange) {
    return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
  }
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // The file system lacks the flag (or the move itself is invalid, which the
  // plain rename reports again).
  struct stat st {};
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

// The entries of the open folder fd, without "." and "..": 0 or the errno.
int NamesAt(int fd, std::vector<std::string>& names) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    int err = errno;
    ::close(copy);
    return err;
  }
  ::rewinddir(d);
  int err = 0;
  for (errno = 0; dirent* e = ::readdir(d); errno = 0) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  if (errno != 0) err = errno;
  ::closedir(d);
  return err;
}

// Removes name in the open folder dir and, for a folder, all below it
// first; links are removed as links. 0 or the errno.
//
// The walk holds a few descriptors whatever the depth: it goes down one
// folder at a time, keeping for each folder on the way only its name, its
// device and inode and the subfolders still to remove, and climbs back by
// "..". A climb that reaches any other folder than the one it came down
// from (the folder was moved meanwhile) stops the walk with EXDEV, so it
// never goes on by name in a folder outside the tree.
int RemoveAllAt(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return 0;
  int err = errno;
  if (err == ENOENT) return 0;
  if (err != EISDIR && err != EPERM) return err;
  struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
    std::vector<std::string> folders;  // still to remove, the next at the back
  };
  std::vector<Level> path;
  FD cur;
  int first = 0;
  auto note = [&first](int e) {
    if (first == 0) first = e;
  };
  // Opens the folder n of the open folder at, removes its files and links
  // and makes it the current one: 0 or the errno.
  auto enter = [&](int at, const std::string& n) -> int {
    FD fd(::openat(at, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      int e = errno;
      if (e == ENOENT) return 0;
      // Swapped for a link or a file since it was listed: it goes as one.
      if (e == ELOOP || e == ENOTDIR) return ::unlinkat(at, n.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
      return e;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    Level level{n, st.st_dev, st.st_ino, {}};
    std::vector<std::string> names;
    if (int e = NamesAt(fd.get(), names); e != 0) return e;
    for (const std::string& entry : names) {
      if (::unlinkat(fd.get(), entry.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno == EISDIR || errno == EPERM) {
        level.folders.push_back(entry);
      } else {
        note(errno);
      }
    }
    std::sort(level.folders.rbegin(), level.folders.rend());
    path.push_back(std::move(level));
    cur = std::move(fd);
    return 0;
  };
  if (int e = enter(dir, name); e != 0) return e;
  while (!path.empty()) {
    if (Level& level = path.back(); !level.folders.empty()) {
      std::string next = std::move(level.folders.back());
      level.folders.pop_back();
      if (int e = enter(cur.get(), next); e != 0) note(e);
      continue;
    }
    const std::string done = std::move(path.back().name);
    path.pop_back();
    int up = dir;
    if (!path.empty()) {
      FD parent(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      if (parent.get() < 0 || ::fstat(parent.get(), &st) != 0) return errno;
      if (st.st_dev != path.back().dev || st.st_ino != path.back().ino) return EXDEV;
      cur = std::move(parent);
      up = cur.get();
    }
    if (::unlinkat(up, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(errno);
  }
  return first;
}

kit::Error BeneathError(std::string_view op, const std::string& path, int err) {
  if (err == EXDEV || err == ELOOP) return kit::Wrap(ErrEscapesRoot, "{} {}", op, path);
  return PathError(op, path, err);
}

}  // namespace

int OpenAt2Beneath(int dir, const std::string& rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = uint64_t(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? uint64_t(mode) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename or mount anywhere on the system ran during the walk,
  // so the kernel could not tell whether a ".." stayed beneath; the walk
  // is tried again, a bounded number of times.
  long fd = -1;
  for (int i = 0; i < 32; ++i) {
    fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return int(fd);
}

int OpenBeneathFD(std::string_view root, std::string_view rel, int flags, mode_t mode) {
  FD dir(::open(std::string(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  return OpenIn(dir.get(), std::string(rel), flags | O_CLOEXEC, mode);
}

kit::Result<FD> OpenBeneath(std::string_view root, std::string_view rel, int flags, mode_t mode) {
  int fd = OpenBeneathFD(root, rel, flags, mode);
  if (fd < 0) return kit::Fail(BeneathError("open", Joined(root, rel), errno));
  return FD(fd);
}

kit::Status MkdirBeneath(std::string_view root, std::string_view rel, mode_t mode, bool exist_ok) {
  const std::string path = Joined(root, rel);
  std::string r(rel);
  size_t slash = r.rfind('/');
  std::string parent = slash == std::string::npos ? "" : r.substr(0, slash);
  std::string last = slash == std::string::npos ? r : r.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return kit::Fail(kit::Wrap(ErrEscapesRoot, "mkdir {}", path));
  FD top(::open(std::string(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  FD dir(top.get() < 0 ? -1 : OpenParentIn(top.get(), r, last));
  if (dir.get() < 0) return kit::Fail(BeneathError("open", Joined(root, parent), errno));
  if (::mkdirat(dir.get(), last.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == EEXIST && exist_ok) {
    struct stat st {};
    // A link in the folder's place is not the folder.
    if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      if (S_ISLNK(st.st_mode)) return kit::Fail(kit::Wrap(ErrEscapesRoot, "mkdir {}", path));
    }
  }
  return kit::Fail(PathError("mkdir", path, err));
}

kit::Status MkdirAllBeneath(std::string_view root, std::string_view rel, mode_t mode) {
  std::string r(rel);
  for (size_t pos = 0; pos <= r.size();) {
    size_t slash = r.find('/', pos);
    if (slash == std::string::npos) slash = r.size();
    if (slash > pos) {
      if (auto st = MkdirBeneath(root, r.substr(0, slash), mode, true); !st) return st;
    }
    pos = slash + 1;
  }
  return {};
}

int RenameBeneathFD(std::string_view root, std::string_view from_rel, std::string_view to_rel, RenameMode mode,
                    RenameEnd* escaped) {
  RenameEnd ignored;
  RenameEnd& end = escaped != nullptr ? *escaped : ignored;
  end = RenameEnd::kNone;
  // A parent that cannot be opened beneath the root is an escape of its end.
  auto parentFailed = [&end](RenameEnd which) {
    int err = errno;
    if (err != EXDEV && err != ELOOP) return err;
    end = which;
    return EXDEV;
  };
  FD dir(::open(std::string(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  std::string from_last, to_last;
  FD from(OpenParentIn(dir.get(), from_rel, from_last));
  if (from.get() < 0) return parentFailed(RenameEnd::kFrom);
  FD to(OpenParentIn(dir.get(), to_rel, to_last));
  if (to.get() < 0) return parentFailed(RenameEnd::kTo);
  return RenameAt(from.get(), from_last, to.get(), to_last, mode);
}

int UnlinkBeneathFD(std::string_view root, std::string_view rel, bool is_dir) {
  FD dir(::open(std::string(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  std::string last;
  FD parent(OpenParentIn(dir.get(), rel, last));
  if (parent.get() < 0) return errno == ELOOP ? EXDEV : errno;
  return ::unlinkat(parent.get(), last.c_str(), is_dir ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

kit::Status RemoveAllBeneath(std::string_view root, std::string_view rel) {
  const std::string path = Joined(root, rel);
  FD dir(::open(std::string(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return kit::Fail(PathError("remove", path, errno));
  std::string last;
  FD parent(OpenParentIn(dir.get(), rel, last));
  if (parent.get() < 0) {
    if (errno == ENOENT) return {};
    return kit::Fail(BeneathError("remove", path, errno));
  }
  if (int err = RemoveAllAt(parent.get(), last); err != 0) return kit::Fail(BeneathError("remove", path, err));
  return {};
}

kit::Status RemoveTree(std::string_view path) {
  const std::string clean = kit::CleanPath(path);
  size_t slash = clean.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash);
  std::string last = slash == std::string::npos ? clean : clean.substr(slash + 1);
  auto st = RemoveAllBeneath(parent, last);
  if (!st && kit::Is(st.error(), ErrNotExist)) return {};
  return st;
}

int CopyFD(int in, int out, bool& is_read) {
  std::array<char, 128 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      is_read = true;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = WriteAll(out, buf.data(), size_t(n)); err != 0) {
      is_read = false;
      return err;
    }
  }
}

}  // namespace internal::platform
