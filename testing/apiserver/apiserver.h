// A real agent server inside the test process: every service composed over
// a fresh data folder, the real router and HTTP server on 127.0.0.1, and a
// client that sends the access token. For route tests; one per test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/server/compose.h"
#include "cmd/server/lifecycle.h"
#include "cmd/server/routes.h"
#include "kit/json.h"
#include "testing/httptest/client.h"

namespace internal::httpx {
class Engine;
class Server;
}  // namespace internal::httpx

namespace testing::apiserver {

inline const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The API key of models made by AddModel.
inline const std::string kModelKey = "sk-test-key-0001";

struct Options {
  std::string gin_mode = "debug";
  std::string token = kToken;
  int64_t max_steps = 40;
  // The account service (NODE_API_BASE) and its signing secret.
  std::string node_api_base;
  std::string api_sign_secret;
};

class Server {
 public:
  // Fails the calling test (and gives nullptr) when the server cannot start.
  static std::unique_ptr<Server> Start(Options options = {});
  // Cancels running instances, stops the server and removes the folder.
  ~Server();

  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }            // the temp folder
  const std::string& data_dir() const { return data_dir_; }  // dir()/data
  // An empty folder for the file library, dir()/library; the server does
  // not use it until a test makes it the workspace folder.
  const std::string& archive_dir() const { return archive_dir_; }
  cmd::server::Services& services() { return services_; }

  // Stores a custom model "Fake" (endpoint model "fake-model") on that base
  // URL and gives its id; fails the calling test when the store refuses it.
  std::string AddModel(const std::string& base_url, int64_t max_steps = 10,
                       const std::string& chat_mode = "completions");

  // A request with the token as a Bearer credential; body is sent as JSON.
  httptest::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                        std::vector<std::pair<std::string, std::string>> headers = {});
  // The same, with the answer parsed (null when it is not JSON).
  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target, const kit::JSON& body);
  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target);

 private:
  Server() = default;
  std::string dir_, data_dir_, archive_dir_;
  uint16_t port_ = 0;
  cmd::server::Closers closers_;
  cmd::server::Services services_;
  std::unique_ptr<::internal::httpx::Engine> engine_;
  std::shared_ptr<::internal::httpx::Server> http_;
  cmd::server::PreviewOrigin preview_origin_;
  std::string token_;
};

}  // namespace testing::apiserver
