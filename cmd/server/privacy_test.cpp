// The server binary keeps its user's data private: the key file in the
// user's configuration folder, the data folder and every file in it for the
// user alone, and a key file that others could read refused at start.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/server/devserver_test.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"
#include "testing/wait/wait.h"

namespace {

using ::testing::wait::WaitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::httptest::Child;

// The fixture prepares a folder of its own for each test, runs the server in it as a child process
// and reads file modes from outside. A test lays out keys and folders first, then either starts
// the server and waits for its health answer or runs it until it refuses and exits. Warnings and
// refusals are read from the child's output, which stays available after the exit.
const std::string kPrivacyToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Returns the permission bits with the set-id and sticky bits, so a regular file of 0100600 gives
// 0600. A failed lstat gives 01000000, a value outside the 07777 mask that equals no real mode. A
// link is not followed.
unsigned PrivacyMode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 01000000;
  return st.st_mode & 07777;
}

// A file that can't be opened reads as an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PrivacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = cmd::server::PrepareDevServer(kPrivacyToken);
    ASSERT_FALSE(files_.dir.empty());
    ASSERT_FALSE(files_.bin.empty());
    key_ = fs::path(files_.dir) / "config" / "Halvora" / "secret.key";
    legacy_ = fs::path(files_.dir) / "config" / "secret.key";
    data_ = fs::path(files_.dir) / "data";
  }
  void TearDown() override {
    // The child goes first, so that no server is still using the folder when it is removed.
    child_.reset();
    fs::remove_all(files_.dir);
  }
  // Starts the server and waits until it answers health.
  void Start() {
    child_ = std::make_unique<Child>(std::vector<std::string>{files_.bin}, files_.env, files_.dir);
    bool exited = false;
    // Ends on a 200 or as soon as the child has exited, so a server that refuses to start fails
    // the test without using up the whole wait. Both cases give true; exited tells them apart
    // below.
    bool up = WaitUntil([&] {
      auto r = testing::httptest::Get(files_.port, "/api/health", {{"Authorization", "Bearer " + kPrivacyToken}});
      if (r.status == 200) return true;
      // A wait of zero only asks whether the child has ended.
      exited = child_->Wait(0ms).has_value();
      return exited;
    });
    ASSERT_TRUE(up && !exited) << "server did not answer: " << child_->Output();
  }
  // Asks for an orderly end and expects status 0. The child object is kept, because the tests read
  // its output afterwards.
  void Stop() {
    child_->Signal(SIGTERM);
    EXPECT_EQ(child_->Wait(20s), 0) << child_->Output();
  }
  int RunToExit() {
    child_ = std::make_unique<Child>(std::vector<std::string>{files_.bin}, files_.env, files_.dir);
    // A run that doesn't end in 20 seconds gives -1000, which can't pass for the expected status
    // 1.
    return child_->Wait(20s).value_or(-1000);
  }
  cmd::server::DevServerFiles files_;
  // The place where the key belongs, the older place it is moved from, and the data folder.
  fs::path key_, legacy_, data_;
  std::unique_ptr<Child> child_;
};

TEST_F(PrivacyTest, AFreshStartKeepsTheKeyAndEveryDataFilePrivate) {
  Start();
  // A model with a key through the API: the stores write, and the key is
  // sealed with the key file.
  auto r = testing::httptest::Do(
      files_.port, {"POST",
                    "/api/models",
                    {{"Authorization", "Bearer " + kPrivacyToken}, {"Content-Type", "application/json"}},
                    R"({"name":"Mine","openai_api_key":"sk-private-1","openai_model":"m",)"
                    R"("openai_base_url":"http://127.0.0.1:1/v1","chat_mode":"completions","max_steps":30,)"
                    R"("context_window":128000,"extra_body":{}})"});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(PrivacyMode(key_), 0600u);
  EXPECT_EQ(fs::file_size(key_), 32u);
  EXPECT_EQ(PrivacyMode(key_.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(legacy_));
  EXPECT_EQ(PrivacyMode(data_), 0700u);
  // The walk runs while the server is up, so the write-ahead log is among the files checked.
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(data_)) {
    unsigned mode = PrivacyMode(e.path());
    if (e.is_directory()) {
      // Folders only have to shut out group and others, while files must be exactly 0600.
      EXPECT_EQ(mode & 077, 0u) << e.path();
    } else {
      EXPECT_EQ(mode, 0600u) << e.path();
      ++files;
    }
  }
  EXPECT_TRUE(fs::exists(data_ / "agent.db"));
  EXPECT_TRUE(fs::exists(data_ / "agent.db-wal"));
  // Keeps the loop from passing on a nearly empty folder.
  EXPECT_GE(files, 4u);
  Stop();
  EXPECT_EQ(child_->Output().find("warning: data folder"), std::string::npos) << child_->Output();
}

TEST_F(PrivacyTest, AnOldKeyMovesOnceAndAnOpenDataFolderIsWarnedAbout) {
  fs::create_directories(legacy_.parent_path());
  {
    // The inner block closes the stream, so all 32 bytes are on disk before the server starts.
    std::ofstream out(legacy_, std::ios::binary);
    out << std::string(32, 'k');
  }
  fs::permissions(legacy_, fs::perms(0600));
  fs::create_directories(data_);
  // The mode is set explicitly because the one from create_directories depends on the umask.
  fs::permissions(data_, fs::perms(0755));
  Start();
  EXPECT_FALSE(fs::exists(legacy_));
  // The same bytes under the new path: the old key was carried over, not replaced by a fresh one.
  EXPECT_EQ(Slurp(key_), std::string(32, 'k'));
  EXPECT_EQ(PrivacyMode(key_), 0600u);
  EXPECT_EQ(PrivacyMode(data_), 0755u);  // the user's own folder keeps its mode
  Stop();
  std::string out = child_->Output();
  std::string warning = "warning: data folder " + data_.string() + " can be read by group or others (mode 0755)";
  EXPECT_NE(out.find(warning), std::string::npos) << out;
  // The first and the last match are at the same position, so the warning was printed exactly
  // once.
  EXPECT_EQ(out.find(warning), out.rfind(warning)) << out;
  EXPECT_NE(out.find("secret key moved from " + legacy_.string() + " to " + key_.string()), std::string::npos) << out;
}

TEST_F(PrivacyTest, AKeyFolderOthersCanReadIsWarnedAboutOnce) {
  fs::create_directories(key_.parent_path());
  fs::permissions(key_.parent_path(), fs::perms(0755));
  Start();
  // An open key folder draws a warning but does not stop the start, and the new key in it is still
  // private.
  EXPECT_EQ(PrivacyMode(key_), 0600u);
  Stop();
  std::string out = child_->Output();
  std::string warning = "warning: key folder " + key_.parent_path().string() +
                        " can be read by group or others (mode 0755); chmod 700 " + key_.parent_path().string() +
                        " makes it private";
  EXPECT_NE(out.find(warning), std::string::npos) << out;
  EXPECT_EQ(out.find(warning), out.rfind(warning)) << out;
}

TEST_F(PrivacyTest, AKeyFileThatIsALinkOrOpenToOthersStopsTheStart) {
  fs::create_directories(key_.parent_path());
  fs::path real = fs::path(files_.dir) / "real.key";
  {
    std::ofstream out(real, std::ios::binary);
    out << std::string(32, 'k');
  }
  // The target itself is private, so the link alone can be the reason for the refusal.
  fs::permissions(real, fs::perms(0600));
  fs::create_symlink(real, key_);
  EXPECT_EQ(RunToExit(), 1);
  EXPECT_NE(child_->Output().find("secret key " + key_.string() +
                                  " is a symbolic link: replace the link with the key file itself"),
            std::string::npos)
      << child_->Output();

  // Removes the link and not its target, which is copied next and used again at the end.
  fs::remove(key_);
  fs::copy_file(real, key_);
  fs::permissions(key_, fs::perms(0644));
  EXPECT_EQ(RunToExit(), 1);
  EXPECT_NE(child_->Output().find("secret key " + key_.string() +
                                  " is open to group or others (mode 0644): make it private with chmod 600 " +
                                  key_.string()),
            std::string::npos)
      << child_->Output();
  EXPECT_FALSE(fs::exists(data_ / "agent.db"));  // refused before any store opened

  // HALVORA_SECRET_KEY_FILE names another place.
  files_.env["HALVORA_SECRET_KEY_FILE"] = real.string();
  Start();
  Stop();
  // The default key file was left as it was, with its mode neither repaired nor refused.
  EXPECT_EQ(PrivacyMode(key_), 0644u);
}

}  // namespace
