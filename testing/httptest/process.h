// Child processes for end-to-end tests: start a program with its own
// environment and working directory, collect its standard error, signal it
// and wait for its exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing::httptest {

class Child {
 public:
  // env replaces the whole environment. stderr (and stdout) go to a file.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const std::string& cwd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status, or -signal; nullopt when it is still running after the wait.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything written to stderr so far.
  std::string Output() const;
  // Its size in bytes, without reading it.
  uint64_t OutputSize() const;
  // Waits until the output contains text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  std::optional<int> status_;
};

// A port that was free a moment ago, below the range of outgoing
// connections.
uint16_t FreePort();
// A new empty folder under the system's temp folder.
std::string TempDir();
// Copies a file, keeping it executable.
bool CopyExecutable(const std::string& from, const std::string& to);

}  // namespace testing::httptest
