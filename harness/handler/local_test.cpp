// The open-url route against a real composed server, with a stand-in
// xdg-open first on PATH that records the address it was given.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "testing/apiserver/apiserver.h"
#include "testing/httptest/process.h"
#include "testing/wait/wait.h"

namespace harness::handler {
namespace {

class OpenURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::httptest::TempDir();
    std::ofstream(dir_ + "/xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << dir_ << "/url.tmp'\nmv '" << dir_
                                      << "/url.tmp' '" << dir_ << "/url'\n";
    ::chmod((dir_ + "/xdg-open").c_str(), 0755);
    const char* path = ::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
    server_ = testing::apiserver::Server::Start();
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    server_.reset();
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // The address the opener got for url, waiting for it a bounded time.
  std::optional<std::string> Opened(const std::string& url) {
    std::filesystem::remove(dir_ + "/url");
    auto [status, body] = server_->Call("POST", "/api/local/open-url", kit::JSON{{"url", url}});
    EXPECT_EQ(status, 200) << body.dump();
    if (!::testing::wait::WaitUntil([&] { return std::filesystem::exists(dir_ + "/url"); })) return std::nullopt;
    std::ifstream in(dir_ + "/url");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_, old_path_;
  std::unique_ptr<testing::apiserver::Server> server_;
};

TEST_F(OpenURLTest, OpensTheServersOwnPagesWithTheTokenLink) {
  const std::string own = "http://127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(Opened(own + "/notebook/a?x=1"), own + "/notebook/a?x=1&token=" + testing::apiserver::kToken);
  // Anything else goes as given, the token nowhere in it.
  EXPECT_EQ(Opened("https://example.com/page"), "https://example.com/page");
  EXPECT_EQ(Opened(own + "/api/health"), own + "/api/health");
}

}  // namespace
}  // namespace harness::handler
