// Library paths, names and containment.
#include "app/archive/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <functional>
#include <optional>

#include "internal/platform/beneath.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "kit/log.h"
#include "kit/path.h"
#include "kit/text.h"

namespace app::archive {

using internal::platform::PathError;

namespace {

// Expects forward slashes, so normalizeRel converts backslashes first. "C:/x" matches; "C:" and
// "C:x" do not. The cast is needed because isalpha is undefined for negative char values, which
// UTF-8 bytes can be.
bool pathsHasDrive(std::string_view s) {
  return s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && s[2] == '/';
}

// An fd that closes itself.
struct PathsFd {
  int fd = -1;
  explicit PathsFd(int f) : fd(f) {}
  ~PathsFd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice.
  PathsFd(const PathsFd&) = delete;
  PathsFd& operator=(const PathsFd&) = delete;
};

kit::Error pathsEscapes(std::string_view rel) { return kit::Errorf("archive path escapes workspace: {}", rel); }

// 0 when the path opens beneath the root, else the errno (ENOSYS when the
// kernel cannot resolve beneath at all).
int pathsOpenBeneath(int root_fd, const std::string& rel) {
  // O_PATH resolves the path without opening the file for reading, so the target's own read
  // permission does not matter and a pipe cannot block the call.
  int fd = internal::platform::OpenAt2Beneath(root_fd, rel, O_PATH | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

}  // namespace

bool skipName(std::string_view name) {
  // The empty test has to come first, as front() is undefined on an empty view.
  if (name.empty() || name.front() == '.') return true;
  return name == "bin" || name == "tmp" || name == "dist" || name == "node_modules";
}

kit::Result<std::string> normalizeRel(std::string_view text) {
  std::string s(kit::TrimSpace(text));
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  size_t b = s.find_first_not_of('/');
  // Nothing but slashes, or nothing at all, means the workspace folder.
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of('/');
  s = s.substr(b, e - b + 1);
  if (s == ".") return std::string();
  // Runs after the outer slashes are gone, so "/C:/x" is refused as well.
  if (pathsHasDrive(s)) return kit::Failf("archive path must be relative: {}", s);
  // System calls end a path at the first NUL, so "a\0b" would reach the disk as "a".
  if (s.find('\0') != std::string::npos) return kit::Failf("archive path is invalid: {}", s);
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    std::string_view seg = std::string_view(s).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A doubled slash leaves an empty segment. It is refused, not collapsed, and ".." is refused,
    // not resolved, so each accepted text has one spelling of its segments.
    if (seg.empty() || seg == "." || seg == "..") return kit::Failf("archive path is invalid: {}", s);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return s;
}

kit::Status assertAllowedRel(std::string_view rel) {
  size_t start = 0;
  // Runs at least once, which is how "" is refused: it counts as a single empty segment.
  while (true) {
    size_t slash = rel.find('/', start);
    std::string_view seg = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (skipName(seg)) return kit::Failf("archive path is not allowed: {}", rel);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

// The empty parent is kept apart so that a top-level entry gets "a", not "/a".
std::string joinRel(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  return std::string(parent) + "/" + std::string(name);
}

// "a/b/c" gives "a/b" and "a" gives "". Repeated calls always reach "", which ends the walk in
// checkBeneath.
std::string parentRel(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string baseRel(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

kit::Result<std::string> validateEntryName(std::string_view raw) {
  std::string name(kit::TrimSpace(raw));
  if (name.empty()) return kit::Fail("archive entry name is required");
  // The explicit length keeps the NUL in the set; a view made from the bare literal would stop
  // before it.
  if (name.find_first_of(std::string_view("/\\:*?\"<>|\r\n\0", 13)) != std::string::npos) {
    return kit::Failf("archive entry name is invalid: {}", name);
  }
  // Comes before the test for a final dot, so "." and ".." are reported as not allowed, not as
  // invalid.
  if (skipName(name)) return kit::Failf("archive path is not allowed: {}", name);
  if (name.back() == '.') return kit::Failf("archive entry name is invalid: {}", name);
  return name;
}

// Compares text only and sees no links; checkBeneath does that part on disk.
bool pathInsideRoot(std::string_view root, std::string_view path) {
  return kit::PathWithin(kit::CleanPath(root), kit::CleanPath(path));
}

kit::Result<std::string> absInsideRoot(std::string_view root, std::string_view rel) {
  // Cleaning first lets ".." take effect before the comparison: "/w" with "../x" becomes "/x" and
  // is refused. It also removes the doubled slash that a root of "/" produces.
  std::string abs = kit::CleanPath(std::string(root) + "/" + std::string(rel));
  if (!pathInsideRoot(root, abs)) return kit::Fail(pathsEscapes(rel));
  return abs;
}

// Says only that the spellings match. Whether both names lead to one item is decided by device and
// inode in moveArchivePath.
bool samePathFold(std::string_view a, std::string_view b) {
  return kit::ToLower(kit::CleanPath(a)) == kit::ToLower(kit::CleanPath(b));
}

bool sameFolder(std::string_view a, std::string_view b) {
  std::string ca = kit::CleanPath(a), cb = kit::CleanPath(b);
  struct stat sa, sb;
  if (internal::platform::Stat(ca, sa) == 0 && internal::platform::Stat(cb, sb) == 0) {
    // Inode numbers are unique only within one device, so both have to match.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return ca == cb;
}

// Stem and extension joined again always give the name. ".env" splits into "" and ".env", and
// "name." into "name" and ".".
std::pair<std::string, std::string> splitExt(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// checkBeneath compares this path with other resolved paths, so a link left in it would make
// entries inside the root look as if they lay outside.
kit::Result<std::string> realRoot(std::string_view root) {
  auto real = internal::platform::RealPath(root);
  if (!real) {
    kit::Log("abs archive workspace {}: {}", root, real.error());
    return kit::Fail(kit::Wrap(real.error(), "abs archive workspace {}", root));
  }
  return *real;
}

// Tries the longest path first and drops one segment for each missing one. For
// "in/missing/deeper/x.md" with kParent it tries "in/missing/deeper", then "in/missing", then
// "in", and the first that opens settles the matter.
kit::Status checkBeneath(std::string_view real_root, std::string_view rel, Beneath mode) {
  std::string target = mode == Beneath::kFull ? std::string(rel) : parentRel(rel);
  // A top-level entry has no folder below the root to check.
  if (target.empty()) return {};
  PathsFd root_fd(::open(std::string(real_root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.fd < 0) return {};  // the caller's own step reports the root
  for (std::string prefix = target; !prefix.empty(); prefix = parentRel(prefix)) {
    int err = pathsOpenBeneath(root_fd.fd, prefix);
    if (err == 0) return {};
    // EXDEV is the kernel's answer for a path that leaves the root. A chain of links that cannot
    // be resolved gives ELOOP and is refused in the same words.
    if (err == EXDEV || err == ELOOP) return kit::Fail(pathsEscapes(rel));
    if (err == ENOENT) continue;
    // Other errors, such as a denied folder, pass here and are left to the caller's own operation.
    // The three named ones lead to the realpath comparison below.
    if (err != ENOSYS && err != EPERM && err != E2BIG) return {};
    // No resolution beneath in this kernel: the real path of what exists.
    std::string abs = std::string(real_root) + "/" + prefix;
    std::string real;
    if (int err = internal::platform::RealPathErrno(abs, real); err != 0) {
      // This continues the outer loop, so the fallback climbs to the parent just as the kernel
      // check does.
      if (err == ENOENT) continue;
      return {};
    }
    if (!kit::PathWithin(real_root, real)) return kit::Fail(pathsEscapes(rel));
    return {};
  }
  return {};
}

namespace {

// Copies the opened source into a new file that create makes with the
// given permission bits (-1 with errno on failure). dst names the new file
// in messages; remove takes it away again (0 or the errno) when the copy
// failed.
kit::Status copyOpenedFile(int in, const std::string& src, const std::string& dst,
                           const std::function<int(mode_t)>& create, const std::function<int()>& remove) {
  std::optional<kit::Error> failure;
  // Keeps the first failure only: when closing fails after a failed copy, the close error is
  // logged but the copy error is returned.
  auto fail = [&failure](kit::Error e) {
    if (!failure) failure = std::move(e);
  };
  struct stat st;
  // Asks the open descriptor, not the path, so the type and the bits belong to the very file that
  // is read.
  if (internal::platform::StatFD(in, st) != 0) {
    kit::Error cause = PathError("stat", src, errno);
    kit::Log("stat import source {}: {}", src, cause);
    fail(kit::Wrap(cause, "stat import source {}", src));
  } else if (!S_ISREG(st.st_mode)) {
    fail(kit::Errorf("import source is not a file: {}", src));
  } else {
    mode_t perm = st.st_mode & 0777;
    // The umask cuts the mode given at creation, so 0664 under 022 starts as 0644; the fchmod
    // below sets the exact bits. Writing still works after bits such as 0444, because access is
    // checked when the file is opened.
    int out = create(perm);
    if (out < 0 && errno == EXDEV) {
      fail(pathsEscapes(dst));
    } else if (out < 0) {
      kit::Error cause = PathError("open", dst, errno);
      kit::Log("create import dest {}: {}", dst, cause);
      fail(kit::Wrap(cause, "create import dest {}", dst));
    } else {
      (void)::fchmod(out, perm);
      bool is_read = false;
      if (int err = internal::platform::CopyFD(in, out, is_read); err != 0) {
        kit::Error cause = is_read ? PathError("read", src, err) : PathError("write", dst, err);
        kit::Log("copy import file {}: {}", dst, cause);
        fail(kit::Wrap(cause, "copy import file {}", dst));
      }
      // A delayed write error may show up only at close, so a failure here counts as a failed
      // copy.
      if (::close(out) != 0) {
        kit::Error cause = PathError("close", dst, errno);
        kit::Log("close import dest {}: {}", dst, cause);
        fail(kit::Wrap(cause, "close import dest {}", dst));
      }
      // Reached only when create made the file in this call. A destination that already existed
      // makes create fail earlier and is not removed.
      if (failure) {
        if (int err = remove(); err != 0 && err != ENOENT) {
          kit::Log("remove incomplete import {}: {}", dst, PathError("remove", dst, err));
        }
      }
    }
  }
  if (failure) return kit::Fail(*failure);
  return {};
}

}  // namespace

kit::Status copyRegularFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    kit::Error cause = PathError("open", src, errno);
    kit::Log("open import source {}: {}", src, cause);
    return kit::Fail(kit::Wrap(cause, "open import source {}", src));
  }
  auto st = copyOpenedFile(
      in, src, dst,
      // dst's folder as named; the file itself is made new, never through a
      // link.
      [dir = kit::DirName(dst), name = kit::BaseName(dst)](mode_t perm) {
        // dst's own folder serves as the root of the resolution. O_EXCL refuses any existing name,
        // including a link.
        return internal::platform::OpenBeneathFD(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, perm);
      },
      [&dst] { return ::unlink(dst.c_str()) == 0 ? 0 : errno; });
  // close comes first in the condition so that it runs whatever the copy returned; its error
  // counts only when the copy succeeded.
  if (::close(in) != 0 && st) {
    kit::Error cause = PathError("close", src, errno);
    kit::Log("close import source {}: {}", src, cause);
    return kit::Fail(kit::Wrap(cause, "close import source {}", src));
  }
  return st;
}

// The source is opened by the path given and may lie anywhere; only the destination is held
// beneath the real root.
kit::Status copyInto(const std::string& src, std::string_view root, std::string_view dst_rel) {
  auto real = realRoot(root);
  if (!real) return kit::Fail(real.error());
  const std::string dst = absOf(root, dst_rel);
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    kit::Error cause = PathError("open", src, errno);
    kit::Log("open import source {}: {}", src, cause);
    return kit::Fail(kit::Wrap(cause, "open import source {}", src));
  }
  // Owns the descriptor from here on, while in remains usable as a plain number until return.
  internal::platform::FD source(in);
  return copyOpenedFile(
      in, src, dst,
      [&](mode_t perm) {
        return internal::platform::OpenBeneathFD(*real, dst_rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, perm);
      },
      [&] { return internal::platform::UnlinkBeneathFD(*real, dst_rel); });
}

kit::Error escapesError(std::string_view rel) { return pathsEscapes(rel); }

kit::Error beneathError(const kit::Error& err, std::string_view rel) {
  if (kit::Is(err, internal::platform::ErrEscapesRoot)) return pathsEscapes(rel);
  return err;
}

// Both ends go through real_root and a library path; the joined absolute paths serve only the
// messages.
kit::Status copyBeneath(std::string_view real_root, std::string_view src_rel, std::string_view dst_rel) {
  const std::string src = absOf(real_root, src_rel);
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; copyOpenedFile then
  // refuses it as not a regular file. O_NOCTTY keeps a terminal from becoming the controlling one.
  auto in = internal::platform::OpenBeneath(real_root, src_rel, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!in) {
    if (kit::Is(in.error(), internal::platform::ErrEscapesRoot)) return kit::Fail(beneathError(in.error(), src_rel));
    kit::Log("open import source {}: {}", src, in.error());
    return kit::Fail(kit::Wrap(in.error(), "open import source {}", src));
  }
  return copyOpenedFile(
      in->get(), src, absOf(real_root, dst_rel),
      [&](mode_t perm) {
        return internal::platform::OpenBeneathFD(real_root, dst_rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, perm);
      },
      [&] { return internal::platform::UnlinkBeneathFD(real_root, dst_rel); });
}

kit::Time modTimeOf(const struct stat& st) {
  using namespace std::chrono;
  // Seconds and nanoseconds are added as durations, so the sub-second part of the file's time is
  // kept.
  auto t = sys_time<nanoseconds>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
  return kit::Time::FromInstant(t, 0);
}

}  // namespace app::archive
