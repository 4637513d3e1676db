// The read side of the disk, beside its writer (writefile.h): what stands at
// a path, the names in a folder, folders made with their parents, links
// resolved. Product code of app/ and harness/ reaches the disk's metadata
// only through here (scripts/check-disk keeps it so). A service whose walk
// a test must make fail is handed a Disk at composition: cmd/server passes
// RealDisk(), a test its own that refuses what it is told to. Safe from any
// thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/beneath.h"
#include "kit/error.h"

namespace internal::platform {

// What stands at a path, as stat(2) (links followed), lstat(2) (a link as
// itself), fstatat(2) (name in the open folder dir; follow or not) and
// fstat(2) say: 0, or -1 with errno.
int Stat(std::string_view path, struct stat& st);
int Lstat(std::string_view path, struct stat& st);
int StatAt(int dir, std::string_view name, struct stat& st, bool follow = false);
int StatFD(int fd, struct stat& st);

// Whether path is a regular file (links followed) that this process may
// execute.
bool IsExecutableFile(std::string_view path);

// One name in a folder and its type as the folder gives it (DT_DIR,
// DT_REG, DT_LNK..., DT_UNKNOWN where the file system does not say).
struct FolderEntry {
  std::string name;
  unsigned char type = 0;
};
// The names in the folder at path, "." and ".." left out, in the order the
// disk gives them. Errors: "open <path>: ..." and "readdirent <path>: ...".
kit::Result<std::vector<FolderEntry>> ListFolder(std::string_view path);
// The same for the open folder dir (its descriptor stays open and its own);
// path names it in errors.
kit::Result<std::vector<FolderEntry>> ListFolderFD(int dir, std::string_view path);

// The path with every link resolved; it must exist ("realpath <path>:
// ..."). RealPathErrno gives 0 and sets out, or the errno.
kit::Result<std::string> RealPath(std::string_view path);
int RealPathErrno(std::string_view path, std::string& out);
// Where the link at path points ("readlink <path>: ...").
kit::Result<std::string> ReadLink(std::string_view path);
// The path made absolute against the working folder, cleaned ("getwd: ..."
// when the working folder cannot be read).
kit::Result<std::string> AbsPath(std::string_view path);
// The absolute path with every link resolved as far as the path exists:
// the real path of the deepest existing ancestor followed by the missing
// rest. A dangling link is followed to where it points, so that a file
// created through it is judged by where it would land.
kit::Result<std::string> ResolveLinks(std::string_view path);

// How MakeFolders treats links.
enum class FolderLinks {
  // Followed anywhere: the path is one the user or the configuration names.
  kFollow,
  // The deepest element of the path that is there must be a folder itself
  // (not a link to one); what is missing below it is made from its
  // descriptor, never through a link planted meanwhile.
  kNotAtTheEnd,
};
// The one folder maker: the folder at path and each missing one on its way,
// made with mode (fchmod); a folder that is there is fine, and passing
// through the folders on the way needs only the right to search them.
// Errors: "mkdir <path>: ..." ("not a directory" when a file has a name on
// the way). "" is no folder and no error.
kit::Status MakeFolders(std::string_view path, mode_t mode, FolderLinks links = FolderLinks::kFollow);

// The disk as a walk over a tree sees it, for the services that are handed
// one. path names the item in errors and lets a test's Disk pick what to
// refuse; the descriptors are the walk's own.
class Disk {
 public:
  virtual ~Disk() = default;
  // The folder name in the open folder dir, for reading, never through a
  // link at name (AT_FDCWD: name is a path the user named, links followed):
  // the descriptor, or -1 with errno (ENOTDIR or ELOOP for a link).
  virtual int OpenFolder(int dir, const std::string& name, const std::string& path) const;
  // The names in the open folder dir, as ListFolderFD.
  virtual kit::Result<std::vector<FolderEntry>> List(int dir, const std::string& path) const;
  // The names in the folder at path, as ListFolder.
  virtual kit::Result<std::vector<FolderEntry>> ListPath(const std::string& path) const;
  // What stands at name in the open folder dir, a link as itself: 0 or -1
  // with errno.
  virtual int StatAt(int dir, const std::string& name, const std::string& path, struct stat& st) const;
};

// The disk as it is.
std::shared_ptr<const Disk> RealDisk();

}  // namespace internal::platform
