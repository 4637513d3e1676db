/*
 * Tests the settings service over a real engine whose database lives in a temporary directory, so
 * the seeded values and the repository's own errors take part. The service is driven through its
 * public methods, while the fixture reaches around it: Put and Stored use the dictionary
 * repository to plant and inspect raw text, and raw_ runs SQL on the same database. Each test gets
 * a fresh fixture and therefore starts from the seeded values.
 */
#include "harness/general/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/persist/engine.h"
#include "harness/persist/errors.h"
#include "harness/persist/settings.h"
#include "kit/json.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/tempdir.h"

namespace harness::general {
namespace {

class GeneralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn_ = tmp_.Path("data/agent.db");
    // The raw connection is pointed at the same database path that the engine opens next, so its
    // SQL acts on the rows the service reads.
    raw_.SetDSN(dsn_);
    auto e = persist::Open("", dsn_);
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    dict_ = engine_->Dict();
    auto s = New(dict_);
    ASSERT_TRUE(s) << s.error().message();
    svc_ = *s;
  }
  // Drops the service and the raw connection before closing the engine. GoogleTest runs this even
  // when SetUp failed, so engine_ may still be null here.
  void TearDown() override {
    svc_.reset();
    raw_.Close();
    if (engine_) (void)engine_->Close();
  }

  // Writes through the repository and so skips the service's checks, which is how malformed text
  // gets in. A failed ASSERT inside this helper returns from the helper only, not from the calling
  // test.
  void Put(std::string_view key, std::string value) {
    auto st = dict_->Set(ctx_, persist::DictEntry{std::string(key), std::move(value), kit::Now().UTC()});
    ASSERT_TRUE(st) << st.error().message();
  }
  // A failed read comes back as its message in angle brackets, so a comparison against an expected
  // value fails with the cause visible.
  std::string Stored(std::string_view key) {
    auto e = dict_->Get(ctx_, key);
    return e ? e->value : "<" + e.error().message() + ">";
  }

  ::testing::fixtures::TempDir tmp_{"general"};
  std::string dsn_;
  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<persist::DictRepository> dict_;
  std::shared_ptr<Service> svc_;
  ::testing::fixtures::RawDB raw_;  // plants stored values behind the service
  kit::Context ctx_ = kit::Context::Background();
};

TEST(New, RefusesMissingRepository) {
  auto s = New(nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "dict repository is required");
}

// Nothing is saved first, so 50 and 10 come from the store's own seeding and not from the zero
// defaults of Settings. The dumped text also pins the key order of ToJSON.
TEST_F(GeneralTest, FreshStoreGivesTheSeededValues) {
  auto s = svc_->Get(ctx_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (Settings{true, 50, false, 10}));
  EXPECT_EQ(kit::Dump(ToJSON(*s)),
            R"({"experience_enabled":true,"experience_read_limit":50,"agent_open_enabled":false,)"
            R"("subagent_max_count":10})");
  auto enabled = svc_->ExperienceEnabled(ctx_);
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(*enabled);
  auto limit = svc_->ExperienceReadLimit(ctx_);
  ASSERT_TRUE(limit);
  EXPECT_EQ(*limit, 50);
  auto count = svc_->SubagentMaxCount(ctx_);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 10);
}

TEST_F(GeneralTest, SaveRefusesOutOfRangeValuesBeforeWriting) {
  struct Case {
    int64_t read_limit;
    int64_t max_count;
    std::string want;
  };
  // The last case breaks both ranges and expects the read limit message, because Save checks that
  // argument first.
  std::vector<Case> cases = {
      {0, 10, "experience_read_limit must be >= 1"},
      {101, 10, "experience_read_limit must be <= 100"},
      {-5, 10, "experience_read_limit must be >= 1"},
      {50, 21, "subagent_max_count must be <= 20"},
      {50, 0, "subagent_max_count must be >= 1"},
      {0, 0, "experience_read_limit must be >= 1"},
  };
  for (const auto& c : cases) {
    // The two switches are passed as the opposite of their seeded values, so even a write of the
    // first key alone would be caught by the checks on stored text below.
    auto r = svc_->Save(ctx_, false, c.read_limit, true, c.max_count);
    ASSERT_FALSE(r) << c.read_limit << "/" << c.max_count;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(Stored(kKeyExperienceEnabled), "true");
    EXPECT_EQ(Stored(kKeyExperienceReadLimit), "50");
    EXPECT_EQ(Stored(kKeyAgentOpenEnabled), "false");
    EXPECT_EQ(Stored(kKeySubagentMaxCount), "10");
  }
}

TEST_F(GeneralTest, SaveStoresTheBoundsAndReadsThemBack) {
  // The two rounds pair opposite ends of the ranges, 1 with 20 and then 100 with 1, and flip both
  // switches. The stored text checked after the loop is that of the second round.
  for (const Settings& in : {Settings{false, 1, true, 20}, Settings{true, 100, false, 1}}) {
    auto out = svc_->Save(ctx_, in.ExperienceEnabled, in.ExperienceReadLimit, in.AgentOpenEnabled,
                          in.SubagentMaxCount);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, in);
    auto got = svc_->Get(ctx_);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, in);
  }
  EXPECT_EQ(Stored(kKeyExperienceEnabled), "true");
  EXPECT_EQ(Stored(kKeyExperienceReadLimit), "100");
  EXPECT_EQ(Stored(kKeyAgentOpenEnabled), "false");
  EXPECT_EQ(Stored(kKeySubagentMaxCount), "1");
}

TEST_F(GeneralTest, SaveOverwritesAMalformedValue) {
  Put(kKeyExperienceReadLimit, "lots");
  ASSERT_FALSE(svc_->Get(ctx_));
  // No version is given, so Save does not read the old group first and the unreadable "lots"
  // cannot get in its way.
  auto out = svc_->Save(ctx_, true, 7, false, 3);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->ExperienceReadLimit, 7);
  EXPECT_EQ(Stored(kKeyExperienceReadLimit), "7");
}

TEST_F(GeneralTest, StoredValuesAreReadStrictly) {
  struct Case {
    std::string_view key;
    std::string value;
    std::string want;  // "" for success
  };
  // The cases fix how lenient reading is: surrounding blanks and a leading plus sign pass, while
  // other letter case, a decimal point and an empty value do not. The twenty-digit number exceeds
  // the int64_t maximum of 9223372036854775807, so it fails in parsing, before the range check.
  std::vector<Case> cases = {
      {kKeyExperienceEnabled, " true\n", ""},
      {kKeyExperienceEnabled, "TRUE", R"(dict experience.enabled has invalid value "TRUE")"},
      {kKeyExperienceEnabled, " yes ", R"(dict experience.enabled has invalid value " yes ")"},
      {kKeyExperienceEnabled, "", R"(dict experience.enabled has invalid value "")"},
      {kKeyAgentOpenEnabled, "False", R"(dict agent.open_enabled has invalid value "False")"},
      {kKeyExperienceReadLimit, " 7 ", ""},
      {kKeyExperienceReadLimit, "+8", ""},
      {kKeyExperienceReadLimit, "abc",
       R"(dict experience.read_limit must be an integer: parsing "abc": invalid syntax)"},
      {kKeyExperienceReadLimit, "5.0",
       R"(dict experience.read_limit must be an integer: parsing "5.0": invalid syntax)"},
      {kKeyExperienceReadLimit, "99999999999999999999",
       R"(dict experience.read_limit must be an integer: parsing "99999999999999999999": value out of range)"},
      {kKeyExperienceReadLimit, "0", "experience_read_limit must be >= 1"},
      {kKeyExperienceReadLimit, "101", "experience_read_limit must be <= 100"},
      {kKeySubagentMaxCount, "-1", "subagent_max_count must be >= 1"},
      {kKeySubagentMaxCount, "21", "subagent_max_count must be <= 20"},
      {kKeySubagentMaxCount, "", R"(dict subagent.max_count must be an integer: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    // Restores four good values before each case, so the planted one is the only thing that can
    // make Get fail.
    ASSERT_TRUE(svc_->Save(ctx_, true, 50, false, 10));
    Put(c.key, c.value);
    auto r = svc_->Get(ctx_);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.key << "=" << c.value << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.key << "=" << c.value;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // The single-key getters must apply the same checks as Get, so each is tried with a bad value
  // under its own key.
  Put(kKeyExperienceReadLimit, "0");
  auto limit = svc_->ExperienceReadLimit(ctx_);
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().message(), "experience_read_limit must be >= 1");
  Put(kKeySubagentMaxCount, "30");
  auto count = svc_->SubagentMaxCount(ctx_);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "subagent_max_count must be <= 20");
  Put(kKeyExperienceEnabled, "no");
  ASSERT_FALSE(svc_->ExperienceEnabled(ctx_));
}

TEST_F(GeneralTest, GetReportsTheFirstBadKeyInOrder) {
  // The bad values are planted in the reverse of the reading order. Get reads agent.open_enabled
  // third and subagent.max_count fourth, so the former must be the one reported.
  Put(kKeySubagentMaxCount, "x");
  Put(kKeyAgentOpenEnabled, "x");
  auto r = svc_->Get(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(dict agent.open_enabled has invalid value "x")");
}

TEST_F(GeneralTest, DeletedKeyFailsWithTheSentinel) {
  raw_.Exec("DELETE FROM app_dict WHERE key = ?", {std::string(kKeySubagentMaxCount)});
  auto r = svc_->Get(ctx_);
  ASSERT_FALSE(r);
  // Comparing with the sentinel works because intValue passes the repository's error on without
  // wrapping it.
  EXPECT_EQ(r.error(), persist::ErrDictKeyNotFound);
  auto count = svc_->SubagentMaxCount(ctx_);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "dict key not found");
}

}  // namespace
}  // namespace harness::general
