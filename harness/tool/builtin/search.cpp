#include "harness/tool/builtin/search.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "harness/tool/builtin/args.h"
#include "harness/tool/builtin/output.h"
#include "harness/tool/builtin/paths.h"
#include "internal/platform/disk.h"
#include "internal/platform/syserror.h"
#include "kit/executor.h"
#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/text.h"

namespace harness::tool::builtin {

using internal::platform::PathError;

namespace {

struct GlobArgs {
  std::string pattern;
  void Fields(ArgFields& f) { f("pattern", pattern); }
};

struct GrepArgs {
  std::string pattern;
  std::string glob;
  void Fields(ArgFields& f) {
    f("pattern", pattern);
    f("glob", glob);
  }
};

}  // namespace

// ---- Glob ----

kit::JSON GlobTool::Schema() {
  return ObjectSchema({{"pattern", "string", "glob 模式，如 **/*.go"}}, {"pattern"});
}

kit::Result<core::ToolResult> GlobTool::Run(const kit::Context& ctx, std::string_view args) {
  GlobArgs in;
  if (auto st = decodeArgs(args, in); !st) return kit::Fail(st.error());
  if (in.pattern.empty()) return kit::Fail("pattern is required");
  kit::Result<CallWorkspace> cw = OpenCallWorkspace(ctx);
  if (!cw) return kit::Fail(cw.error());
  GlobPattern pattern(in.pattern);
  CappedOutput out;
  kit::Status walked = cw->ws.WalkFiles(
      [&](const std::string& rel, const std::string&, const workspace::DirEntry&) -> kit::Status {
        if (pattern.Match(rel)) {
          out.NewEntry();
          out.Append(rel);
        }
        return {};
      });
  if (!walked) return kit::Fail(walked.error());
  if (out.Entries() == 0) return TextResult("no files matched");
  return TextResult(out.Take());
}

// ---- Grep ----

namespace {

constexpr size_t kReadChunk = 128 * 1024;

enum class Scan { kDone, kSkip };

// The expression with "^" and "$" also at line ends, searched over many
// lines at once: every line that the expression matches holds a match of
// this one at the same place, so lines before its first match cannot
// match. Expressions whose meaning changes across lines in other ways
// (\A, \z, or a flag group that turns the line mode off) get none.
std::unique_ptr<RE2> LinePrefilter(const std::string& pattern, const RE2::Options& opts) {
  if (pattern.find("\\A") != std::string::npos || pattern.find("\\z") != std::string::npos) return nullptr;
  for (size_t at = pattern.find("(?"); at != std::string::npos; at = pattern.find("(?", at + 2)) {
    size_t stop = pattern.find_first_of(":)", at + 2);
    if (pattern.find('-', at + 2) < stop) return nullptr;
  }
  auto pre = std::make_unique<RE2>("(?m)" + pattern, opts);
  if (!pre->ok()) return nullptr;
  return pre;
}

size_t CountLines(std::string_view s) {
  size_t n = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
    ++n;
    ++p;
  }
  return n;
}

// Searches one file line by line into out. A file holding a zero byte
// anywhere adds nothing. Once out is full only the zero-byte test goes on,
// because a binary file still takes back what it added.
// The read buffer of one search, reused from file to file.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  size_t cap = 0;
  size_t len = 0;

  // Room for n more bytes after len.
  void Reserve(size_t n) {
    if (len + n <= cap) return;
    size_t want = std::max(cap * 2, len + n);
    auto grown = std::make_unique_for_overwrite<char[]>(want);
    if (len > 0) std::memcpy(grown.get(), data.get(), len);
    data = std::move(grown);
    cap = want;
  }
  // Drops the first n bytes.
  void Consume(size_t n) {
    if (n == 0) return;
    std::memmove(data.get(), data.get() + n, len - n);
    len -= n;
  }
};

kit::Result<Scan> GrepFile(int fd, const std::string& rel, const std::string& abs, const RE2& re, const RE2* pre,
                           ReadBuffer& buf, CappedOutput& out) {
  CappedOutput::Mark mark = out.Here();
  buf.len = 0;
  size_t start = 0;  // first byte of buf not yet split into lines
  int64_t line_no = 0;
  auto emit = [&](std::string_view line) {
    ++line_no;
    if (!out.Full() && re.Match(line, 0, line.size(), RE2::UNANCHORED, nullptr, 0)) {
      out.NewEntry();
      out.Append(rel);
      out.Append(fmt::format(":{}:", line_no));
      out.Append(line);
    }
  };
  // The whole lines of view from start to end (just past a line feed).
  auto lines = [&](std::string_view view, size_t end) {
    if (pre == nullptr) {
      for (size_t nl = view.find('\n', start); nl < end; nl = view.find('\n', start)) {
        emit(view.substr(start, nl - start));
        start = nl + 1;
      }
      return;
    }
    while (start < end && !out.Full()) {
      re2::StringPiece m;
      if (!pre->Match(re2::StringPiece(view.data(), view.size()), start, end, RE2::UNANCHORED, &m, 1) ||
          static_cast<size_t>(m.data() - view.data()) >= end) {
        line_no += static_cast<int64_t>(CountLines(view.substr(start, end - start)));
        start = end;
        return;
      }
      // The line that holds the match's start; one that starts on a line
      // feed belongs to the line that the feed ends.
      size_t at = static_cast<size_t>(m.data() - view.data());
      size_t line_start = start;
      if (at > start) {
        size_t nl = view.rfind('\n', at - 1);
        if (nl != std::string_view::npos && nl >= start) line_start = nl + 1;
      }
      line_no += static_cast<int64_t>(CountLines(view.substr(start, line_start - start)));
      size_t line_end = view.find('\n', line_start);
      emit(view.substr(line_start, line_end - line_start));
      start = line_end + 1;
    }
  };
  for (;;) {
    buf.Consume(start);
    start = 0;
    buf.Reserve(kReadChunk);
    size_t old = buf.len;
    ssize_t n = ::read(fd, buf.data.get() + old, kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kit::Fail(PathError("read", abs, errno));
    }
    if (n == 0) break;
    buf.len += static_cast<size_t>(n);
    if (std::memchr(buf.data.get() + old, 0, static_cast<size_t>(n)) != nullptr) {
      out.Rollback(mark);
      return Scan::kSkip;
    }
    if (out.Full()) {
      start = buf.len;
      continue;
    }
    std::string_view view(buf.data.get(), buf.len);
    size_t last = view.rfind('\n');
    if (last == std::string_view::npos || last < start) continue;
    lines(view, last + 1);
  }
  // The rest is the last line, empty after a final line feed.
  if (!out.Full()) emit(std::string_view(buf.data.get(), buf.len).substr(start));
  return Scan::kDone;
}

}  // namespace

kit::JSON GrepTool::Schema() {
  return ObjectSchema({{"pattern", "string", "正则表达式"}, {"glob", "string", "可选，按文件 glob 过滤"}}, {"pattern"});
}

namespace {

// One file of a search, as the walk found it.
struct GrepCandidate {
  std::string rel;
  std::string abs;
  mode_t type = 0;
};

// What searching one file gave. The lines go into an output of their own;
// appended to the search's output they give what searching into it
// directly gives, since both keep the same first code points.
struct GrepFileResult {
  enum class Kind { kSkipped, kSearched, kOpenFailed, kReadFailed };
  Kind kind = Kind::kSkipped;
  std::string text;  // the file's entries joined by "\n"
  size_t entries = 0;
  std::optional<kit::Error> error;
};

// Opens and, unless only_open, searches one file. Only regular files are
// read: a pipe would block the search and a link to a folder or to nothing
// cannot be read as a file.
GrepFileResult GrepOne(const GrepCandidate& c, const RE2& re, const RE2* pre, bool only_open, ReadBuffer& buf) {
  GrepFileResult res;
  if (c.type == S_IFLNK) {
    struct stat st;
    if (internal::platform::Stat(c.abs, st) != 0 || !S_ISREG(st.st_mode)) return res;
  } else if (c.type != S_IFREG) {
    return res;
  }
  int fd = ::open(c.abs.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    res.kind = GrepFileResult::Kind::kOpenFailed;
    res.error = PathError("open", c.abs, errno);
    return res;
  }
  struct stat st;
  if (internal::platform::StatFD(fd, st) != 0 || !S_ISREG(st.st_mode) || only_open) {
    ::close(fd);
    return res;
  }
  CappedOutput out;
  kit::Result<Scan> scanned = GrepFile(fd, c.rel, c.abs, re, pre, buf, out);
  ::close(fd);
  if (!scanned) {
    res.kind = GrepFileResult::Kind::kReadFailed;
    res.error = scanned.error();
    return res;
  }
  res.kind = GrepFileResult::Kind::kSearched;
  res.entries = out.Entries();
  res.text = out.Take();
  return res;
}

// Searches the files on a few threads, while the caller takes the results
// in walk order. Workers stay within a window ahead of the caller, and once
// the output is settled they only open the files that follow.
class GrepPool {
 public:
  GrepPool(const std::vector<GrepCandidate>& files, const RE2& re, const RE2* pre)
      : files_(files), re_(re), pre_(pre), results_(files.size()), ready_(files.size(), 0) {
    size_t hw = std::max(1u, std::thread::hardware_concurrency());
    // A small search runs on the caller's thread alone.
    size_t n = std::min<size_t>({hw, kMaxThreads, files.size() / kFilesPerThread});
    for (; workers_ < n; ++workers_) {
      try {
        threads_.Submit([this] { Work(); });
      } catch (const std::system_error&) {
        break;  // the workers there are, or the caller alone, search
      }
    }
  }
  ~GrepPool() {
    {
      kit::MutexLock lk(mu_);
      stop_ = true;
    }
    work_cv_.SignalAll();
    threads_.Shutdown();
  }

  // The result of file i, searched here when no worker runs; takes it out.
  GrepFileResult Take(size_t i) {
    if (workers_ == 0) {
      bool only_open = false;
      {
        kit::MutexLock lk(mu_);
        only_open = settled_from_ <= i;
      }
      return GrepOne(files_[i], re_, pre_, only_open, own_buf_);
    }
    kit::MutexLock lk(mu_);
    taken_ = i + 1;
    work_cv_.SignalAll();
    while (ready_[i] == 0) done_cv_.Wait(mu_);
    return std::move(results_[i]);
  }
  // From file i on, only opening matters.
  void Settle(size_t i) {
    kit::MutexLock lk(mu_);
    settled_from_ = std::min(settled_from_, i);
  }

 private:
  static constexpr size_t kMaxThreads = 8;
  static constexpr size_t kFilesPerThread = 64;
  static constexpr size_t kWindow = 4096;

  void Work() {
    ReadBuffer buf;
    kit::MutexLock lk(mu_);
    for (;;) {
      while (!(stop_ || (next_ < files_.size() && next_ < taken_ + kWindow))) work_cv_.Wait(mu_);
      if (stop_ || next_ >= files_.size()) return;
      size_t i = next_++;
      bool only_open = settled_from_ <= i;
      lk.Unlock();
      GrepFileResult r = GrepOne(files_[i], re_, pre_, only_open, buf);
      lk.Lock();
      results_[i] = std::move(r);
      ready_[i] = 1;
      done_cv_.SignalAll();
    }
  }

  const std::vector<GrepCandidate>& files_;
  const RE2& re_;
  const RE2* pre_;
  size_t workers_ = 0;  // set by the constructor alone
  kit::Mutex mu_;  // guards everything below but threads_ and own_buf_
  kit::CondVar work_cv_;
  kit::CondVar done_cv_;
  std::vector<GrepFileResult> results_ GUARDED_BY(mu_);
  std::vector<char> ready_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;
  size_t taken_ GUARDED_BY(mu_) = 0;
  size_t settled_from_ GUARDED_BY(mu_) = SIZE_MAX;
  bool stop_ GUARDED_BY(mu_) = false;
  kit::Executor threads_;
  ReadBuffer own_buf_;
};

}  // namespace

// The walk lists the files; they are opened and searched on several
// threads, and their lines are taken in walk order, so the output and its
// cut are those of searching one file after the other. As then, once the
// output is settled the files that follow are only opened (an unreadable
// one still fails the search), and the first failure in walk order ends it.
kit::Result<core::ToolResult> GrepTool::Run(const kit::Context& ctx, std::string_view args) {
  GrepArgs in;
  if (auto st = decodeArgs(args, in); !st) return kit::Fail(st.error());
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(in.pattern, opts);
  if (!re.ok()) return kit::Fail(kit::Wrap(kit::Error(re.error()), "invalid regexp"));
  std::unique_ptr<RE2> pre = LinePrefilter(in.pattern, opts);
  kit::Result<CallWorkspace> cw = OpenCallWorkspace(ctx);
  if (!cw) return kit::Fail(cw.error());
  std::optional<GlobPattern> filter;
  if (!in.glob.empty()) filter.emplace(in.glob);

  std::vector<GrepCandidate> files;
  kit::Status walked = cw->ws.WalkFiles(
      [&](const std::string& rel, const std::string& abs, const workspace::DirEntry& entry) -> kit::Status {
        if (auto err = ctx.Err()) return kit::Fail(*err);
        if (filter && !filter->Match(rel)) return {};
        if (entry.type != S_IFLNK && entry.type != S_IFREG) return {};
        files.push_back(GrepCandidate{rel, abs, entry.type});
        return {};
      });

  auto read_failed = [](const std::string& rel, const kit::Error& cause) {
    kit::Log("grep read {}: {}", rel, cause);
    return kit::Fail(kit::Wrap(cause, "grep read {}", rel));
  };
  CappedOutput out;
  {
    GrepPool pool(files, re, pre.get());
    for (size_t i = 0; i < files.size(); ++i) {
      if (auto err = ctx.Err()) return kit::Fail(*err);
      const bool settled = out.Full();
      GrepFileResult r = pool.Take(i);
      if (r.kind == GrepFileResult::Kind::kOpenFailed) return read_failed(files[i].rel, *r.error);
      if (settled) continue;
      if (r.kind == GrepFileResult::Kind::kReadFailed) return read_failed(files[i].rel, *r.error);
      if (r.entries == 0) continue;
      out.NewEntry();
      out.Append(r.text);
      if (out.Full()) pool.Settle(i + 1);
    }
  }
  if (!walked) return kit::Fail(walked.error());
  if (out.Entries() == 0) return TextResult("no matches");
  return TextResult(out.Take());
}

std::shared_ptr<GlobTool> NewGlob() { return std::make_shared<GlobTool>(); }
std::shared_ptr<GrepTool> NewGrep() { return std::make_shared<GrepTool>(); }

}  // namespace harness::tool::builtin
