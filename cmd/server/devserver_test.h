// Shared by the tests that run the server binary: a temp folder with a
// developer's copy of it (the shipped name would insist on the desktop
// shell), a free port, and the environment a started server needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "testing/httptest/client.h"
#include "testing/httptest/process.h"

namespace cmd::server {

// How long a test waits for a started server to listen: a sanitizer build
// on a busy machine can take many seconds.
inline constexpr std::chrono::seconds kServerStartWait{90};

struct DevServerFiles {
  std::string dir;  // empty when the folder could not be made
  std::string bin;  // empty when the copy failed
  uint16_t port = 0;
  // PATH, HOME, XDG_CONFIG_HOME (so the secret key stays in the folder too)
  // and DATA_DIR in the folder, PORT, the token, and this run's sanitizer
  // options.
  std::map<std::string, std::string> env;
};

inline DevServerFiles PrepareDevServer(const std::string& token) {
  DevServerFiles f;
  f.dir = testing::httptest::TempDir();
  if (f.dir.empty()) return f;
  std::string bin = f.dir + "/halvora-core-dev";
  if (testing::httptest::CopyExecutable(HALVORA_CORE_BIN, bin)) f.bin = bin;
  f.port = testing::httptest::FreePort();
  f.env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
           {"HOME", f.dir},
           {"XDG_CONFIG_HOME", f.dir + "/config"},
           {"PORT", std::to_string(f.port)},
           {"DATA_DIR", f.dir + "/data"},
           {"LOCAL_API_TOKEN", token}};
  if (const char* a = std::getenv("ASAN_OPTIONS")) f.env["ASAN_OPTIONS"] = a;
  return f;
}

}  // namespace cmd::server
