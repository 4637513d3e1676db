// The log file of the data folder: <folder>/<name>, grown in place until
// the next line would take it past the file cap, then rotated: <name>.1
// becomes <name>.2 and so on, the oldest beyond the count goes, <name>
// becomes <name>.1 and a new <name> is made. Each start of the process
// rotates first, so the folder holds at most files x file_cap bytes of log
// however long it runs or however often it starts. A line longer than the
// cap is cut to fit. Every file is made by the one write primitive
// (writefile.h: a new temporary file beneath the folder, 0600, renamed into
// place) and the renames go relative to the open folder, so no link is ever
// written through. Write is called under the log's lock, one line at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/beneath.h"
#include "kit/error.h"
#include "kit/log.h"

namespace internal::platform {

// The cap of the server's log file and how many files are kept, the one
// being written included: 30 MiB in all.
inline constexpr uint64_t kLogFileCap = 10u << 20;
inline constexpr int kLogFiles = 3;

class RotatingLogFile : public kit::LogFile {
 public:
  struct Options {
    uint64_t file_cap = kLogFileCap;
    int files = kLogFiles;  // at least 1
  };

  // Rotates what an earlier run left and opens a new file. Errors name the
  // step and the file ("open <folder>/<name>: ...").
  static kit::Result<std::shared_ptr<RotatingLogFile>> Open(std::string folder, std::string name, Options opts);
  static kit::Result<std::shared_ptr<RotatingLogFile>> Open(std::string folder, std::string name) {
    return Open(std::move(folder), std::move(name), Options{});
  }

  // Writes one line; a failure of the file is given back once, and lines
  // are tried again from the next one on (a new file first when the last
  // could not be made).
  std::string Write(std::string_view line) override;

 private:
  RotatingLogFile(std::string folder, std::string name, Options opts);
  // Shifts the older files up by one and makes a new file at the name.
  kit::Status rotate();

  std::string folder_, name_;
  Options opts_;
  FD file_;
  uint64_t size_ = 0;
  bool failing_ = false;  // the last failure has been said
};

}  // namespace internal::platform
