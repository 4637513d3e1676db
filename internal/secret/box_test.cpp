/*
 * Exercises Box against real key files: round trips, values that pass through unsealed, refusals,
 * and a race to create the key. Each test works in a scratch folder made by the fixture and
 * removed afterwards. Separate Box objects over one path stand for separate processes, since they
 * share the file but neither the cached key nor the mutex.
 */
#include "internal/secret/box.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace internal::secret {
namespace {

namespace fs = std::filesystem;

class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; clearing first removes leftovers from
    // a run that had the same id.
    dir_ = fs::temp_directory_path() / ("secret_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The config folder is not created here, so the first Seal has to make it.
  std::string KeyPath() const { return (dir_ / "config" / "secret.key").string(); }
  fs::path dir_;
};

TEST_F(BoxTest, SealsAndOpensMakingThePrivateKeyOnFirstUse) {
  Box box(KeyPath());
  EXPECT_FALSE(fs::exists(KeyPath()));
  for (const std::string& plain : std::vector<std::string>{"sk-test-123", "密钥 with spaces", std::string(1000, 'x'), std::string(kMarker) + "x"}) {
    auto sealed = box.Seal(plain);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_TRUE(Box::IsSealed(*sealed));
    // The search starts after the marker because the last sample itself begins with it, and a
    // first base64 character of x would then match by chance.
    EXPECT_EQ(sealed->substr(kMarker.size()).find(plain), std::string::npos);
    auto opened = box.Open(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
  struct stat st {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Two seals of one value differ (fresh nonce).
  EXPECT_NE(*box.Seal("same"), *box.Seal("same"));
  // A second box over the same file reads what the first sealed.
  Box other(KeyPath());
  EXPECT_EQ(*other.Open(*box.Seal("shared")), "shared");
}

TEST_F(BoxTest, ClearTextAndEmptyPassThrough) {
  Box box(KeyPath());
  // Without the marker Open returns before it loads a key, so no file is made.
  EXPECT_EQ(*box.Open("sk-legacy-clear"), "sk-legacy-clear");
  EXPECT_EQ(*box.Seal(""), "");
  EXPECT_EQ(*box.Open(""), "");
  EXPECT_FALSE(fs::exists(KeyPath()));  // nothing needed a key
}

TEST_F(BoxTest, RefusesDamagedValuesAndWrongKeys) {
  Box box(KeyPath());
  std::string sealed = *box.Seal("secret");
  std::string flipped = sealed;
  // Base64 character 20 starts the sixth group of four, so it carries the top bits of byte 15. The
  // ciphertext of the six-byte text fills bytes 12 to 17, after the nonce.
  size_t at = kMarker.size() + 20;  // inside the ciphertext, clear of padding bits
  flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
  // The last sample's four characters decode to three bytes, under the 28 that nonce and tag need.
  for (const std::string& bad : {flipped, std::string(kMarker) + "!!", std::string(kMarker) + "QUJD"}) {
    auto r = box.Open(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().rfind("open secret: ", 0), 0u) << r.error().message();
  }
  Box stranger((dir_ / "other" / "secret.key").string());
  (void)stranger.Seal("make a key");
  // The Seal above gave this box a valid key of its own, so here the tag check fails, not the key
  // load.
  EXPECT_FALSE(stranger.Open(sealed));
  Box missing((dir_ / "none" / "secret.key").string());
  auto r = missing.Open(sealed);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is missing"), std::string::npos);
  {
    std::ofstream(dir_ / "short.key") << "too short";
  }
  Box bad_key((dir_ / "short.key").string());
  EXPECT_FALSE(bad_key.Seal("x"));
}

TEST_F(BoxTest, ConcurrentFirstUseAgreesOnOneKey) {
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sealed.size(); ++i) {
    threads.emplace_back([&, i] {
      // A shared Box would serialize the threads on its mutex and leave the file creation
      // untested.
      Box box(KeyPath());  // separate boxes race on creating the file
      sealed[i] = *box.Seal("v" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  Box reader(KeyPath());
  for (size_t i = 0; i < sealed.size(); ++i) EXPECT_EQ(*reader.Open(sealed[i]), "v" + std::to_string(i));
}

}  // namespace
}  // namespace internal::secret
