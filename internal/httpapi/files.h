// User files over HTTP, shared by the routes that serve stored files and
// take uploads: serving a file that must stay inside its folder with the
// headers that keep it from running script in the app's origin, the
// Content-Disposition of a stored name, and the uploaded parts of a form
// read as streams. Stateless; safe from any thread.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/exchange.h"
#include "internal/httpx/multipart.h"
#include "kit/error.h"

namespace internal::httpapi {

struct UserFile {
  std::string path;    // absolute path of the file
  std::string within;  // the folder the file must stay in, links resolved
  // The type to answer; when empty it comes from the name's extension, else
  // from the first bytes, and the answer is sandboxed whatever it is.
  std::string content_type;
  std::vector<httpx::Header> headers;  // added to every answer of the file
};

// Serves the file with byte ranges (several as multipart/byteranges),
// conditional requests and Last-Modified, "X-Content-Type-Options:
// nosniff", and "Content-Security-Policy: sandbox" for types a browser runs
// script in.
// A file that cannot be served is answered in plain text: 404 when it is
// gone or is no regular file, 403 when access is refused or it lies outside
// its folder, else 500.
void ServeUserFile(httpx::Exchange& ex, const UserFile& file);

// "inline; filename=\"<name>\"" with double quotes and control characters
// dropped, and filename*=UTF-8''<percent-encoded> added for a name that is
// not ASCII.
std::string InlineDisposition(std::string_view name);

// The last element of a client's file name; "/" and "\" both separate.
std::string ClientFileName(std::string_view name);

// An uploaded part as a stream: its temporary file when the form spilled
// it, else its bytes. Fails when the temporary file cannot be opened.
kit::Result<std::unique_ptr<std::istream>> OpenPart(const httpx::FilePart& part);

// An uploaded file ready for a service: its client's base name and its
// bytes as a stream.
struct OpenedPart {
  std::string name;
  std::unique_ptr<std::istream> body;
};

// Every part opened with OpenPart, in order. A part that cannot be opened
// is logged as "open <log_what> <filename>: <cause>" and fails the whole
// with "open <what> <filename>: <cause>".
kit::Result<std::vector<OpenedPart>> OpenParts(const std::vector<httpx::FilePart>& parts, std::string_view what,
                                               std::string_view log_what);

// An upload form read for a service: the parsed form, which owns the
// temporary files, and the parts of its file field opened in order.
struct UploadForm {
  httpx::MultipartForm form;
  std::vector<OpenedPart> files;
  // The first value of a text field, "" when it is absent.
  std::string Value(std::string_view field) const;
};

// The texts of an upload route's errors: a form that does not parse is
// logged and fails as "parse <form>: <cause>"; a form without files fails
// with <required>; a part that does not open, as OpenParts says with
// <file> and <log_file>.
struct UploadTexts {
  std::string_view form;
  std::string_view required;
  std::string_view file;
  std::string_view log_file;
};

// Parses a multipart upload, keeping max_memory of its files in memory,
// and opens the parts of field; each failure is the client's (400).
kit::Result<UploadForm> ReadUploadForm(const httpx::Request& req, size_t max_memory, std::string_view field,
                                       const UploadTexts& texts);

}  // namespace internal::httpapi
