// Files compiled into the program image (see cmake/embed_files.cmake).
// The table is immutable and may be read from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace kit {

struct EmbeddedFile {
  std::string_view path;  // relative to the embedded root, "/"-separated
  std::string_view data;
};

// The data of the file at path in the table, or missing when it has none.
inline std::string_view FindEmbedded(const std::vector<EmbeddedFile>& files, std::string_view path,
                                     std::string_view missing = {}) {
  for (const EmbeddedFile& f : files) {
    if (f.path == path) return f.data;
  }
  return missing;
}

}  // namespace kit
