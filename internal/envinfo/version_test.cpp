/*
 * Checks the version reader against the embedded record and against a table of replacement
 * records. The first test pins the shipped bytes and the values read from them. The second
 * installs each record through the override, calls all three readers, and finally puts the
 * embedded record back.
 */
#include "internal/envinfo/version.h"

#include <vector>

#include <gtest/gtest.h>

#include "kit/embed.h"
#include "kit/text.h"

namespace internal::envinfo {
namespace embedded {
const std::vector<kit::EmbeddedFile>& EmbeddedFiles();
}  // namespace embedded

namespace {

// Needs no override in force, since it reads through the public getters.
TEST(Version, ShippedRecord) {
  auto name = AppVersion();
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "0.2.3");
  auto code = AppVersionCode();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 14);
  // Four lines, CR LF, four-space indent, byte for byte.
  ASSERT_EQ(embedded::EmbeddedFiles().size(), 1u);
  EXPECT_EQ(embedded::EmbeddedFiles()[0].path, "version.json");
  EXPECT_EQ(embedded::EmbeddedFiles()[0].data,
            "{\r\n    \"versionName\": \"0.2.3\",\r\n    \"versionCode\": 14\r\n}\r\n");
}

TEST(Version, DamagedRecords) {
  struct Case {
    const char* record;
    const char* err;  // nullptr: accepted
    // Set where the tail of the message comes from the JSON parser or a type name, so only the
    // leading text is compared.
    bool prefix = false;
  } cases[] = {
      {R"({"versionName":"1.0.0","versionCode":0})", nullptr},
      {R"({"versionName":"1.0.0","versionCode":-1})", "app version code must be >= 0, got -1"},
      {R"({"versionName":"","versionCode":3})", "version.json versionName is required"},
      {R"({"versionCode":3})", "version.json versionName is required"},
      {R"({"versionName":null,"versionCode":3})", "version.json versionName is required"},
      {"null", "version.json versionName is required"},
      {"", "parse version.json: ", true},
      {"{\"versionName\":", "parse version.json: ", true},
      {R"([1])", "parse version.json: ", true},
      {R"({"versionName":7})", "parse version.json: ", true},
      {R"({"versionName":"1","versionCode":"14"})", "parse version.json: ", true},
      {R"({"versionName":"1","versionCode":1.5})", "parse version.json: ", true},
      {R"({"versionName":"1","versionCode":18446744073709551615})", "parse version.json: ", true},
  };
  for (const Case& c : cases) {
    // The record stays in force for all three reads below, which must agree on success or failure.
    OverrideVersionRecordForTesting(c.record);
    auto v = loadVersion();
    auto code = AppVersionCode();
    auto name = AppVersion();
    if (c.err == nullptr) {
      // Zero is the lowest code accepted; the next row shows -1 refused.
      EXPECT_TRUE(v && code && name) << c.record;
      continue;
    }
    ASSERT_FALSE(v) << c.record;
    ASSERT_FALSE(code);
    ASSERT_FALSE(name);
    if (c.prefix) {
      EXPECT_TRUE(kit::HasPrefix(v.error().message(), c.err)) << v.error().message();
    } else {
      // Messages of the reader's own checks are compared whole, and the getter must pass them on
      // unchanged.
      EXPECT_EQ(v.error().message(), c.err);
      EXPECT_EQ(code.error().message(), c.err);
    }
  }
  OverrideVersionRecordForTesting(std::nullopt);
  // A negative code is never returned by a successful read, so -7 here can only mean that the read
  // failed.
  EXPECT_EQ(AppVersionCode().value_or(-7), 14);
}

}  // namespace
}  // namespace internal::envinfo
