// Shared fixture of the agent store tests: a fresh agent.db in a temp folder
// of its own, a second raw connection to inspect or plant stored values, and
// times from Unix seconds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness/persist/engine.h"
#include "kit/timefmt.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/tempdir.h"

namespace harness::persist::testing {

namespace fs = std::filesystem;

// Unix seconds and nanoseconds as a UTC time.
inline kit::Time At(int64_t unix_sec, int64_t nsec = 0) {
  return kit::Time::FromInstant(
      kit::Time::Nanos(std::chrono::seconds(unix_sec) + std::chrono::nanoseconds(nsec)), 0);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn_ = (dir_ / "data" / "agent.db").string();
    raw_.SetDSN(dsn_);
    auto e = Open("", dsn_);
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
  }
  void TearDown() override {
    if (engine_) (void)engine_->Close();
    raw_.Close();
  }

  ::testing::fixtures::TempDir tmp_{"persist"};
  fs::path dir_ = tmp_.path();
  std::string dsn_;
  std::shared_ptr<Engine> engine_;
  ::testing::fixtures::RawDB raw_;  // a second connection to the same file
  kit::Context ctx_ = kit::Context::Background();
};

}  // namespace harness::persist::testing
