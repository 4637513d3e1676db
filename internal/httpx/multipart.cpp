#include "internal/httpx/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kit/path.h"
#include "kit/text.h"

namespace internal::httpx {

struct FilePart::Spill {
  std::string path;
  ~Spill() { ::unlink(path.c_str()); }
};

std::string FilePart::temp_path() const { return spill_ ? spill_->path : ""; }

kit::Result<std::string> FilePart::Read() const {
  if (!spill_) return data_;
  int fd = ::open(spill_->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kit::Failf("open {}: {}", spill_->path, std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return kit::Failf("read {}: {}", spill_->path, std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// The value of a parameter of a header such as Content-Type or
// Content-Disposition, unquoted.
std::optional<std::string> HeaderParam(std::string_view header, std::string_view name) {
  size_t i = header.find(';');
  while (i != std::string_view::npos) {
    std::string_view rest = header.substr(i + 1);
    size_t next = std::string_view::npos;
    bool quoted = false;
    for (size_t k = 0; k < rest.size(); ++k) {
      if (rest[k] == '"' && (k == 0 || rest[k - 1] != '\\')) quoted = !quoted;
      if (rest[k] == ';' && !quoted) {
        next = k;
        break;
      }
    }
    std::string_view part = kit::TrimSpace(rest.substr(0, next));
    i = next == std::string_view::npos ? next : i + 1 + next;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (kit::AsciiLower(kit::TrimSpace(part.substr(0, eq))) != name) continue;
    std::string_view v = kit::TrimSpace(part.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string out;
      for (size_t k = 1; k + 1 < v.size(); ++k) {
        if (v[k] == '\\' && k + 2 < v.size()) ++k;
        out.push_back(v[k]);
      }
      return out;
    }
    return std::string(v);
  }
  return std::nullopt;
}

std::string MediaType(std::string_view header) {
  return kit::AsciiLower(kit::TrimSpace(header.substr(0, header.find(';'))));
}

kit::Status WriteTemp(std::string_view data, std::string& path) {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = kit::JoinPath(dir && *dir ? dir : "/tmp", "multipart-XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return kit::Failf("create temp file: {}", std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return kit::Failf("write temp file: {}", std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  path = tmpl;
  return {};
}

}  // namespace

kit::Result<MultipartForm> ParseMultipartForm(const Request& req, size_t max_memory) {
  auto ctype = req.HeaderValue("Content-Type");
  if (!ctype || MediaType(*ctype) != "multipart/form-data") {
    return kit::Fail("request Content-Type isn't multipart/form-data");
  }
  auto boundary = HeaderParam(*ctype, "boundary");
  if (!boundary || boundary->empty()) return kit::Fail("no multipart boundary param in Content-Type");
  const std::string dash = "--" + *boundary;
  std::string_view body = req.body;
  size_t pos = body.find(dash);
  if (pos == std::string_view::npos) return kit::Fail("multipart: NextPart: EOF");
  MultipartForm form;
  // Text values get an allowance of their own, as forms usually do.
  size_t value_budget = 10u << 20;
  size_t file_budget = max_memory;
  for (;;) {
    pos += dash.size();
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    // The rest of the delimiter line.
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return kit::Fail("multipart: NextPart: EOF");
    pos = eol + 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    std::string_view head;
    if (body.substr(pos, 2) == "\r\n") {
      head = {};
      head_end = pos;
    } else if (head_end == std::string_view::npos) {
      return kit::Fail("multipart: NextPart: malformed MIME header");
    } else {
      head = body.substr(pos, head_end - pos);
      head_end += 2;
    }
    size_t data_start = head_end + 2;
    size_t next = body.find("\r\n" + dash, data_start);
    if (next == std::string_view::npos) return kit::Fail("multipart: NextPart: unexpected EOF");
    std::string_view data = body.substr(data_start, next - data_start);
    pos = next + 2;

    std::string disposition, part_type;
    while (!head.empty()) {
      size_t le = head.find("\r\n");
      std::string_view line = head.substr(0, le);
      head = le == std::string_view::npos ? std::string_view() : head.substr(le + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = kit::AsciiLower(kit::TrimSpace(line.substr(0, colon)));
      std::string value(kit::TrimSpace(line.substr(colon + 1)));
      if (name == "content-disposition") disposition = value;
      if (name == "content-type") part_type = value;
    }
    if (MediaType(disposition) != "form-data") continue;
    auto field = HeaderParam(disposition, "name");
    if (!field) continue;
    auto filename = HeaderParam(disposition, "filename");
    if (!filename) {
      if (data.size() > value_budget) return kit::Fail("multipart: message too large");
      value_budget -= data.size();
      form.values[*field].emplace_back(data);
      continue;
    }
    FilePart fp;
    fp.field = *field;
    fp.filename = kit::BaseName(*filename);
    if (fp.filename == "." || fp.filename == "/") fp.filename = "";
    fp.content_type = part_type;
    fp.size = data.size();
    if (data.size() <= file_budget) {
      file_budget -= data.size();
      fp.data_ = std::string(data);
    } else {
      std::string path;
      auto w = WriteTemp(data, path);
      if (!w) return kit::Fail(w.error());
      fp.spill_ = std::make_shared<FilePart::Spill>();
      fp.spill_->path = path;
    }
    form.files[fp.field].push_back(std::move(fp));
  }
  return form;
}

}  // namespace internal::httpx
