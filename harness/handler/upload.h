// Reading the file parts of uploaded multipart forms, shared by the upload
// routes. Pure functions over an immutable form; safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "internal/httpx/multipart.h"
#include "kit/error.h"

namespace harness::handler {

// The form has no file in the field asked for.
extern const kit::Error ErrMissingFile;  // "no such file"

// An uploaded part that could not be opened or read; the route answers the
// two with their own messages.
struct PartError {
  bool open = false;
  kit::Error err;
};

// At most limit bytes of the part. A part kept in memory is copied; one the
// form spilled to a temporary file is read only as far as the limit.
std::expected<std::string, PartError> ReadPart(const internal::httpx::FilePart& part, size_t limit);

}  // namespace harness::handler
