// Opening, creating and copying files beneath a root folder so that no link
// leads out of it, even one planted or swapped in meanwhile: the kernel
// resolves every element beneath the root (openat2 with RESOLVE_BENEATH),
// or, where openat2 is missing, the parent folder is opened and checked for
// where its descriptor lies and the last element is opened from it without
// following a link. Callers then read, write or copy through the
// descriptor, never by the name again. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "kit/error.h"

namespace internal::platform {

// Wrapped by every refusal of a path that a link (or "..") leads out of its
// root, or whose last element is a link where none may be.
extern const kit::Error ErrEscapesRoot;  // "path escapes its root"

// An open descriptor that closes itself. Move-only.
class FD {
 public:
  FD() = default;
  explicit FD(int fd) : fd_(fd) {}
  FD(FD&& o) noexcept : fd_(o.release()) {}
  FD& operator=(FD&& o) noexcept;
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Opens rel (relative to root; "" is the root itself) with open(2) flags
// and mode. Links inside the root are followed as long as they stay in it;
// O_NOFOLLOW refuses one at the last element, and O_CREAT | O_EXCL never
// follows one there. Errors: "open <root>/<rel>: <cause>" wrapping
// ErrEscapesRoot, or the system's (ErrNotExist for a missing element).
kit::Result<FD> OpenBeneath(std::string_view root, std::string_view rel, int flags, mode_t mode = 0);

// The same as a bare descriptor: -1 with errno set (EXDEV for an escape,
// ELOOP for a link refused at the last element).
int OpenBeneathFD(std::string_view root, std::string_view rel, int flags, mode_t mode = 0);

// The kernel's own walk beneath the open folder dir (openat2 with
// RESOLVE_BENEATH, no magic links), tried again when a rename or mount
// raced it: the descriptor, or -1 with errno (EXDEV for an escape; ENOSYS,
// EPERM or E2BIG where the kernel cannot walk beneath).
int OpenAt2Beneath(int dir, const std::string& rel, int flags, mode_t mode = 0);

// Makes the folder rel beneath root; its parent must exist. EEXIST is an
// error ("mkdir <path>: file exists") unless exist_ok and it is a folder.
kit::Status MkdirBeneath(std::string_view root, std::string_view rel, mode_t mode, bool exist_ok = false);
// Makes rel and each missing folder on its way, all beneath root.
kit::Status MkdirAllBeneath(std::string_view root, std::string_view rel, mode_t mode);

// How RenameBeneath treats an existing destination.
enum class RenameMode {
  kNoReplace,  // never replaced: EEXIST
  kReplace,    // replaced as rename(2) does
  kExchange,   // both must exist; they swap names in one step
};

// Renames from_rel to to_rel, both beneath root: each parent folder is
// opened beneath it (a link on the way that leads out refused), and the
// rename goes relative to those descriptors, so a parent swapped for a link
// meanwhile moves nothing outside. The last elements are never followed: a
// link there is renamed as itself. Gives 0 or the errno of the failed step:
// EXDEV, with escaped naming the end, when a parent leads out of the root
// or a last element is "", "." or "..". Where the file system cannot refuse
// atomically, kNoReplace checks and renames in two steps.
enum class RenameEnd { kNone, kFrom, kTo };
int RenameBeneathFD(std::string_view root, std::string_view from_rel, std::string_view to_rel, RenameMode mode,
                    RenameEnd* escaped = nullptr);

// Removes the file (or link) rel beneath root; dir set removes an empty
// folder instead. The parent is opened beneath the root. 0 or the errno
// (EXDEV for an escape).
int UnlinkBeneathFD(std::string_view root, std::string_view rel, bool dir = false);

// Removes rel and everything below it beneath root, never following a
// link: links inside are removed as links. A missing rel is no error. It
// holds a few descriptors at any depth. Errors: "remove <root>/<rel>:
// <cause>" (wrapping ErrEscapesRoot for an escape, or a folder of the tree
// moved elsewhere during the walk).
kit::Status RemoveAllBeneath(std::string_view root, std::string_view rel);

// RemoveAllBeneath for a path: its last element below its parent folder.
// A missing path, or parent, is no error.
kit::Status RemoveTree(std::string_view path);

// Copies what remains of in to out, 128 KiB at a time. The errno of the
// first failed read (is_read set) or write; 0 on success.
int CopyFD(int in, int out, bool& is_read);

}  // namespace internal::platform
