// End to end: one server per data folder. A second server on the folder of
// a running one refuses to start, in one line and with its own exit
// status, and the first keeps serving; once the first is killed outright,
// a new one starts on the folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "cmd/server/devserver_test.h"
#include "internal/platform/folderlock.h"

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

}  // namespace
}  // namespace cmd::server
