// Shared fixture of the agent store tests: a fresh agent.db in a temp folder
// of its own, a second raw connection to inspect or plant stored values, and
// times from Unix seconds.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "harness/persist/engine.h"
#include "internal/sqlite/conn.h"
#include "kit/timefmt.h"

namespace harness::persist::testing {

namespace fs = std::filesystem;

inline fs::path UniqueDir(std::string_view tag) {
  static std::atomic<int> n{0};
  fs::path dir = fs::temp_directory_path() /
                 fmt::format("persist_{}_{}_{}_{}", tag, ::getpid(), n++,
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Unix seconds and nanoseconds as a UTC time.
inline kit::Time At(int64_t unix_sec, int64_t nsec = 0) {
  return kit::Time::FromInstant(
      kit::Time::Nanos(std::chrono::seconds(unix_sec) + std::chrono::nanoseconds(nsec)), 0);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = UniqueDir("store");
    dsn_ = (dir_ / "data" / "agent.db").string();
    auto e = Open("", dsn_);
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
  }
  void TearDown() override {
    if (engine_) (void)engine_->Close();
    if (raw_) (void)raw_->Close();
    fs::remove_all(dir_);
  }

  // A second connection to the same file.
  internal::sqlite::Conn& Raw() {
    if (!raw_) {
      auto c = internal::sqlite::Conn::Open(dsn_);
      EXPECT_TRUE(c) << c.error().message();
      raw_ = *c;
    }
    return *raw_;
  }
  void RawExec(std::string_view sql, const internal::sqlite::Args& args = {}) {
    auto r = Raw().Exec(ctx_, sql, args);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string RawText(std::string_view sql, const internal::sqlite::Args& args = {}) {
    std::string out = "<no row>";
    auto st = Raw().QueryRow(ctx_, sql, args, [&](const internal::sqlite::Row& r) -> kit::Status {
      out = r.IsNull(0) ? "<null>" : r.Text(0);
      return {};
    });
    (void)st;
    return out;
  }

  fs::path dir_;
  std::string dsn_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<internal::sqlite::Conn> raw_;
  kit::Context ctx_ = kit::Context::Background();
};

}  // namespace harness::persist::testing
