// Shared pieces of the workspace route tests: a real composed server with
// its library folder, multipart bodies, files on disk, and the deadline of
// what a test waits for.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/json.h"
#include "kit/path.h"
#include "testing/apiserver/apiserver.h"
#include "testing/httptest/client.h"

namespace app::handler::testutil {

inline constexpr std::chrono::seconds kWait{20};

struct FormFile {
  std::string field, filename, content;
};
struct FormValue {
  std::string field, value;
};

inline constexpr char kBoundary[] = "halvora-test-boundary-7f3a";

inline std::string MultipartBody(const std::vector<FormFile>& files, const std::vector<FormValue>& values = {}) {
  std::string b;
  for (const auto& v : values) {
    b += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + v.field + "\"\r\n\r\n" +
         v.value + "\r\n";
  }
  for (const auto& f : files) {
    b += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + f.field +
         "\"; filename=\"" + f.filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.content + "\r\n";
  }
  b += std::string("--") + kBoundary + "--\r\n";
  return b;
}

// POSTs a multipart form with the token.
inline testing::httptest::Response PostForm(testing::apiserver::Server& s, const std::string& target,
                                            const std::vector<FormFile>& files,
                                            const std::vector<FormValue>& values = {}) {
  return testing::httptest::Do(
      s.port(), testing::httptest::RequestSpec{
                    "POST",
                    target,
                    {{"Authorization", "Bearer " + testing::apiserver::kToken},
                     {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                    MultipartBody(files, values)});
}

inline kit::JSON Parse(const std::string& text) {
  auto v = kit::ParseJSON(text);
  return v ? *v : kit::JSON();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(kit::DirName(path));
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the server's library folder the workspace folder (its first scan
// included) and fails the test when the route refuses.
inline void UseLibrary(testing::apiserver::Server& s) {
  auto [status, body] = s.Call("PUT", "/api/archives/workspace", kit::JSON{{"root_path", s.library_dir()}});
  ASSERT_EQ(status, 200) << body.dump();
}

}  // namespace app::handler::testutil
