#include "kit/log.h"

#include <unistd.h>

#include <ctime>
#include <memory>
#include <vector>

#include "kit/loglimit.h"
#include "kit/mutex.h"
#include "kit/secretregistry.h"

namespace kit {
namespace {

LineLimit NewLimit(LineLimit::Clock clock);

// The lock orders whole lines on stderr and in the file, and guards the
// sink, the file and the limit.
struct LogState {
  Mutex mu;
  std::function<void(std::string_view)> sink GUARDED_BY(mu);
  std::shared_ptr<LogFile> file GUARDED_BY(mu);
  LineLimit limit GUARDED_BY(mu) = NewLimit(nullptr);
};

LogState& SharedLog() {
  static auto* state = new LogState();  // lives until exit
  return *state;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A line of text from outside (a file name, a peer's error body) may hold
// control characters: they are written escaped, so that a NUL, a carriage
// return or a newline cannot cut or forge a line. Tabs stay.
std::string Escaped(std::string_view message) {
  // A final newline ends the line; it is not part of the text.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string out;
  out.reserve(message.size());
  for (unsigned char c : message) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          out += fmt::format("\\x{:02x}", c);
      }
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

LineLimit NewLimit(LineLimit::Clock clock) {
  // A summary names its source by a cut of its text: a secret in it is
  // masked before the cut.
  return LineLimit(std::move(clock), {.clean = [](std::string_view text) { return Secrets().Mask(Escaped(text)); }});
}

std::string Prefixed(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  line.append(message);
  line.push_back('\n');
  return line;
}

// One line, escaped and masked, to every output.
void WriteLocked(LogState& st, std::string_view message) REQUIRES(st.mu) {
  std::string line = Prefixed(message);
  WriteAll(STDERR_FILENO, line);
  if (st.sink) st.sink(message);
  if (!st.file) return;
  std::string failed = st.file->Write(line);
  if (failed.empty()) return;
  std::string said = Secrets().Mask(Escaped(failed));
  WriteAll(STDERR_FILENO, Prefixed(said));
  if (st.sink) st.sink(said);
}

void Write(std::string_view raw) {
  // The boundaries mask what peers send; this catches a secret that a line
  // of our own would carry.
  std::string escaped = Secrets().Mask(Escaped(raw));
  LogState& st = SharedLog();
  MutexLock lk(st.mu);
  WriteLocked(st, escaped);
}

}  // namespace

namespace logdetail {

bool Admit(std::string_view key, std::string_view format) {
  std::vector<std::string> due;
  bool pass = false;
  {
    LogState& st = SharedLog();
    MutexLock lk(st.mu);
    pass = st.limit.Admit(key, format, due);
  }
  // The summaries that fell due go first, whether or not the line passes.
  for (const std::string& summary : due) Write(summary);
  return pass;
}

void WriteAdmitted(std::string_view message) { Write(message); }

}  // namespace logdetail

void LogLine(std::string_view message) {
  if (logdetail::Admit({}, message)) logdetail::WriteAdmitted(message);
}

void FatalLine(std::string_view message) {
  Write(message);
  ::_exit(1);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  LogState& st = SharedLog();
  MutexLock lk(st.mu);
  st.sink = std::move(sink);
  st.limit.Reset();
}

void SetLogClock(std::function<std::chrono::steady_clock::time_point()> clock) {
  LogState& st = SharedLog();
  MutexLock lk(st.mu);
  st.limit = NewLimit(std::move(clock));
}

void ResetLogLimit() {
  LogState& st = SharedLog();
  MutexLock lk(st.mu);
  st.limit.Reset();
}

void SetLogFile(std::shared_ptr<LogFile> file) {
  LogState& st = SharedLog();
  MutexLock lk(st.mu);
  st.file = std::move(file);
}

}  // namespace kit
