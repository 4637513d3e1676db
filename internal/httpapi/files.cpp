/*
 * Hands stored files to the browser and turns uploaded ones into input streams. ServeUserFile
 * leaves the answer to fileserver::ServeFile and writes one itself only when that fails. On the
 * upload side ReadUploadForm parses the form, looks up one field and passes its parts to
 * OpenParts, which opens each through OpenPart and pairs it with the name from ClientFileName. The
 * first failure ends the whole upload, so a caller gets all the streams or none.
 */
#include "internal/httpapi/files.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/fileserver/fileserver.h"
#include "internal/httpapi/statuses.h"
#include "internal/platform/syserror.h"
#include "kit/log.h"

namespace internal::httpapi {

void ServeUserFile(httpx::Exchange& ex, const UserFile& file) {
  fileserver::Options opts;
  opts.within = file.within;
  opts.content_type = file.content_type;
  opts.headers = file.headers;
  opts.headers.push_back({"X-Content-Type-Options", "nosniff"});
  if (file.content_type.empty()) {
    opts.headers.push_back({"Content-Security-Policy", "sandbox"});
  } else {
    opts.sandbox_scriptable = true;
  }
  auto st = fileserver::ServeFile(ex, file.path, opts);
  if (st) return;
  const httpx::Code status = UserFileStatus(st.error());
  kit::Log("serve file {}: {}", file.path, st.error());
  // The bodies are fixed texts, so the path and the system's error go to the log and not into the
  // answer. Whatever status other than 404 and 403 the map gives, the answer is 500.
  switch (status) {
    case httpx::Code::kNotFound: ex.Data(status, "text/plain; charset=utf-8", "404 page not found\n"); break;
    case httpx::Code::kForbidden: ex.Data(status, "text/plain; charset=utf-8", "403 Forbidden\n"); break;
    default:
      ex.Data(httpx::Code::kInternalServerError, "text/plain; charset=utf-8", "500 Internal Server Error\n");
      break;
  }
}

std::string InlineDisposition(std::string_view name) {
  std::string clean;
  bool ascii = true;
  // Read as unsigned char: where char is signed, the bytes of a non-ASCII name would be negative
  // and the test c < 0x20 would drop them.
  for (unsigned char c : name) {
    if (c == '"' || c < 0x20 || c == 0x7f) continue;
    if (c >= 0x80) ascii = false;
    clean.push_back(char(c));
  }
  std::string out = fmt::format("inline; filename=\"{}\"", clean);
  if (!ascii) {
    std::string enc;
    for (unsigned char c : clean) {
      // These characters may stand bare in an extended parameter value. The others, "%" and space
      // included, are escaped byte by byte: 报 is E6 8A A5 in UTF-8 and gives %E6%8A%A5.
      bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos;
      if (plain) {
        enc.push_back(char(c));
      } else {
        enc += fmt::format("%{:02X}", c);
      }
    }
    out += "; filename*=UTF-8''" + enc;
  }
  return out;
}

std::string ClientFileName(std::string_view name) {
  size_t k = name.find_last_of("/\\");
  return std::string(k == std::string_view::npos ? name : name.substr(k + 1));
}

kit::Result<std::unique_ptr<std::istream>> OpenPart(const httpx::FilePart& part) {
  if (part.in_memory()) {
    auto data = part.Read();
    if (!data) return kit::Fail(data.error());
    return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(std::move(*data)));
  }
  auto in = std::make_unique<std::ifstream>(part.temp_path(), std::ios::binary);
  // A stream that fails to open may leave errno at 0; EIO then takes its place, so that the error
  // does not carry the code for success.
  if (!*in) return kit::Fail(platform::PathError("open", part.temp_path(), errno ? errno : EIO));
  return std::unique_ptr<std::istream>(std::move(in));
}

kit::Result<std::vector<OpenedPart>> OpenParts(const std::vector<httpx::FilePart>& parts, std::string_view what,
                                               std::string_view log_what) {
  std::vector<OpenedPart> out;
  out.reserve(parts.size());
  for (const auto& part : parts) {
    auto in = OpenPart(part);
    if (!in) {
      kit::Log("open {} {}: {}", log_what, part.filename, in.error());
      // Leaving here destroys out, which closes the streams opened so far.
      return kit::Fail(kit::Wrap(in.error(), "open {} {}", what, part.filename));
    }
    out.push_back({ClientFileName(part.filename), std::move(*in)});
  }
  return out;
}

std::string UploadForm::Value(std::string_view field) const {
  auto v = form.values.find(field);
  return v == form.values.end() || v->second.empty() ? "" : v->second.front();
}

kit::Result<UploadForm> ReadUploadForm(const httpx::Request& req, size_t max_memory, std::string_view field,
                                       const UploadTexts& texts) {
  UploadForm out;
  auto form = httpx::ParseMultipartForm(req, max_memory);
  if (!form) {
    kit::Log("parse {}: {}", texts.form, form.error());
    return kit::Fail(kit::Wrap(form.error(), "parse {}", texts.form));
  }
  // The form moves into the result first, so the temporary files stay owned while the streams read
  // them. Members are destroyed in reverse order: the streams in files close before form goes.
  out.form = std::move(*form);
  auto parts = out.form.files.find(field);
  if (parts == out.form.files.end() || parts->second.empty()) return kit::Fail(kit::Error(std::string(texts.required)));
  auto opened = OpenParts(parts->second, texts.file, texts.log_file);
  if (!opened) return kit::Fail(opened.error());
  out.files = std::move(*opened);
  return out;
}

}  // namespace internal::httpapi
