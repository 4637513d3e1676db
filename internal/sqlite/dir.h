// The folder a database file lives in. Stateless; safe from any thread.
#pragma once

#include <filesystem>

#include "kit/error.h"

namespace internal::sqlite {

// Creates dir and its missing parents with permissions 0755. A part that
// exists and is no folder gives "mkdir <part>: not a directory".
kit::Status MkdirAll(const std::filesystem::path& dir);

}  // namespace internal::sqlite
