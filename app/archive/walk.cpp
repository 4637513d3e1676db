#include "app/archive/walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "app/archive/paths.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"

namespace app::archive {

namespace {

using internal::platform::FD;
using internal::platform::PathError;

// The nearest folders kept open, and the spacing of the deeper ones kept.
constexpr size_t kNearest = 64;
constexpr size_t kCheckpoint = 64;

struct Frame {
  FD fd;  // -1 while set aside
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  // in its parent
  std::string rel;
  std::vector<std::string> names;  // to visit, sorted
  size_t next = 0;
};

class Walker {
 public:
  Walker(const internal::platform::Disk& disk, const std::string& root, std::vector<scannedEntry>& out,
         std::vector<kit::Refusal>& refused)
      : disk_(disk), root_(root), out_(out), refused_(refused) {}

  kit::Status Run(const kit::Context& ctx, const std::string& rel) {
    if (auto s = openStart(rel); !s) return s;
    while (!stack_.empty()) {
      if (auto err = ctx.Err()) return kit::Fail(*err);
      Frame& top = stack_.back();
      if (top.next == top.names.size()) {
        stack_.pop_back();
        continue;
      }
      if (top.fd.get() < 0 && !reopenTop()) continue;
      visit(stack_.back().names[stack_.back().next++]);
    }
    return {};
  }

 private:
  std::string absOfRel(const std::string& rel) const { return absOf(root_, rel); }

  // The start folder: the root as the user named it, then each element of
  // rel beneath it.
  kit::Status openStart(const std::string& rel) {
    FD fd(disk_.OpenFolder(AT_FDCWD, root_, root_));
    if (fd.get() < 0) return kit::Fail(PathError("open", root_, errno));
    std::string at;
    size_t pos = 0;
    while (pos < rel.size()) {
      size_t slash = rel.find('/', pos);
      if (slash == std::string::npos) slash = rel.size();
      std::string name = rel.substr(pos, slash - pos);
      at = joinRel(at, name);
      FD next(disk_.OpenFolder(fd.get(), name, absOfRel(at)));
      if (next.get() < 0) return kit::Fail(PathError("open", absOfRel(at), errno));
      fd = std::move(next);
      pos = slash + 1;
    }
    auto names = disk_.List(fd.get(), absOfRel(rel));
    if (!names) return kit::Fail(names.error());
    push(std::move(fd), "", rel, *names);
    return {};
  }

  void push(FD fd, std::string name, std::string rel, const std::vector<internal::platform::FolderEntry>& listed) {
    Frame f;
    struct stat st {};
    if (internal::platform::StatFD(fd.get(), st) == 0) {
      f.dev = st.st_dev;
      f.ino = st.st_ino;
    }
    f.fd = std::move(fd);
    f.name = std::move(name);
    f.rel = std::move(rel);
    for (const auto& e : listed) {
      if (!skipName(e.name)) f.names.push_back(e.name);
    }
    std::sort(f.names.begin(), f.names.end());
    stack_.push_back(std::move(f));
    // Sets aside the folder that just left the nearest ones, unless it is a
    // checkpoint (the start is one).
    size_t depth = stack_.size() - 1;
    if (depth >= kNearest) {
      size_t far = depth - kNearest;
      if (far % kCheckpoint != 0) stack_[far].fd = FD();
    }
  }

  // Opens the top folder again from the nearest open one, each folder on
  // the way checked to be the one first walked. A folder that cannot be
  // opened again, or is another one now, is refused with what remained of
  // it.
  bool reopenTop() {
    size_t top = stack_.size() - 1;
    size_t from = top;
    while (from > 0 && stack_[from].fd.get() < 0) --from;
    for (size_t i = from + 1; i <= top; ++i) {
      Frame& f = stack_[i];
      FD fd(disk_.OpenFolder(stack_[i - 1].fd.get(), f.name, absOfRel(f.rel)));
      struct stat st {};
      int err = fd.get() < 0 ? errno : internal::platform::StatFD(fd.get(), st) != 0 ? errno : 0;
      if (err == 0 && (st.st_dev != f.dev || st.st_ino != f.ino)) err = ESTALE;
      if (err != 0) {
        refused_.push_back({stack_[top].rel, PathError("open", absOfRel(f.rel), err)});
        stack_.pop_back();
        return false;
      }
      f.fd = std::move(fd);
    }
    return true;
  }

  void visit(const std::string& name) {
    Frame& parent = stack_.back();
    const int dir = parent.fd.get();
    std::string rel = joinRel(parent.rel, name);
    std::string abs = absOfRel(rel);
    struct stat st {};
    if (disk_.StatAt(dir, name, abs, st) != 0) {
      int err = errno;
      if (err != ENOENT) refused_.push_back({rel, PathError("lstat", abs, err)});
      return;
    }
    bool is_dir = S_ISDIR(st.st_mode);
    out_.push_back(scannedEntry{rel, parent.rel, name, is_dir, is_dir ? 0 : static_cast<int64_t>(st.st_size),
                                modTimeOf(st)});
    if (!is_dir) return;
    FD child(disk_.OpenFolder(dir, name, abs));
    if (child.get() < 0) {
      int err = errno;
      // Gone since it was looked at: it is no longer there to list.
      if (err == ENOENT) {
        out_.pop_back();
      } else {
        refused_.push_back({rel, PathError("open", abs, err)});
      }
      return;
    }
    auto names = disk_.List(child.get(), abs);
    if (!names) {
      refused_.push_back({rel, names.error()});
      return;
    }
    push(std::move(child), name, std::move(rel), *names);
  }

  const internal::platform::Disk& disk_;
  const std::string& root_;
  std::vector<scannedEntry>& out_;
  std::vector<kit::Refusal>& refused_;
  std::vector<Frame> stack_;
};

}  // namespace

kit::Status walkTree(const kit::Context& ctx, const internal::platform::Disk& disk, const std::string& root,
                     const std::string& rel, std::vector<scannedEntry>& out, std::vector<kit::Refusal>& refused) {
  Walker w(disk, root, out, refused);
  return w.Run(ctx, rel);
}

}  // namespace app::archive
