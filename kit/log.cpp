#include "kit/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace kit {
namespace {

std::mutex& LogMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::function<void(std::string_view)>& Sink() {
  static auto* sink = new std::function<void(std::string_view)>();
  return *sink;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void Write(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lk(LogMutex());
  WriteAll(STDERR_FILENO, line);
  if (Sink()) Sink()(message);
}

}  // namespace

void LogLine(std::string_view message) { Write(message); }

void FatalLine(std::string_view message) {
  Write(message);
  ::_exit(1);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace kit
