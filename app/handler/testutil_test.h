// Shared pieces of the workspace route tests: a real server of the
// workspace routes over a fresh data folder with its library folder,
// multipart bodies, files on disk, and the deadline of what a test waits for.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/handler/handler.h"
#include "kit/json.h"
#include "kit/path.h"
#include "testing/httptest/client.h"

namespace app::store {
class Store;
}
namespace app::fts {
class Service;
class Store;
}
namespace internal::httpx {
class Engine;
class Server;
}  // namespace internal::httpx

namespace app::handler::testutil {

inline constexpr std::chrono::seconds kWait{20};

inline const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// No instance manager: no onboarding runs, and none starts.
class NoOnboarding : public OnboardingSessions {
 public:
  std::pair<kit::OrderedJSON, bool> ActiveOnboarding() override { return {kit::OrderedJSON(), false}; }
  kit::Result<kit::OrderedJSON> StartOnboarding(std::string_view, std::string_view, std::string_view,
                                                std::string_view) override {
    return kit::Fail("no instance manager in the workspace route tests");
  }
};

// The workspace services the routes answer from, each over the server's own
// app.db and content indexes, as the agent server builds them. Outside the
// workspace, the routes meet stand-ins: a datasource gateway that holds no
// MCP server, onboarding without an instance manager, a text AI without a
// model, and pickers without a desktop dialog; the route tests stop before
// any of them is asked.
struct Services {
  std::shared_ptr<store::Store> app_store;
  std::shared_ptr<fts::Service> content_index;
  std::shared_ptr<fts::Service> knowledge_index;
  std::shared_ptr<datasource::Service> datasources;
  std::shared_ptr<archive::Service> archive;
  std::shared_ptr<knowledge::Service> knowledge;
  std::shared_ptr<profile::Service> profile;
  std::shared_ptr<note::Service> notes;
  std::shared_ptr<plan::Service> plans;
  std::shared_ptr<kanban::Service> kanban;
  std::shared_ptr<discover::Service> discover;
  std::shared_ptr<briefing::Service> briefings;
  std::shared_ptr<graph::Service> graph;
  std::shared_ptr<note::TextAI> text_ai;
  std::shared_ptr<localpath::Service> local_paths;
  std::shared_ptr<Handler> app_handler;
  // The account service (NODE_API_BASE and its signing secret) and the
  // Douyin pieces over it; a test starts the downloader itself.
  std::shared_ptr<internal::shopauth::Service> shop;
  douyin::Services douyin;
};

struct Options {
  // The account service's base URL and its signing secret.
  std::string node_api_base;
  std::string api_sign_secret;
};

// The workspace routes on 127.0.0.1 behind the router and its token, with a
// client that sends the token. One per test.
class Server {
 public:
  // Fails the calling test (and gives nullptr) when the server cannot start.
  static std::unique_ptr<Server> Start(Options options = {});
  // Stops the server, closes the stores and removes the folder.
  ~Server();

  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }            // the temp folder
  const std::string& data_dir() const { return data_dir_; }  // dir()/data
  // An empty folder for the file library, dir()/library; the server does
  // not use it until a test makes it the workspace folder.
  const std::string& archive_dir() const { return archive_dir_; }
  Services& services() { return services_; }

  // A request with the token as a Bearer credential; body is sent as JSON.
  testing::httptest::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                                 std::vector<std::pair<std::string, std::string>> headers = {});
  // The same, with the answer parsed (null when it is not JSON).
  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target, const kit::JSON& body);
  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target);

 private:
  Server() = default;
  std::string dir_, data_dir_, archive_dir_;
  uint16_t port_ = 0;
  std::shared_ptr<fts::Store> content_store_, knowledge_store_;
  Services services_;
  std::unique_ptr<internal::httpx::Engine> engine_;
  std::unique_ptr<internal::httpx::Server> http_;
};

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
inline testing::httptest::Response PostForm(Server& s, const std::string& target, const std::vector<FormFile>& files,
                                            const std::vector<FormValue>& values = {}) {
  return testing::httptest::Do(
      s.port(), testing::httptest::RequestSpec{
                    "POST",
                    target,
                    {{"Authorization", "Bearer " + kToken},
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
inline void UseArchive(Server& s) {
  auto [status, body] = s.Call("PUT", "/api/archives/workspace", kit::JSON{{"root_path", s.archive_dir()}});
  ASSERT_EQ(status, 200) << body.dump();
}

}  // namespace app::handler::testutil
