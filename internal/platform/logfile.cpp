/*
 * Bounds a log on disk by counting the bytes written in size_ and shifting files by rename before
 * a line would overflow. Open builds the object and rotates at once, so a log it returns has a
 * file to write to. A failed rotation leaves file_ closed, and a closed file_ is what makes the
 * next Write rotate before anything else. failing_ lasts across calls and mutes repeated reports
 * until a whole line gets in.
 */
#include "internal/platform/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/platform/syserror.h"
#include "internal/platform/writefile.h"
#include "kit/path.h"
#include "kit/text.h"

namespace internal::platform {

RotatingLogFile::RotatingLogFile(std::string folder, std::string name, Options opts)
    : folder_(std::move(folder)), name_(std::move(name)), opts_(opts) {
  // The floor keeps cap - 1 in Write from wrapping below zero.
  opts_.file_cap = std::max<uint64_t>(opts_.file_cap, 64);
  opts_.files = std::max(opts_.files, 1);
}

kit::Result<std::shared_ptr<RotatingLogFile>> RotatingLogFile::Open(std::string folder, std::string name,
                                                                    Options opts) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return kit::Failf("log file name {} is not a name", kit::Quote(name));
  }
  std::shared_ptr<RotatingLogFile> file(new RotatingLogFile(std::move(folder), std::move(name), opts));
  if (auto st = file->rotate(); !st) return kit::Fail(st.error());
  return file;
}

kit::Status RotatingLogFile::rotate() {
  file_ = FD();
  size_ = 0;
  FD dir(OpenFolderBeneathFD(folder_, "", false));
  if (dir.get() < 0) return kit::Fail(PathError("open", folder_, errno));
  // The names are the folder's own: a link among them is moved as itself.
  for (int k = opts_.files - 1; k >= 1; --k) {
    // Highest number first, so no rename lands on a file still to be moved: with files = 3, .1
    // replaces .2, then the name itself becomes .1. With files = 1 nothing is shifted.
    std::string from = k == 1 ? name_ : fmt::format("{}.{}", name_, k - 1);
    std::string to = fmt::format("{}.{}", name_, k);
    // A gap in the numbers is normal, as on a first start, so ENOENT passes.
    if (::renameat(dir.get(), from.c_str(), dir.get(), to.c_str()) != 0 && errno != ENOENT) {
      return kit::Fail(PathError("rename", kit::JoinPath(folder_, from), errno));
    }
  }
  auto pending = PendingFile::Create(folder_, name_, {.mode = 0600});
  if (!pending) return kit::Fail(pending.error());
  auto fd = pending->CommitOpen();
  if (!fd) return kit::Fail(fd.error());
  file_ = std::move(*fd);
  return {};
}

std::string RotatingLogFile::Write(std::string_view line) {
  auto said = [this](const kit::Error& err) -> std::string {
    if (failing_) return "";
    failing_ = true;
    return fmt::format("log file: {}; lines go to standard error only until it works again", err.message());
  };
  if (file_.get() < 0) {
    if (auto st = rotate(); !st) return said(st.error());
  }
  // A line longer than a whole file keeps what fits, and its end.
  const uint64_t cap = opts_.file_cap;
  bool cut = line.size() > cap;
  // With a cap of 4096, a longer line gives 4095 bytes of body plus one newline.
  std::string_view body = cut ? line.substr(0, cap - 1) : line;
  const uint64_t bytes = body.size() + (cut ? 1 : 0);
  // At a cap of 4096 with 4000 bytes in, a line of 96 still fits and one of 97 rotates. An empty
  // file is never rotated.
  if (size_ > 0 && size_ + bytes > cap) {
    if (auto st = rotate(); !st) return said(st.error());
  }
  int err = WriteAll(file_.get(), body);
  if (err == 0 && cut) err = WriteAll(file_.get(), "\n");
  if (err != 0) {
    // What part of the line got in still counts.
    struct stat st {};
    if (::fstat(file_.get(), &st) == 0) size_ = uint64_t(st.st_size);
    return said(PathError("write", kit::JoinPath(folder_, name_), err));
  }
  size_ += bytes;
  failing_ = false;
  return "";
}

}  // namespace internal::platform
