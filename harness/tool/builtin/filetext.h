// The text of a file as the Read tool shows it, and the file reads the
// editing tools share. Document and workbook text comes from the file
// library's extraction, which the composition hands to the Read tool as a
// FileTextFunc; PlainFileText stands in where none is given: it reads text
// files in any character set and refuses documents, pictures and other
// binary formats. Plain functions, safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace harness::tool::builtin {

// The whole text of the file at an absolute path, or an error that names
// the path. Must be safe to call from many threads at once.
using FileTextFunc = std::function<kit::Result<std::string>(const std::string& abs)>;

// Text files only: the bytes decoded as UTF-8 or a detected character set
// (internal/doctext Bytes). Refused: ".pdf", ".docx" and the other document and
// workbook extensions ("extract <path>: ..."), legacy Excel, and content
// that sniffs as a picture, sound, video, PDF or archive ("unsupported file
// format <path> (<type>)..."). A read failure gives "read <path>: <cause>".
kit::Result<std::string> PlainFileText(const std::string& abs);

// The stored bytes of a file. Opening never waits (a pipe without writer
// is refused), and only regular files and folders are read: anything else
// gives "read <path>: not a regular file", a folder the system's
// "is a directory" error.
kit::Result<std::string> ReadFileBytes(const std::string& path);

}  // namespace harness::tool::builtin
