/*
 * Checks where the key file is looked for, how it is made or moved from an older place, and which
 * files are refused. The tests use real files in a scratch folder per test, and change the process
 * environment only through a scope object that restores it. Several also seal or open through a
 * Box, which shows that the prepared file is the one used later and that the same checks apply at
 * use.
 */
#include "internal/secret/keyfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/secret/box.h"

namespace internal::secret {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own mode and not its target's. A failed lookup gives 0,
// which cannot pass for the 0600 or 0700 the tests expect.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("keyfile_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Sets or clears variables for one scope, then puts the old values back.
class EnvScope {
 public:
  // A null value clears the variable, while an empty string sets it to empty; the cases below need
  // both. The old value is copied into a string first, because setenv may invalidate the pointer
  // getenv returned.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    // Restores newest first, so a variable set twice ends at its original value: from A, setting B
    // then C saves A and B, and undoing puts back B, then A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // An empty optional records that the variable was not set at all, so it is unset again rather
  // than left as an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(KeyFileTest, PlaceComesFromTheSettingThenXdgThenHome) {
  struct Case {
    const char* own;
    const char* xdg;
    const char* home;
    std::string want;
  };
  // In order: the explicit setting wins over both others; an empty setting counts as unset, so XDG
  // is used; a relative XDG value is skipped in favour of HOME; HOME alone is enough.
  const std::vector<Case> cases = {
      {"/srv/keys/halvora.key", "/x", "/h", "/srv/keys/halvora.key"},
      {"", "/x/config", "/h", "/x/config/Halvora/secret.key"},
      {nullptr, "relative/config", "/h", "/h/.config/Halvora/secret.key"},
      {nullptr, nullptr, "/home/ann", "/home/ann/.config/Halvora/secret.key"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each case is undone before the next one starts.
    EnvScope env;
    env.Set("HALVORA_SECRET_KEY_FILE", c.own);
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    auto got = KeyPathFromEnvironment();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Without HOME the password database names the home folder.
  EnvScope env;
  env.Set("HALVORA_SECRET_KEY_FILE", nullptr);
  env.Set("XDG_CONFIG_HOME", nullptr);
  env.Set("HOME", nullptr);
  auto got = KeyPathFromEnvironment();
  ASSERT_TRUE(got) << got.error().message();
  // Only the ending is compared, because the home folder depends on the account running the test.
  EXPECT_TRUE(got->ends_with("/.config/Halvora/secret.key")) << *got;
}

TEST_F(KeyFileTest, FreshKeyIsPrivateInAPrivateFolderAndKept) {
  fs::path key = dir_ / "xdg" / "Halvora" / "secret.key";
  // The legacy path names a file that does not exist, so the search finds no key and a fresh one
  // is made.
  ASSERT_TRUE(PrepareKeyFile(key.string(), (dir_ / "config" / "secret.key").string()));
  EXPECT_EQ(ModeOf(key), 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(ModeOf(key.parent_path()), 0700u);
  // Both missing levels must be private, not just the innermost folder.
  EXPECT_EQ(ModeOf(key.parent_path().parent_path()), 0700u);
  auto first = ReadKeyFile(key.string());
  ASSERT_TRUE(first);
  // The second call finds the key in place and must leave its bytes alone; a replaced key would
  // make earlier sealed values unreadable.
  ASSERT_TRUE(PrepareKeyFile(key.string(), ""));
  EXPECT_EQ(*ReadKeyFile(key.string()), *first);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(KeyFileTest, OldKeyMovesOnceAndItsValuesStillOpen) {
  fs::path legacy = dir_ / "config" / "secret.key";
  std::string sealed;
  {
    // Sealing through a Box is what creates the key at the old place.
    Box old(legacy.string());
    sealed = *old.Seal("sk-sealed-before");
  }
  fs::path key = dir_ / "home" / ".config" / "Halvora" / "secret.key";
  ASSERT_TRUE(PrepareKeyFile(key.string(), legacy.string()));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(legacy.parent_path()));  // the emptied folder goes too
  EXPECT_EQ(ModeOf(key), 0600u);
  // A new Box has nothing cached, so opening the value proves that the moved file holds the same
  // key bytes.
  Box moved(key.string());
  auto opened = moved.Open(sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "sk-sealed-before");

  // An old key is not moved over a key that is already in place.
  {
    // The first move took the file and its folder away, so this Seal makes a different key there.
    Box other(legacy.string());
    (void)other.Seal("another key");
  }
  auto before = *ReadKeyFile(key.string());
  ASSERT_TRUE(PrepareKeyFile(key.string(), legacy.string()));
  EXPECT_EQ(*ReadKeyFile(key.string()), before);
  EXPECT_TRUE(fs::exists(legacy));
  // The old place named as the new one stays where it is.
  ASSERT_TRUE(PrepareKeyFile(legacy.string(), (dir_ / "config" / "." / "secret.key").string()));
  // A key already exists at the first argument, so FindKeyFile goes straight to checking it and
  // the legacy branch, which could unlink the file, is not entered.
  EXPECT_TRUE(fs::exists(legacy));
}

TEST_F(KeyFileTest, RefusesLinksOtherFilesAndOpenModesNamingTheFileAndTheFix) {
  fs::path real = dir_ / "real.key";
  // A valid key behind the link, so that case can fail only for being a link.
  ASSERT_TRUE(CreateKeyFile(real.string()));
  fs::path link = dir_ / "link.key";
  fs::create_symlink(real, link);
  fs::path open_mode = dir_ / "open.key";
  // The copy has the right size and kind, which leaves the mode as its only defect.
  fs::copy_file(real, open_mode);
  fs::permissions(open_mode, fs::perms(0644));
  fs::path folder = dir_ / "folder.key";
  fs::create_directory(folder);
  fs::path fifo = dir_ / "fifo.key";
  // Nothing ever writes to this FIFO, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path small = dir_ / "small.key";
  {
    std::ofstream(small) << "short";
  }
  // The mode is checked before the size, so without this a usual umask would yield the mode
  // message instead.
  fs::permissions(small, fs::perms(0600));
  struct Case {
    fs::path path;
    std::string says;
    std::string fix;
  };
  const std::vector<Case> cases = {
      {link, "is a symbolic link", "HALVORA_SECRET_KEY_FILE"},
      {open_mode, "is open to group or others (mode 0644)", "chmod 600 " + open_mode.string()},
      {folder, "is not a regular file", "remove it"},
      {fifo, "is not a regular file", "remove it"},
      {small, "is not a 32-byte key file", "restore it from a backup"},
  };
  for (const Case& c : cases) {
    auto st = PrepareKeyFile(c.path.string(), "");
    ASSERT_FALSE(st) << c.path;
    const std::string& msg = st.error().message();
    // The space after the path makes sure the whole name is matched, not just the start of a
    // longer one.
    EXPECT_NE(msg.find("secret key " + c.path.string() + " "), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.fix), std::string::npos) << msg;
    // A box over the same file refuses it at use as well.
    Box box(c.path.string());
    EXPECT_FALSE(box.Seal("x")) << c.path;
  }
  // An old key that is open is refused by its own name, not moved.
  fs::path key = dir_ / "new" / "secret.key";
  // No file is at the new path, so the legacy file is examined, and it fails the check before
  // anything is moved or any folder is made.
  auto st = PrepareKeyFile(key.string(), open_mode.string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("secret key " + open_mode.string() + " is open"), std::string::npos);
  EXPECT_FALSE(fs::exists(key));
  EXPECT_TRUE(fs::exists(open_mode));
}

// A composition whose configuration names no key file (a test that forgot
// it) stops with this message instead of falling back to the user's own.
TEST_F(KeyFileTest, AnUnnamedKeyFileIsRefusedAndNothingIsMade) {
  fs::path legacy = dir_ / "config" / "secret.key";
  auto st = PrepareKeyFile("", legacy.string());
  ASSERT_FALSE(st);
  // The empty path is rejected before legacy is even looked at.
  EXPECT_EQ(st.error().message(), "secret key file is not set");
  EXPECT_FALSE(fs::exists(legacy.parent_path()));
}

}  // namespace
}  // namespace internal::secret
