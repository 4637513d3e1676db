// A server test against the fake account service: the fake starts before
// each test and the server under test gets its address and signing secret.
// As thread-safe as DevServerTest: one test thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "cmd/server/devserver_test.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/media.h"

namespace cmd::server {

class FakeAccountServerTest : public DevServerTest {
 protected:
  explicit FakeAccountServerTest(std::string token) : DevServerTest(std::move(token)) {}

  void SetUp() override {
    DevServerTest::SetUp();
    if (HasFatalFailure()) return;
    auto s = ::testing::fakeaccount::Server::Start(account_options_);
    ASSERT_TRUE(s) << s.error().message();
    account_ = std::move(*s);
    env_["NODE_API_BASE"] = account_->base_url();
    env_["API_SIGN_SECRET"] = account_->secret();
  }
  void TearDown() override {
    DevServerTest::TearDown();
    if (account_) account_->Stop();
  }

  // What the fake starts with; a test's constructor may change it.
  ::testing::fakeaccount::Options account_options_;
  std::unique_ptr<::testing::fakeaccount::Server> account_;
};

// The same with the fake media server (the CDN) started before each test.
class FakeAccountMediaServerTest : public FakeAccountServerTest {
 protected:
  explicit FakeAccountMediaServerTest(std::string token) : FakeAccountServerTest(std::move(token)) {}

  void SetUp() override {
    FakeAccountServerTest::SetUp();
    if (HasFatalFailure()) return;
    auto m = ::testing::fakeaccount::MediaServer::Start();
    ASSERT_TRUE(m) << m.error().message();
    cdn_ = std::move(*m);
  }
  void TearDown() override {
    FakeAccountServerTest::TearDown();
    if (cdn_) cdn_->Stop();
  }

  std::unique_ptr<::testing::fakeaccount::MediaServer> cdn_;
};

}  // namespace cmd::server
