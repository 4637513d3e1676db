#include "internal/httpx/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/platform/writefile.h"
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

// How a quoted parameter value reads a backslash: as the escape of the
// next character (RFC 2045 quoted strings), or as itself, the way browsers
// write the names of a form's parts and files (a Windows path keeps its
// separators; a quote in a name arrives as %22).
enum class Backslash { kEscapes, kLiteral };

// The value of a parameter of a header such as Content-Type or
// Content-Disposition, unquoted.
std::optional<std::string> HeaderParam(std::string_view header, std::string_view name,
                                       Backslash backslash = Backslash::kEscapes) {
  const bool escapes = backslash == Backslash::kEscapes;
  size_t i = header.find(';');
  while (i != std::string_view::npos) {
    std::string_view rest = header.substr(i + 1);
    size_t next = std::string_view::npos;
    bool quoted = false;
    for (size_t k = 0; k < rest.size(); ++k) {
      if (rest[k] == '"' && (!escapes || k == 0 || rest[k - 1] != '\\')) quoted = !quoted;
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
        if (escapes && v[k] == '\\' && k + 2 < v.size()) ++k;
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

// A temporary file that a file part is written to as it is read; it is
// removed again unless Keep hands it on.
class MultipartSpill {
 public:
  ~MultipartSpill() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  kit::Status Write(std::string_view data) {
    if (fd_ < 0) {
      const char* dir = std::getenv("TMPDIR");
      std::string tmpl = kit::JoinPath(dir && *dir ? dir : "/tmp", "multipart-XXXXXX");
      fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd_ < 0) return kit::Failf("create temp file: {}", std::strerror(errno));
      path_ = tmpl;
    }
    if (int err = internal::platform::WriteAll(fd_, data); err != 0) {
      return kit::Failf("write temp file: {}", std::strerror(err));
    }
    return {};
  }
  // Closes the file and gives up its removal; returns its path.
  std::string Keep() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return std::exchange(path_, "");
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// The body of a form, read front to back: from memory, or in pieces from the
// file the server kept it in.
class MultipartSource {
 public:
  explicit MultipartSource(std::string_view body) : mem_(body) {}
  MultipartSource(const BodyFile& file, const kit::Context& ctx) : file_(&file), ctx_(&ctx) {}

  bool from_file() const { return file_ != nullptr; }

  // At least n bytes from the current position, unless the body ends first.
  kit::Result<std::string_view> Peek(size_t n) {
    if (!file_) return mem_.substr(pos_);
    if (end_ - pos_ < n) {
      if (auto st = Fill(n); !st) return kit::Fail(st.error());
    }
    return std::string_view(buf_).substr(pos_, end_ - pos_);
  }
  void Skip(size_t n) { pos_ += std::min(n, (file_ ? end_ : mem_.size()) - pos_); }

  // Hands the bytes before the next pat to sink and stops in front of it;
  // false when the body ends first, after handing over all that was left.
  template <typename Sink>
  kit::Result<bool> Until(std::string_view pat, Sink&& sink) {
    if (!file_) {
      size_t f = mem_.find(pat, pos_);
      size_t stop = f == std::string_view::npos ? mem_.size() : f;
      sink(mem_.substr(pos_, stop - pos_));
      pos_ = stop;
      return f != std::string_view::npos;
    }
    for (;;) {
      std::string_view avail = std::string_view(buf_).substr(pos_, end_ - pos_);
      if (size_t f = avail.find(pat); f != std::string_view::npos) {
        sink(avail.substr(0, f));
        pos_ += f;
        return true;
      }
      if (read_off_ >= file_->size()) {
        sink(avail);
        pos_ = end_;
        return false;
      }
      // Keep what could be the start of pat; hand on the rest.
      size_t keep = std::min(avail.size(), pat.size() - 1);
      sink(avail.substr(0, avail.size() - keep));
      pos_ += avail.size() - keep;
      if (auto st = Fill(keep + 1); !st) return kit::Fail(st.error());
    }
  }

 private:
  static constexpr size_t kChunk = 1u << 20;

  kit::Status Fill(size_t n) {
    if (ctx_->Done()) return kit::Fail(*ctx_->Err());
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ < n && read_off_ < file_->size()) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(kChunk, n - end_), file_->size() - read_off_));
      buf_.resize(end_ + want);
      ssize_t got = ::pread(file_->fd(), buf_.data() + end_, want, static_cast<off_t>(read_off_));
      if (got < 0) {
        if (errno == EINTR) continue;
        return kit::Failf("read request body: {}", std::strerror(errno));
      }
      if (got == 0) return kit::Fail("read request body: unexpected end of file");
      end_ += static_cast<size_t>(got);
      read_off_ += static_cast<uint64_t>(got);
    }
    buf_.resize(end_);
    return {};
  }

  std::string_view mem_;
  const BodyFile* file_ = nullptr;
  const kit::Context* ctx_ = nullptr;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
  uint64_t read_off_ = 0;
};

// A part head longer than this, in a body read from its file, is refused
// rather than gathered.
constexpr size_t kMultipartMaxHead = 1u << 20;

}  // namespace

kit::Result<MultipartForm> ParseMultipartForm(const Request& req, size_t max_memory) {
  auto ctype = req.HeaderValue("Content-Type");
  if (!ctype || MediaType(*ctype) != "multipart/form-data") {
    return kit::Fail("request Content-Type isn't multipart/form-data");
  }
  auto boundary = HeaderParam(*ctype, "boundary");
  if (!boundary || boundary->empty()) return kit::Fail("no multipart boundary param in Content-Type");
  const std::string dash = "--" + *boundary;
  const std::string crlf_dash = "\r\n" + dash;
  MultipartSource src = req.body_file ? MultipartSource(*req.body_file, req.ctx) : MultipartSource(req.body);
  auto discard = [](std::string_view) {};
  auto found = src.Until(dash, discard);
  if (!found) return kit::Fail(found.error());
  if (!*found) return kit::Fail("multipart: NextPart: EOF");
  MultipartForm form;
  // Text values get an allowance of their own, as forms usually do.
  size_t value_budget = 10u << 20;
  size_t file_budget = max_memory;
  for (;;) {
    src.Skip(dash.size());
    auto ahead = src.Peek(2);
    if (!ahead) return kit::Fail(ahead.error());
    if (ahead->substr(0, 2) == "--") break;  // closing delimiter
    // The rest of the delimiter line.
    auto eol = src.Until("\r\n", discard);
    if (!eol) return kit::Fail(eol.error());
    if (!*eol) return kit::Fail("multipart: NextPart: EOF");
    src.Skip(2);
    ahead = src.Peek(2);
    if (!ahead) return kit::Fail(ahead.error());
    std::string head_text;
    if (ahead->substr(0, 2) == "\r\n") {
      src.Skip(2);
    } else {
      bool head_too_long = false;
      auto end = src.Until("\r\n\r\n", [&](std::string_view piece) {
        if (src.from_file() && head_text.size() + piece.size() > kMultipartMaxHead) head_too_long = true;
        if (!head_too_long) head_text.append(piece);
      });
      if (!end) return kit::Fail(end.error());
      if (!*end || head_too_long) return kit::Fail("multipart: NextPart: malformed MIME header");
      src.Skip(4);
    }
    std::string_view head = head_text;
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
    std::optional<std::string> field, filename;
    if (MediaType(disposition) == "form-data") {
      field = HeaderParam(disposition, "name", Backslash::kLiteral);
      if (field) filename = HeaderParam(disposition, "filename", Backslash::kLiteral);
    }
    // The part's bytes up to the next delimiter: dropped, kept as a text
    // value, or kept as a file in memory until it outgrows the budget.
    std::string data;
    size_t size = 0;
    bool too_large = false;
    std::optional<MultipartSpill> spill;
    std::optional<kit::Error> spill_error;
    auto end = src.Until(crlf_dash, [&](std::string_view piece) {
      size += piece.size();
      if (!field) return;
      if (!filename) {
        if (size > value_budget) too_large = true;
        if (!too_large) data.append(piece);
        return;
      }
      if (spill_error) return;
      if (!spill && size <= file_budget) {
        data.append(piece);
        return;
      }
      if (!spill) {
        spill.emplace();
        auto st = spill->Write(data);
        data = std::string();
        if (!st) spill_error = st.error();
      }
      if (!spill_error) {
        if (auto st = spill->Write(piece); !st) spill_error = st.error();
      }
    });
    if (!end) return kit::Fail(end.error());
    if (!*end) return kit::Fail("multipart: NextPart: unexpected EOF");
    src.Skip(2);
    if (!field) continue;
    if (!filename) {
      if (too_large) return kit::Fail("multipart: message too large");
      value_budget -= size;
      form.values[*field].push_back(std::move(data));
      continue;
    }
    if (spill_error) return kit::Fail(*spill_error);
    FilePart fp;
    fp.field = *field;
    fp.filename = kit::BaseName(*filename);
    if (fp.filename == "." || fp.filename == "/") fp.filename = "";
    fp.content_type = part_type;
    fp.size = size;
    if (!spill) {
      file_budget -= size;
      fp.data_ = std::move(data);
    } else {
      fp.spill_ = std::make_shared<FilePart::Spill>();
      fp.spill_->path = spill->Keep();
    }
    form.files[fp.field].push_back(std::move(fp));
  }
  return form;
}

}  // namespace internal::httpx
