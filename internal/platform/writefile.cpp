/*
 * Writes files so that a reader sees the old content or the whole new one, and opens files and
 * folders below a root without following links out of it. PendingFile::CreateFD walks to the
 * parent folder, keeps it open and makes a temporary file there; after the writes, place sets the
 * mode, syncs if asked and renames within that same folder. Until then Abandon, also run by the
 * destructor, removes the temporary file. The functions ending in FD report a step and an errno,
 * which their counterparts turn into kit errors through WriteError.
 */
#include "internal/platform/writefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "internal/platform/syserror.h"
#include "kit/id.h"
#include "kit/mutex.h"
#include "kit/path.h"

namespace internal::platform {

const kit::Error ErrNotRegular("not a regular file");

namespace {

// The umask from before UsePrivateUmask first ran, or -1 while it has not run.
std::atomic<int> start_umask{-1};
kit::Mutex umask_mu;  // guards the process's umask, which a read sets for a moment

// For error texts only; the files themselves are reached through open folder descriptors.
std::string RootJoined(std::string_view root, std::string_view rel) {
  return rel.empty() ? std::string(root) : kit::JoinPath(root, rel);
}

// The elements of rel, "" and "." left out.
std::vector<std::string> Elements(std::string_view rel) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The <= lets an empty rel and a trailing slash take one more, empty turn. "a//./b/" gives "a"
  // and "b"; ".." is kept for StepInto to judge.
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view e = rel.substr(pos, slash - pos);
    if (!e.empty() && e != ".") out.emplace_back(e);
    pos = slash + 1;
  }
  return out;
}

// The folder name in dir, made first when make is set (then given mode);
// a link there is EXDEV unless follow. A folder only passed through is
// opened with O_PATH, which needs the right to search the folders on the
// way but not to list any of them; one made here is opened for reading,
// since fchmod needs that. -1 with errno.
int StepInto(int dir, const std::string& name, bool make, mode_t mode, bool follow, bool pass_only) {
  // Going up could leave the root, so it is refused with the same errno as a link.
  if (name == ".." && !follow) {
    errno = EXDEV;
    return -1;
  }
  bool made = false;
  if (make) {
    // Made with 0700 and given its mode by fchmod below, so the umask cannot take bits from the
    // mode, and nobody else gets in before it is set. A folder that was already there leaves made
    // false and keeps its mode.
    if (::mkdirat(dir, name.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return -1;
    }
  }
  int access = pass_only && !made ? O_PATH : O_RDONLY;
  int fd = ::openat(dir, name.c_str(), access | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW with O_DIRECTORY fails alike for a link and for a plain file. The extra look
    // tells them apart: a link becomes EXDEV, a file stays ENOTDIR.
    if (!follow && (err == ENOTDIR || err == ELOOP)) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = EXDEV;
    }
    errno = err;
    return -1;
  }
  if (made && ::fchmod(fd, mode) != 0) {
    // close may change errno, so the cause is kept across it.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Walks rel from the open folder start; the last folder, or -1 with errno.
// The folders on the way are only passed through; the last one is opened
// for reading too unless pass_only.
int Walk(FD start, std::string_view rel, bool make, mode_t mode, bool follow, bool pass_only = false) {
  FD cur = std::move(start);
  const std::vector<std::string> elements = Elements(rel);
  // Each element is opened relative to the folder just reached, never by the full path again, so
  // renaming an outer folder meanwhile cannot lead the walk elsewhere. For "a/b/c" the first two
  // are only passed through and "c" is opened for reading; an empty rel returns start itself.
  for (size_t i = 0; i < elements.size(); ++i) {
    const std::string& e = elements[i];
    FD next(StepInto(cur.get(), e, make, mode, follow, pass_only || i + 1 < elements.size()));
    if (next.get() < 0) return -1;
    cur = std::move(next);
  }
  return cur.release();
}

// The root, for reading when it is the folder wanted, else only to pass.
int OpenRoot(std::string_view root, bool pass_only) {
  return ::open(root.empty() ? "." : std::string(root).c_str(),
                (pass_only ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC);
}

// A temporary name beside last: hidden, and short enough for any name.
std::string UniqueTemp(std::string_view last) {
  // Keeps at most 64 bytes of the name, then steps back to the start of a UTF-8 character: with
  // 3-byte characters 64 becomes 63. The result has at most 1 + 64 + 5 + 12 = 82 bytes, well below
  // the usual limit of 255.
  size_t keep = std::min<size_t>(last.size(), 64);
  while (keep > 0 && keep < last.size() && (static_cast<unsigned char>(last[keep]) & 0xC0) == 0x80) --keep;
  return "." + std::string(last.substr(0, keep)) + ".tmp-" + kit::HexEncode(kit::RandomBytes(6));
}

// Gives temp its final name within one folder and returns 0 or the errno. With kReplace the rename
// takes the place of an existing file in one step; otherwise an existing name is EEXIST.
int PlaceAt(int dir, const std::string& temp, const std::string& last, Existing existing) {
  if (existing == Existing::kReplace) return ::renameat(dir, temp.c_str(), dir, last.c_str()) == 0 ? 0 : errno;
  if (::renameat2(dir, temp.c_str(), dir, last.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // These two say that the file system or the kernel does not know the flag; any other errno is a
  // real answer, EEXIST among them.
  if (err != EINVAL && err != ENOSYS) return err;
  // Without the flag a link never replaces either.
  if (::linkat(dir, temp.c_str(), dir, last.c_str(), 0) != 0) return errno;
  (void)::unlinkat(dir, temp.c_str(), 0);
  return 0;
}

}  // namespace

// Only the first call records the old mask. A second one would read back 077 and lose what the
// user had set.
void UsePrivateUmask() {
  kit::MutexLock lk(umask_mu);
  mode_t old = ::umask(077);
  if (start_umask.load() < 0) start_umask.store(int(old));
}

// Applies the user's own umask even after the process has gone private: with 022 at the start,
// 0666 gives 0644.
mode_t UserMode(mode_t mode) {
  int mask = start_umask.load();
  if (mask < 0) {
    kit::MutexLock lk(umask_mu);
    // The umask can only be read by setting it. 077 is used for that moment, so a file another
    // thread makes meanwhile gets too few rights, not too many.
    mode_t now = ::umask(077);
    ::umask(now);
    mask = int(now);
  }
  return mode & ~mode_t(mask);
}

// Uses the mask in force now, not the one from the start: after UsePrivateUmask, 0666 gives 0600.
mode_t ProcessMode(mode_t mode) {
  kit::MutexLock lk(umask_mu);
  mode_t now = ::umask(077);
  ::umask(now);
  return mode & ~now;
}

const char* WriteFailure::op() const {
  switch (step) {
    case kFolder:
      return "mkdir";
    case kWrite:
      return "write";
    case kPlace:
      return "rename";
    case kCreate:
    case kNone:
      break;
  }
  return "open";
}

kit::Error WriteError(const WriteFailure& f, std::string_view path) {
  // StepInto reports a link or ".." as EXDEV, whose system text speaks of devices; callers get
  // ErrEscapesRoot to test for instead.
  if (f.err == EXDEV || f.err == ELOOP) return kit::Wrap(ErrEscapesRoot, "{} {}", f.op(), path);
  return PathError(f.op(), path, f.err);
}

int OpenFolderBeneathFD(std::string_view root, std::string_view rel, bool make, mode_t mode) {
  // With elements in rel the root is only passed through and need not be readable. The root's own
  // path may contain links; it is below it that Walk refuses them.
  FD top(OpenRoot(root, !Elements(rel).empty()));
  if (top.get() < 0) return -1;
  return Walk(std::move(top), rel, make, mode, false);
}

kit::Result<FD> OpenFolderBeneath(std::string_view root, std::string_view rel, bool make, mode_t mode) {
  int fd = OpenFolderBeneathFD(root, rel, make, mode);
  // The step picks the verb of the message: "mkdir" when folders were to be made, else "open".
  if (fd < 0) return kit::Fail(WriteError({make ? WriteFailure::kFolder : WriteFailure::kCreate, errno}, RootJoined(root, rel)));
  return FD(fd);
}

namespace {

// Goes up from path to the deepest entry that exists, then makes the rest below it without
// following links. For "/data/a/b" with only "/data" there, have ends as "/data" and rest as
// "a/b"; a relative path of which nothing exists is made below ".".
kit::Status MakeFoldersBelowWhatIsThere(std::string_view path, mode_t mode) {
  if (path.empty()) return {};
  const std::string dir(path);
  std::string have = dir;
  struct stat st {};
  // lstat, not stat, so that a link counts as existing even when its target is gone. The check
  // after the loop then refuses it as not a folder.
  while (::lstat(have.c_str(), &st) != 0) {
    if (errno != ENOENT) return kit::Fail(PathError("mkdir", dir, errno));
    size_t slash = have.find_last_of('/');
    if (slash == std::string::npos) {
      have = ".";
      break;
    }
    have = slash == 0 ? "/" : have.substr(0, slash);
  }
  // For "." the loop ended without a successful lstat, so st says nothing about it.
  if (have != "." && !S_ISDIR(st.st_mode)) return kit::Fail(PathError("mkdir", have, ENOTDIR));
  std::string rest = have == dir ? "" : have == "." ? dir : dir.substr(have == "/" ? 1 : have.size() + 1);
  auto made = OpenFolderBeneath(have, rest, true, mode);
  if (!made) return kit::Fail(made.error());
  return {};
}

}  // namespace

kit::Status MakeFolders(std::string_view path, mode_t mode, FolderLinks links) {
  if (links == FolderLinks::kNotAtTheEnd) return MakeFoldersBelowWhatIsThere(path, mode);
  const bool absolute = !path.empty() && path.front() == '/';
  // Walk drops empty elements, the one before a leading slash too, so the starting folder must
  // carry whether the path is absolute. Links and ".." are followed on this way.
  FD start(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  int fd = start.get() < 0 ? -1 : Walk(std::move(start), path, true, mode, true, true);
  if (fd < 0) return kit::Fail(PathError("mkdir", path, errno));
  ::close(fd);
  return {};
}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : dir_(std::move(o.dir_)),
      file_(std::move(o.file_)),
      temp_(std::move(o.temp_)),
      last_(std::move(o.last_)),
      path_(std::move(o.path_)),
      opts_(std::move(o.opts_)) {
  // A moved-from string need not be empty, and Abandon unlinks whatever temp_ names; without this
  // the old object could delete the new one's file.
  o.temp_.clear();
}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    // The file this object still holds is given up first, or its temporary file would stay behind
    // once temp_ is overwritten.
    Abandon();
    dir_ = std::move(o.dir_);
    file_ = std::move(o.file_);
    temp_ = std::move(o.temp_);
    last_ = std::move(o.last_);
    path_ = std::move(o.path_);
    opts_ = std::move(o.opts_);
    o.temp_.clear();
  }
  return *this;
}

PendingFile::~PendingFile() { Abandon(); }

// Opens the parent folder and creates the temporary file in it. out is filled only after
// everything has succeeded, so on failure it stays empty.
WriteFailure PendingFile::CreateFD(std::string_view root, std::string_view rel, const WriteOptions& opts,
                                   PendingFile& out) {
  out.Abandon();
  size_t slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::string last(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  const std::string& fixed = opts.temp_name;
  // A fixed name equal to the final one would make the unlink below delete the very file to be
  // replaced, and one with a slash would leave the parent folder.
  if (last.empty() || last == "." || last == ".." || fixed == last || fixed.find('/') != std::string::npos ||
      fixed == "." || fixed == "..") {
    return {WriteFailure::kCreate, EXDEV};
  }
  FD dir(OpenFolderBeneathFD(root, parent, opts.make_dirs, opts.dir_mode));
  if (dir.get() < 0) return {opts.make_dirs ? WriteFailure::kFolder : WriteFailure::kCreate, errno};
  // A folder at the final name stays; nothing is written for it.
  struct stat there {};
  if (::fstatat(dir.get(), last.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode)) {
    return {WriteFailure::kCreate, EISDIR};
  }
  std::string temp;
  int fd = -1;
  // Only EEXIST leads to another try, with a new random name, or after another unlink for a fixed
  // one; 16 in a row give up.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = fixed.empty() ? UniqueTemp(last) : fixed;
    // What an earlier run left under the fixed name goes, a link as itself.
    if (!fixed.empty()) (void)::unlinkat(dir.get(), temp.c_str(), 0);
    // O_EXCL never opens something already there. The file stays at 0600 until place sets its
    // mode, and O_RDWR lets the descriptor from CommitOpen be read as well.
    fd = ::openat(dir.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return {WriteFailure::kCreate, errno};
  }
  if (fd < 0) return {WriteFailure::kCreate, EEXIST};
  out.dir_ = std::move(dir);
  out.file_ = FD(fd);
  out.temp_ = std::move(temp);
  out.last_ = std::move(last);
  out.path_ = RootJoined(root, rel);
  out.opts_ = opts;
  return {};
}

kit::Result<PendingFile> PendingFile::Create(std::string_view root, std::string_view rel, const WriteOptions& opts) {
  PendingFile out;
  if (auto f = CreateFD(root, rel, opts, out)) return kit::Fail(WriteError(f, RootJoined(root, rel)));
  return out;
}

kit::Status PendingFile::Write(std::string_view bytes) {
  if (int err = WriteAll(file_.get(), bytes); err != 0) return kit::Fail(WriteError({WriteFailure::kWrite, err}, path_));
  return {};
}

WriteFailure PendingFile::CommitFD() { return place(nullptr); }

WriteFailure PendingFile::CommitOpenFD(FD& out) { return place(&out); }

// Finishes the file in an order that matters: mode and content are settled, and synced if asked,
// before the rename shows them under the final name. A keep pointer receives the open file;
// without one it is closed.
WriteFailure PendingFile::place(FD* keep) {
  if (!open()) return {WriteFailure::kWrite, EBADF};
  // err is passed by value before Abandon runs, whose close and unlink could change errno.
  auto fail = [this](WriteFailure::Step step, int err) {
    Abandon();
    return WriteFailure{step, err};
  };
  mode_t mode = opts_.mode;
  if (opts_.keep_mode) {
    struct stat st {};
    // Takes over the mode of the file to be replaced, if it is a regular one. A link or a missing
    // file leaves opts_.mode.
    if (::fstatat(dir_.get(), last_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
    }
  }
  if (::fchmod(file_.get(), mode) != 0) return fail(WriteFailure::kWrite, errno);
  if (opts_.sync && ::fsync(file_.get()) != 0) return fail(WriteFailure::kWrite, errno);
  // Some file systems report a failed write only at close, so this comes before the rename, while
  // the old file still stands. On Linux the descriptor is gone even after EINTR, so that is no
  // failure.
  if (!keep && ::close(file_.release()) != 0 && errno != EINTR) return fail(WriteFailure::kWrite, errno);
  if (int err = PlaceAt(dir_.get(), temp_, last_, opts_.existing); err != 0) return fail(WriteFailure::kPlace, err);
  // The temporary name no longer belongs to this object; Abandon must not unlink it from here on.
  temp_.clear();
  // Makes the rename itself last through a crash. The result is ignored, since the new file is
  // already in place and cannot be taken back.
  if (opts_.sync_folder) (void)::fsync(dir_.get());
  dir_ = FD();
  if (keep) *keep = std::move(file_);
  return {};
}

kit::Status PendingFile::Commit() {
  std::string path = path_;
  if (auto f = CommitFD()) return kit::Fail(WriteError(f, path));
  return {};
}

kit::Result<FD> PendingFile::CommitOpen() {
  std::string path = path_;
  FD out;
  if (auto f = CommitOpenFD(out)) return kit::Fail(WriteError(f, path));
  return out;
}

// The unlink goes through dir_, which is therefore closed last. After a commit or an earlier call
// temp_ is empty and nothing is removed.
void PendingFile::Abandon() {
  file_ = FD();
  if (!temp_.empty() && dir_.get() >= 0) (void)::unlinkat(dir_.get(), temp_.c_str(), 0);
  temp_.clear();
  dir_ = FD();
}

WriteFailure WriteFileBeneathFD(std::string_view root, std::string_view rel, std::string_view bytes,
                                const WriteOptions& opts) {
  PendingFile file;
  if (auto f = PendingFile::CreateFD(root, rel, opts, file)) return f;
  // Returning here lets the destructor of file remove the partly written temporary file; what
  // stood at rel is untouched.
  if (int err = WriteAll(file.fd(), bytes); err != 0) return {WriteFailure::kWrite, err};
  return file.CommitFD();
}

kit::Status WriteFileBeneath(std::string_view root, std::string_view rel, std::string_view bytes,
                             const WriteOptions& opts) {
  if (auto f = WriteFileBeneathFD(root, rel, bytes, opts)) return kit::Fail(WriteError(f, RootJoined(root, rel)));
  return {};
}

kit::Status WriteFileAt(std::string_view path, std::string_view bytes, const WriteOptions& opts) {
  size_t slash = path.rfind('/');
  // Splits at the last slash: "/data/j/n" gives "/data/j" and "n", "/n" gives "/", and "n" gives
  // ".". The folder part becomes the root, so links in it are followed.
  std::string root = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(path.substr(0, slash));
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (auto f = WriteFileBeneathFD(root, last, bytes, opts)) return kit::Fail(WriteError(f, path));
  return {};
}

namespace {

// name in the open folder dir when it is a regular file; the path names it
// in errors.
kit::Result<FD> OpenRegularAt(int dir, const std::string& name, const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, and O_NOFOLLOW
  // turns a link at the last element into ELOOP.
  FD fd(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return kit::Fail(kit::Wrap(ErrNotRegular, "open {}", path));
    return kit::Fail(PathError("open", path, errno));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer holds for the very file that will be
  // read even if the name changes meanwhile.
  if (::fstat(fd.get(), &st) != 0) return kit::Fail(PathError("stat", path, errno));
  // A folder opens without error for reading, so it is caught here, with the text a read of it
  // would give and ErrNotRegular to test for.
  if (S_ISDIR(st.st_mode)) return kit::Fail(kit::Error(PathError("read", path, EISDIR).message(), {ErrNotRegular}));
  if (!S_ISREG(st.st_mode)) return kit::Fail(kit::Wrap(ErrNotRegular, "open {}", path));
  // Reads of a regular file never wait anyway; the flag goes for the
  // descriptor's later users.
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// Refuses a link only at the last element; those in the folders before it are followed, unlike in
// OpenRegularBeneath.
kit::Result<FD> OpenRegular(std::string_view path) {
  const std::string p(path);
  return OpenRegularAt(AT_FDCWD, p, p);
}

kit::Result<FD> OpenRegularBeneath(std::string_view root, std::string_view rel) {
  const std::string path = RootJoined(root, rel);
  size_t slash = rel.rfind('/');
  std::string last(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  // The folder walk sees only what is before the last slash, so a final ".." has to be refused
  // here.
  if (last.empty() || last == "." || last == "..") return kit::Fail(kit::Wrap(ErrEscapesRoot, "open {}", path));
  FD dir(OpenFolderBeneathFD(root, slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash), false));
  if (dir.get() < 0) return kit::Fail(WriteError({WriteFailure::kCreate, errno}, path));
  return OpenRegularAt(dir.get(), last, path);
}

// Returns 0 or an errno. A short write goes on with the rest: 4 of 10 bytes taken leaves 6, from p
// + 4. Size 0 succeeds without a call.
int WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes nothing and reports no error would otherwise repeat forever.
    if (n == 0) return EIO;
    p += n;
    size -= size_t(n);
  }
  return 0;
}

}  // namespace internal::platform
