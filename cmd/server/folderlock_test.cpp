// End to end: one server per data folder. A second server on the folder of
// a running one refuses to start, in one line and with its own exit
// status, and the first keeps serving; once the first is killed outright,
// a new one starts on the folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "cmd/server/devserver_test.h"
#include "internal/platform/folderlock.h"
#include "testing/fixtures/otherwriter.h"
#include "testing/fixtures/rawdb.h"

namespace cmd::server {
namespace {

const std::string kLockToken = "f01df01df01df01d0123456789abcdef0123456789abcdeff01df01df01df01d";

class OneServerPerFolder : public DevServerTest {
 protected:
  OneServerPerFolder() : DevServerTest(kLockToken) {}
};

TEST_F(OneServerPerFolder, ASecondServerRefusesAndTheFirstServesOn) {
  Start();
  ASSERT_EQ(Call("POST", "/api/notebooks", {{"title", "第一个"}}).first, 200);
  pid_t first = child_->pid();

  auto env = env_;
  env["PORT"] = std::to_string(testing::httptest::FreePort());
  testing::httptest::Child second({bin_}, env, dir_);
  auto status = second.Wait(kServerStartWait);
  ASSERT_TRUE(status.has_value()) << "the second server did not end:\n" << second.Output();
  EXPECT_EQ(*status, internal::platform::kExitFolderInUse) << second.Output();
  const std::string line = "data folder " + data_ + " is in use by another server (pid " + std::to_string(first) +
                           "); one server runs per data folder";
  EXPECT_NE(second.Output().find(line), std::string::npos) << second.Output();
  EXPECT_EQ(second.Output().find("Server running"), std::string::npos) << second.Output();

  // The first never noticed.
  auto [st, list] = Call("GET", "/api/notebooks");
  EXPECT_EQ(st, 200);
  EXPECT_NE(list.dump().find("第一个"), std::string::npos) << list.dump();

  // Killed outright, the first lets go of the folder with its end.
  child_->Signal(SIGKILL);
  ASSERT_TRUE(child_->Wait(std::chrono::seconds(30)).has_value());
  child_.reset();
  Start();
  auto [st2, list2] = Call("GET", "/api/notebooks");
  EXPECT_EQ(st2, 200);
  EXPECT_NE(list2.dump().find("第一个"), std::string::npos) << list2.dump();
}

// A second writer on the data folder: another program holding app.db's
// write lock, and app.db removed under the running server. Neither write
// is acknowledged; each answer says why, and reads go on.
TEST_F(OneServerPerFolder, AWriteThatCannotBeKeptIsRefusedSayingWhy) {
  Start();
  ASSERT_EQ(Call("POST", "/api/notebooks", {{"title", "之前"}}).first, 200);

  testing::fixtures::RawDB other(data_ + "/app.db");
  other.Exec("BEGIN EXCLUSIVE");
  auto [bst, busy] = Call("POST", "/api/notebooks", {{"title", "锁住时"}});
  EXPECT_EQ(bst, 503) << busy.dump();
  EXPECT_EQ(busy.value("error", ""), "数据正被另一个程序占用，没有保存：请等它用完后再试");
  EXPECT_EQ(Call("GET", "/api/notebooks").first, 200);
  other.Exec("COMMIT");
  other.Close();
  EXPECT_EQ(Call("POST", "/api/notebooks", {{"title", "放开后"}}).first, 200);

  std::filesystem::remove(data_ + "/app.db");
  auto [gst, gone] = Call("POST", "/api/notebooks", {{"title", "删掉后"}});
  EXPECT_EQ(gst, 503) << gone.dump();
  EXPECT_EQ(gone.value("error", ""), "数据库文件已被移走或替换，没有保存：请把它放回原处后重新启动");
  auto [lst, list] = Call("GET", "/api/notebooks");
  EXPECT_EQ(lst, 200);
  EXPECT_NE(list.dump().find("放开后"), std::string::npos) << list.dump();
  EXPECT_EQ(list.dump().find("锁住时"), std::string::npos) << list.dump();
}

// While another program holds app.db's write lock and a save waits for it,
// a read of the same database answers before the save returns (503).
TEST_F(OneServerPerFolder, AReadAnswersWhileASaveWaitsForAnotherProgramsLock) {
  Start();
  ASSERT_EQ(Call("POST", "/api/notebooks", {{"title", "之前"}}).first, 200);
  testing::fixtures::OtherWriter other(data_ + "/app.db");
  ASSERT_TRUE(other.Holding());
  std::atomic<bool> save_returned{false};
  int save_status = 0;
  std::thread save([&] {
    save_status = Call("POST", "/api/notebooks", {{"title", "锁住时"}}).first;
    save_returned = true;
  });
  // The save sleeps in the library's busy wait in one of the server's threads.
  EXPECT_TRUE(WaitUntil([&] { return testing::fixtures::AThreadSleeps(child_->pid()); }));
  auto [st, list] = Call("GET", "/api/notebooks");
  EXPECT_FALSE(save_returned) << "the read waited for the save";
  EXPECT_EQ(st, 200);
  EXPECT_NE(list.dump().find("之前"), std::string::npos) << list.dump();
  save.join();
  EXPECT_EQ(save_status, 503);
}

// A start does not make an empty app.db over a folder whose app.db went
// away after it held data; a fresh folder starts.
TEST_F(OneServerPerFolder, AStartRefusesAFolderWhoseDatabaseWentMissing) {
  Start();
  ASSERT_EQ(Call("POST", "/api/notebooks", {{"title", "留着"}}).first, 200);
  Stop();
  for (const char* f : {"/app.db", "/app.db-wal", "/app.db-shm"}) std::filesystem::remove(data_ + f);
  testing::httptest::Child again({bin_}, env_, dir_);
  auto status = again.Wait(kServerStartWait);
  ASSERT_TRUE(status.has_value()) << "the start did not end:\n" << again.Output();
  EXPECT_NE(*status, 0) << again.Output();
  const std::string line = "data folder " + data_ + " held app.db, which is missing now";
  EXPECT_NE(again.Output().find(line), std::string::npos) << again.Output();
  EXPECT_EQ(again.Output().find("Server running"), std::string::npos) << again.Output();
  EXPECT_FALSE(std::filesystem::exists(data_ + "/app.db"));
  std::filesystem::remove_all(data_);
  Start();
  EXPECT_EQ(Call("GET", "/api/notebooks").first, 200);
}

}  // namespace
}  // namespace cmd::server
