// Shared by the tests of app/store: a Store opened on a fresh app.db in a
// temp folder, with a raw second connection to look behind it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/store.h"
#include "kit/context.h"
#include "kit/json.h"
#include "kit/timefmt.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/tempdir.h"

namespace app::store {

class AppStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn_ = dir_.Path("data/app.db");
    auto s = Open("sqlite", dsn_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    raw_.SetDSN(dsn_);
  }
  void TearDown() override {
    raw_.Close();
    if (store_) (void)store_->Close();
  }

  // A fixed instant plus n seconds, in UTC.
  static kit::Time At(int n) {
    auto t = kit::ParseRFC3339("2024-03-01T10:00:00Z");
    return t->Add(std::chrono::seconds(n));
  }

  testing::fixtures::TempDir dir_{"appstore"};
  std::string dsn_;
  std::shared_ptr<Store> store_;
  testing::fixtures::RawDB raw_;
  kit::Context ctx_ = kit::Context::Background();
};

// A JSON text parsed (null, with a test failure, when it does not parse).
inline kit::JSON J(std::string_view text) {
  auto j = kit::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : kit::JSON();
}

// The keys of a JSON object text in their written order.
inline std::vector<std::string> Keys(std::string_view text) {
  std::vector<std::string> keys;
  auto j = kit::ParseOrderedJSON(text);
  EXPECT_TRUE(j && j->is_object()) << text;
  if (j && j->is_object()) {
    for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  }
  return keys;
}

}  // namespace app::store
