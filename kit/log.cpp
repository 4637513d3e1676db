#include "kit/log.h"

#include <unistd.h>

#include <ctime>

#include "kit/mutex.h"
#include "kit/secretregistry.h"

namespace kit {
namespace {

// The lock orders whole lines on stderr and guards the sink.
struct LogState {
  Mutex mu;
  std::function<void(std::string_view)> sink GUARDED_BY(mu);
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

void Write(std::string_view raw) {
  // The boundaries mask what peers send; this catches a secret that a line
  // of our own would carry.
  std::string escaped = Secrets().Mask(Escaped(raw));
  std::string_view message = escaped;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  line.append(message);
  line.push_back('\n');
  LogState& st = SharedLog();
  MutexLock lk(st.mu);
  WriteAll(STDERR_FILENO, line);
  if (st.sink) st.sink(message);
}

}  // namespace

void LogLine(std::string_view message) { Write(message); }

void FatalLine(std::string_view message) {
  Write(message);
  ::_exit(1);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  LogState& st = SharedLog();
  MutexLock lk(st.mu);
  st.sink = std::move(sink);
}

}  // namespace kit
