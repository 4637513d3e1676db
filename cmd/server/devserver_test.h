// Shared by the tests that run the server binary: a temp folder with a
// developer's copy of it (the shipped name would insist on the desktop
// shell), a free port, and the environment a started server needs.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "kit/json.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"
#include "testing/wait/wait.h"

namespace cmd::server {

using ::testing::wait::WaitUntil;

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

// One request with the token as Bearer and, when body is not null, as JSON;
// the status and the parsed answer (null when it is not JSON). raw, when
// set, gets the answer's body as it came.
inline std::pair<int, kit::JSON> CallDevServer(uint16_t port, const std::string& token, const std::string& method,
                                               const std::string& target, const kit::JSON& body = nullptr,
                                               std::string* raw = nullptr) {
  testing::httptest::RequestSpec spec{method, target, {{"Authorization", "Bearer " + token}}, ""};
  if (!body.is_null()) {
    spec.body = kit::Dump(body);
    spec.headers.emplace_back("Content-Type", "application/json");
  }
  auto r = testing::httptest::Do(port, spec);
  if (raw) *raw = r.body;
  auto parsed = kit::ParseJSON(r.body);
  return {r.status, parsed ? *parsed : kit::JSON()};
}

// The stored MCP server of that name, as GET /api/mcp shows it; null when
// there is none.
inline kit::JSON ListedMCPServer(uint16_t port, const std::string& token, const std::string& name) {
  auto [st, list] = CallDevServer(port, token, "GET", "/api/mcp");
  EXPECT_EQ(st, 200);
  for (const auto& s : list) {
    if (s["name"] == name) return s;
  }
  return nullptr;
}

// Starts the prepared copy in its folder and waits until it listens and
// answers GET /api/health with the token. Null when it does not; output
// then holds what the child printed.
inline std::unique_ptr<testing::httptest::Child> StartDevServer(const DevServerFiles& f,
                                                                const std::map<std::string, std::string>& env,
                                                                const std::string& token, std::string* output) {
  auto child = std::make_unique<testing::httptest::Child>(std::vector<std::string>{f.bin}, env, f.dir);
  if (child->WaitForOutput("Server running at", kServerStartWait) &&
      WaitUntil([&] { return CallDevServer(f.port, token, "GET", "/api/health").first == 200; })) {
    return child;
  }
  if (output) *output = child->Output();
  return nullptr;
}

// The body of POST /api/models for a model behind a fake endpoint.
inline kit::JSON FakeModelBody(const std::string& base_url) {
  return kit::JSON{{"name", "Fake"},
                   {"openai_api_key", "sk-test-key-123456"},
                   {"openai_model", "fake-1"},
                   {"openai_base_url", base_url},
                   {"chat_mode", "completions"},
                   {"extra_body", kit::JSON::object()},
                   {"max_steps", 10},
                   {"context_window", 32000}};
}

// A test that runs the server binary: SetUp prepares its folder in release
// mode and starts a fake model endpoint; TearDown ends both and removes the
// folder. A fixture that needs other checks on start or stop wraps Start and
// Stop with its own.
class DevServerTest : public ::testing::Test {
 protected:
  explicit DevServerTest(std::string token) : token_(std::move(token)) {}

  void SetUp() override {
    Prepare();
    if (HasFatalFailure()) return;
    StartFakeModel();
  }
  void TearDown() override {
    child_.reset();
    if (fake_) fake_->Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The folder, the copied binary, the port and the environment.
  void Prepare() {
    DevServerFiles files = PrepareDevServer(token_);
    dir_ = files.dir;
    ASSERT_FALSE(dir_.empty());
    bin_ = files.bin;
    ASSERT_FALSE(bin_.empty());
    port_ = files.port;
    env_ = files.env;
    env_["GIN_MODE"] = "release";
    data_ = dir_ + "/data";
  }
  void StartFakeModel() {
    auto model = testing::fakemodel::Server::Start();
    ASSERT_TRUE(model) << model.error().message();
    fake_ = std::move(*model);
  }

  // Launches the server and waits for the banner, then for a 200 from
  // GET /api/health.
  void Start(const std::string& banner = "Server running at") {
    child_ = std::make_unique<testing::httptest::Child>(std::vector<std::string>{bin_}, env_, dir_);
    ASSERT_TRUE(child_->WaitForOutput(banner, kServerStartWait)) << child_->Output();
    ASSERT_TRUE(WaitUntil([&] { return Call("GET", "/api/health").first == 200; }))
        << "server did not answer: " << child_->Output();
  }
  // SIGTERM and the exit status; none when the server did not end in time.
  std::optional<int> Terminate(std::chrono::seconds wait = std::chrono::seconds(20)) {
    child_->Signal(SIGTERM);
    return child_->Wait(wait);
  }
  // SIGTERM, and the server ends within 20 seconds.
  void Stop() {
    ASSERT_TRUE(Terminate().has_value()) << child_->Output();
    child_.reset();
  }

  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target,
                                 const kit::JSON& body = nullptr) {
    return CallDevServer(port_, token_, method, target, body);
  }
  // Adds the model to the server; its id.
  std::string PostModel(const kit::JSON& body) {
    auto [st, model] = Call("POST", "/api/models", body);
    EXPECT_EQ(st, 200) << model.dump();
    return model.value("id", "");
  }
  // A model behind the fake endpoint; its id.
  std::string NewModel() { return PostModel(FakeModelBody(fake_->base_url())); }
  // Waits until the stored instance has ended its run ("completed" or
  // "failed"), for at most the deadline.
  ::testing::AssertionResult WaitRunEnded(const std::string& id,
                                          std::chrono::seconds deadline = std::chrono::seconds(60)) {
    kit::JSON last;
    bool ended = WaitUntil(
        [&] {
          auto [st, snap] = Call("GET", "/api/instances/" + id);
          last = snap;
          std::string status = snap.contains("instance") ? snap["instance"].value("status", "") : "";
          return st == 200 && (status == "completed" || status == "failed");
        },
        deadline);
    if (ended) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << last.dump() << "\n" << child_->Output();
  }

  std::string token_;
  std::string dir_, bin_, data_;
  uint16_t port_ = 0;
  std::map<std::string, std::string> env_;
  std::unique_ptr<testing::httptest::Child> child_;
  std::unique_ptr<testing::fakemodel::Server> fake_;
};

}  // namespace cmd::server
