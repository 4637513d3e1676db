// Files of the build steps that write generated sources and records: read
// whole, and written whole under a temporary name that is then renamed, so
// that an interrupted step never leaves half a file for the next build.
// Both throw std::runtime_error, which a build step reports and exits on.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "internal/platform/writefile.h"

namespace internal::platform {

inline std::string ReadGenInput(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteGenOutput(const std::string& path, const std::string& bytes) {
  WriteOptions opts;
  opts.mode = ProcessMode(0666);
  if (auto st = WriteFileAt(path, bytes, opts); !st) throw std::runtime_error("cannot write " + st.error().message());
}

}  // namespace internal::platform
