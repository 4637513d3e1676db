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

}  // namespace kit
