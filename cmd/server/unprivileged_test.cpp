// The server binary as an ordinary user runs it, where file modes bind:
// under root the two capabilities that override them are taken away, so a
// folder that may be passed but not listed, or not read at all, refuses the
// server as it refuses a user. The data folder may lie below such a folder,
// and the file library goes on past a folder it cannot read and past a
// tree deeper than a path can name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/server/devserver_test.h"
#include "kit/json.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/smalldisk.h"
#include "testing/fixtures/unprivileged.h"

namespace cmd::server {
namespace {

namespace fs = std::filesystem;

// Deeper than a path can name ("d/" 2100 times passes PATH_MAX), and more
// folders than a process may hold open by default, while the scan that
// stores a row for each (with paths of up to 4 KiB) stays quick.
constexpr int kDepth = 2100;

const std::string kToken = "0a11f01de5c0a11f01de5c0123456789abcdef0123456789abcdef0a11f01d";

// A chain of depth folders named name below dir, made from each folder's
// descriptor: far deeper than a path can name.
void MakeChain(const std::string& dir, const std::string& name, int depth) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << errno;
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << "level " << i << ": " << errno;
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << errno;
    fd = next;
  }
  ::close(fd);
}

// Removes the chain that MakeChain made at dir/name: down to its end by
// descriptors, then each folder from its parent's, reached by "..".
void RemoveChain(const std::string& dir, const std::string& name) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << errno;
  int depth = 0;
  for (;;) {
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) break;
    ::close(fd);
    fd = next;
    ++depth;
  }
  for (; depth > 0; --depth) {
    int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(parent, 0) << errno;
    ASSERT_EQ(::unlinkat(parent, name.c_str(), AT_REMOVEDIR), 0) << errno;
    fd = parent;
  }
  ::close(fd);
}

class Unprivileged : public DevServerTest {
 protected:
  Unprivileged() : DevServerTest(kToken) {}

  // A disk of the test's own holds the deep chain, so that it goes with
  // the disk instead of one folder at a time.
  static void SetUpTestSuite() { (void)testing::fixtures::EnterOwnMounts(); }
  void TearDown() override {
    child_.reset();
    small_.reset();
    DevServerTest::TearDown();
  }

  void StartUnprivileged() {
    child_ = std::make_unique<testing::httptest::Child>(::testing::fixtures::UnprivilegedArgv({bin_}), env_, dir_);
    ASSERT_TRUE(child_->WaitForOutput("Server running at", kServerStartWait)) << child_->Output();
    ASSERT_TRUE(WaitUntil([&] { return Call("GET", "/api/health").first == 200; }))
        << "server did not answer: " << child_->Output();
  }

  // The workspace view once a scan after the one that ended at before has
  // ended.
  kit::JSON Scanned(const std::string& before = "") {
    kit::JSON view;
    EXPECT_TRUE(WaitUntil([&] {
      auto [st, ws] = Call("GET", "/api/archives/workspace");
      view = ws;
      std::string at = ws.value("last_scanned_at", "");
      return st == 200 && !ws.value("scanning", true) && !at.empty() && at != before;
    })) << view.dump();
    return view;
  }

  std::unique_ptr<testing::fixtures::SmallDisk> small_;

  // The names of the entries of a library folder, as its listing shows.
  std::vector<std::string> Listed(const std::string& dir) {
    auto [st, list] = Call("GET", "/api/archives/entries?dir=" + dir);
    EXPECT_EQ(st, 200) << list.dump();
    std::vector<std::string> out;
    if (list.is_array()) {
      for (const auto& e : list) out.push_back(e.value("name", ""));
    }
    return out;
  }
};

TEST_F(Unprivileged, StartsWithItsDataFolderBelowAFolderThatMayBePassedButNotListed) {
  const std::string locked = dir_ + "/locked";
  data_ = locked + "/data";
  fs::create_directories(data_);
  ASSERT_EQ(::chmod(data_.c_str(), 0700), 0);
  ASSERT_EQ(::testing::fixtures::MakePassOnly(locked), "");
  env_["DATA_DIR"] = data_;

  StartUnprivileged();
  if (HasFatalFailure()) return;
  auto [st, made] = Call("POST", "/api/notebooks", {{"title", "below"}});
  EXPECT_EQ(st, 200) << made.dump();
  Stop();
  EXPECT_TRUE(fs::exists(data_ + "/app.db"));
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
}

TEST_F(Unprivileged, TheLibraryGoesOnPastADeepChainAndAFolderItCannotRead) {
  const std::string lib = dir_ + "/library";
  fs::create_directories(lib);
  small_ = std::make_unique<testing::fixtures::SmallDisk>(lib, "64m");
  fs::create_directories(lib + "/docs");
  fs::create_directories(lib + "/locked");
  { std::ofstream(lib + "/a.md") << "a"; }
  { std::ofstream(lib + "/docs/b.md") << "b"; }
  { std::ofstream(lib + "/locked/secret.md") << "s"; }
  MakeChain(lib, "d", kDepth);
  if (HasFatalFailure()) return;
  ASSERT_EQ(::chmod((lib + "/locked").c_str(), 0), 0);

  StartUnprivileged();
  if (HasFatalFailure()) return;
  auto [st, set] = Call("PUT", "/api/archives/workspace", {{"root_path", lib}});
  ASSERT_EQ(st, 200) << set.dump().substr(0, 2000);
  // The background scanner may have taken the first scan.
  kit::JSON ws = Scanned();
  EXPECT_EQ(ws.value("last_scan_error", "?"), "");
  ASSERT_TRUE(ws.contains("refused")) << ws.dump();
  ASSERT_EQ(ws["refused"].size(), 1u) << ws.dump();
  EXPECT_EQ(ws["refused"][0].value("path", ""), "locked");
  EXPECT_EQ(ws["refused"][0].value("error", ""), "open " + lib + "/locked: permission denied");
  // The folders of the chain, the files beside them and the locked folder
  // itself: the chain, docs, locked, a.md and docs/b.md.
  EXPECT_EQ(ws.value("entry_count", 0), kDepth + 4) << ws.dump().substr(0, 2000);
  EXPECT_EQ(Listed(""), (std::vector<std::string>{"d", "docs", "locked", "a.md"}));
  EXPECT_EQ(Listed("docs"), std::vector<std::string>{"b.md"});

  // A file added later is found by a rescan, and the report stays.
  { std::ofstream(lib + "/docs/later.md") << "later"; }
  const std::string first = ws.value("last_scanned_at", "");
  auto [scanned, answer] = Call("POST", "/api/archives/scan");
  ASSERT_EQ(scanned, 200) << answer.dump().substr(0, 2000);
  kit::JSON after = Scanned(first);
  EXPECT_EQ(after.value("entry_count", 0), kDepth + 5) << after.dump().substr(0, 2000);
  EXPECT_EQ(after.value("last_scan_error", "?"), "");
  ASSERT_TRUE(after.contains("refused")) << after.dump();
  EXPECT_EQ(after["refused"][0].value("path", ""), "locked");
  Stop();
  if (HasFatalFailure()) return;
  testing::fixtures::RawDB db(data_ + "/app.db");
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM archive_entries WHERE rel_path = ?", {std::string("docs/later.md")}), 1);
  db.Close();

  ASSERT_EQ(::chmod((lib + "/locked").c_str(), 0700), 0);
  if (!small_->ok()) RemoveChain(lib, "d");
}

}  // namespace
}  // namespace cmd::server
