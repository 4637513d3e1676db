// The one way the server writes a file below a folder. The folder's root is
// opened as named (a folder the user or the configuration names may itself
// be a link); every element below it is opened from its parent's descriptor
// without following a link, so a link planted anywhere on the way leads
// nowhere. The bytes go to a new temporary file made in the final folder
// with O_EXCL | O_NOFOLLOW, which gets its mode with fchmod whatever the
// umask, and the temporary file then takes the final name with renameat:
// a link, FIFO or device at the final name is replaced, never written
// through, and no reader sees half a file. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/platform/beneath.h"
#include "internal/platform/disk.h"
#include "kit/error.h"

namespace internal::platform {

// Records the umask the process started with, then sets 077, so that what
// the process makes is its user's alone unless a writer asks for more. Call
// once, early in main, before any thread starts.
void UsePrivateUmask();
// mode less the umask the process started with (the current one when
// UsePrivateUmask was never called): for files and folders written into
// folders the user chose.
mode_t UserMode(mode_t mode);
// mode less the process's umask as it stands (077 after UsePrivateUmask):
// what a plain mkdir or open with mode would have given.
mode_t ProcessMode(mode_t mode);

// What a write does when something already has the final name.
enum class Existing {
  kReplace,  // replaced, whatever it is (a folder is an error)
  kKeep,     // kept: the write fails with EEXIST and leaves no trace
};

struct WriteOptions {
  mode_t mode = 0600;  // set with fchmod before the file takes its name
  Existing existing = Existing::kReplace;
  // A regular file at the final name hands its permission bits on to the
  // file that replaces it (mode is used otherwise).
  bool keep_mode = false;
  // Missing folders on the way are made beneath the root, with dir_mode
  // (set with fchmod; folders that are there keep theirs).
  bool make_dirs = false;
  mode_t dir_mode = 0700;
  bool sync = false;         // the file is synced before it takes its name
  bool sync_folder = false;  // and the folder after it took it
  // The temporary file's name in the final folder ("" for a unique one). A
  // fixed name (a download's "<name>.part") lets a later run find what an
  // interrupted one left: whatever has that name is removed first.
  std::string temp_name;
};

// The step at which a write failed, and its errno (0: none). EXDEV stands
// for a link or ".." on the way, or a final name that is no name.
struct WriteFailure {
  enum Step { kNone, kFolder, kCreate, kWrite, kPlace };
  Step step = kNone;
  int err = 0;
  explicit operator bool() const { return err != 0; }
  // "mkdir", "open", "write" or "rename".
  const char* op() const;
};

// The folder rel beneath root (root itself for ""), opened for reading
// without following a link below root; missing folders are made with mode
// (fchmod) when make is set. -1 with errno: EXDEV for a link or "..".
int OpenFolderBeneathFD(std::string_view root, std::string_view rel, bool make, mode_t mode = 0700);
// The same with errors "mkdir <path>: ..." / "open <path>: ..." (an escape
// wraps ErrEscapesRoot).
kit::Result<FD> OpenFolderBeneath(std::string_view root, std::string_view rel, bool make, mode_t mode = 0700);

// Writes bytes as the whole of root/rel, as the header says.
WriteFailure WriteFileBeneathFD(std::string_view root, std::string_view rel, std::string_view bytes,
                                const WriteOptions& opts = {});
// The same with errors "<op> <root>/<rel>: <cause>" (an escape wraps
// ErrEscapesRoot; an existing name kept wraps nothing and reads "file
// exists").
kit::Status WriteFileBeneath(std::string_view root, std::string_view rel, std::string_view bytes,
                             const WriteOptions& opts = {});
// The file at path written whole, beneath its own folder.
kit::Status WriteFileAt(std::string_view path, std::string_view bytes, const WriteOptions& opts = {});

// The error of a failed write of path.
kit::Error WriteError(const WriteFailure& f, std::string_view path);

// A file written over time: made as a temporary file beneath its root, then
// put in place (Commit) or removed (Abandon, or the destructor). Move-only;
// one thread at a time.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&& o) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Errors as WriteFileBeneath's.
  static kit::Result<PendingFile> Create(std::string_view root, std::string_view rel, const WriteOptions& opts = {});
  static WriteFailure CreateFD(std::string_view root, std::string_view rel, const WriteOptions& opts,
                               PendingFile& out);

  bool open() const { return file_.get() >= 0; }
  // Open for reading too, so that what was written can be read back.
  int fd() const { return file_.get(); }
  // root/rel, for messages.
  const std::string& path() const { return path_; }

  // Appends bytes ("write <path>: ...").
  kit::Status Write(std::string_view bytes);
  // Sets the mode, syncs as asked, closes and takes the final name.
  kit::Status Commit();
  WriteFailure CommitFD();
  // The same, but the file stays open and its descriptor is handed over,
  // for a file that then grows in place under its name (the log file).
  kit::Result<FD> CommitOpen();
  WriteFailure CommitOpenFD(FD& out);
  // Closes and removes the temporary file; nothing when not open.
  void Abandon();

 private:
  // Commit, the descriptor handed to keep when it is set.
  WriteFailure place(FD* keep);

  FD dir_;
  FD file_;
  std::string temp_;
  std::string last_;
  std::string path_;
  WriteOptions opts_;
};

// Opens the file at path for reading when it is a regular file: never
// through a link at its last element, and never waiting on a FIFO.
// Errors: "open <path>: <cause>" (ErrNotExist when missing), "open <path>:
// not a regular file" for a link, FIFO or device, and "read <path>: is a
// directory" for a folder; the last two wrap ErrNotRegular.
extern const kit::Error ErrNotRegular;  // "not a regular file"
kit::Result<FD> OpenRegular(std::string_view path);
// The same for rel beneath root, no link below root followed (one on the
// way wraps ErrEscapesRoot).
kit::Result<FD> OpenRegularBeneath(std::string_view root, std::string_view rel);

// Writes every byte of data to fd, again after EINTR and short writes: 0 or
// the errno (EIO when write gives 0).
int WriteAll(int fd, const void* data, size_t size);
inline int WriteAll(int fd, std::string_view data) { return WriteAll(fd, data.data(), data.size()); }

}  // namespace internal::platform
