// The server binary with its data folder on a small disk of its own: a disk
// that fills while the server runs, a start on the full disk, space given
// back, and a data folder that is read-only. The disk is a tmpfs mounted in
// a mount namespace of the test's own (a user namespace too when the test
// does not run as root), so nothing is left mounted when the test ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/server/devserver_test.h"
#include "kit/json.h"
#include "testing/fixtures/smalldisk.h"
#include "testing/wait/wait.h"

namespace cmd::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDiskToken = "d15cf011d15cf0110123456789abcdef0123456789abcdefd15cf011d15cf011";
const std::string kDiskFullText = "磁盘已满，没有保存：请腾出空间后再试";

// The names below dir that a write left behind: temporary files of the one
// write primitive.
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

std::string Multipart(const std::string& boundary, const std::string& name, const std::string& type,
                      const std::string& bytes) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
}

// A PNG signature and enough bytes after it to need a block of the disk.
std::string PNG() { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64 * 1024, '\0'); }

class DiskStates : public DevServerTest {
 protected:
  DiskStates() : DevServerTest(kDiskToken) {}

  // The mount namespace is entered before the first test starts a thread
  // of its own.
  static void SetUpTestSuite() { (void)testing::fixtures::EnterOwnMounts(); }

  void SetUp() override {
    DevServerTest::SetUp();
    if (HasFatalFailure()) return;
    disk_ = dir_ + "/disk";
    fs::create_directories(disk_);
    small_ = std::make_unique<testing::fixtures::SmallDisk>(disk_, "24m");
    if (!small_->ok()) GTEST_SKIP() << "no disk of the test's own: " << small_->why_not();
    data_ = disk_ + "/data";
    env_["DATA_DIR"] = data_;
  }

  void TearDown() override {
    child_.reset();
    small_.reset();
    DevServerTest::TearDown();
  }

  // A write route's answer on the full disk: 507 with the text that says so.
  void ExpectFull(const std::string& method, const std::string& target, const kit::JSON& body) {
    auto [st, answer] = Call(method, target, body);
    EXPECT_EQ(st, 507) << method << " " << target << ": " << answer.dump();
    EXPECT_EQ(answer.value("error", ""), kDiskFullText) << method << " " << target << ": " << answer.dump();
  }

  kit::JSON Health() {
    auto [st, health] = Call("GET", "/api/health");
    EXPECT_EQ(st, 200) << health.dump();
    return health;
  }

  // Whether the health check comes to say the disk is full (or not): its
  // word may be a moment old.
  bool HealthSaysFull(bool full) {
    return testing::wait::WaitUntil([&] { return Health().value("disk_full", !full) == full; });
  }

  // The titles of the notebooks and of the boards.
  std::vector<std::string> Titles(const std::string& target) {
    auto [st, list] = Call("GET", target);
    EXPECT_EQ(st, 200) << target << ": " << list.dump();
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& item : list) out.push_back(item.value("title", ""));
    std::sort(out.begin(), out.end());
    return out;
  }

  // The contents of the instance's stored messages, in order.
  std::vector<std::string> Messages(const std::string& id) {
    auto [st, snap] = Call("GET", "/api/instances/" + id);
    EXPECT_EQ(st, 200) << snap.dump();
    std::vector<std::string> out;
    if (!snap.contains("messages") || !snap["messages"].is_array()) return out;
    for (const auto& m : snap["messages"]) {
      if (m.value("role", "") == "user") out.push_back(m.value("content", ""));
    }
    return out;
  }

  // A file posted as the multipart field "file".
  testing::httptest::Response Post(const std::string& target, const std::string& name, const std::string& type,
                                   const std::string& bytes) {
    const std::string boundary = "disk-states-boundary";
    testing::httptest::RequestSpec spec{"POST",
                                        target,
                                        {{"Authorization", "Bearer " + token_},
                                         {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                                        Multipart(boundary, name, type, bytes)};
    return testing::httptest::Do(port_, spec);
  }
  testing::httptest::Response Upload(const std::string& id, const std::string& name, const std::string& bytes) {
    return Post("/api/instances/" + id + "/uploads", name, "text/plain", bytes);
  }

  std::string disk_;
  std::unique_ptr<testing::fixtures::SmallDisk> small_;
};

TEST_F(DiskStates, AFullDiskIsAStateOfTheMachineBeforeAndAfterARestart) {
  Start();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Health().value("disk_full", true), false);
  const std::string model = NewModel();
  ASSERT_EQ(Call("PUT", "/api/settings", {{"default_model_id", model}}).first, 200);
  ASSERT_EQ(Call("POST", "/api/notebooks", {{"title", "before"}}).first, 200);
  ASSERT_EQ(Call("POST", "/api/kanban/boards", {{"title", "before"}}).first, 200);
  const std::string ws = disk_ + "/ws";
  fs::create_directories(ws);
  auto [ist, inst] = Call("POST", "/api/instances", {{"workspace", ws}});
  ASSERT_EQ(ist, 200) << inst.dump();
  const std::string id = inst.value("id", "");
  fake_->Enqueue(testing::fakemodel::chat::Answer("r1", {"好的"}));
  ASSERT_EQ(Call("POST", "/api/instances/" + id + "/messages", {{"content", "before"}}).first, 202);
  ASSERT_TRUE(WaitRunEnded(id));
  auto first = Upload(id, "before.txt", "kept");
  ASSERT_EQ(first.status, 200) << first.body;

  // The disk fills while the server runs.
  const std::string fill = small_->Fill("fill");
  ExpectFull("POST", "/api/notebooks", {{"title", "while full"}});
  ExpectFull("POST", "/api/kanban/boards", {{"title", "while full"}});
  ExpectFull("POST", "/api/instances/" + id + "/messages", {{"content", "while full"}});
  ExpectFull("PUT", "/api/settings", {{"default_model_id", ""}});
  auto upload = Upload(id, "full.txt", std::string(256 * 1024, 'u'));
  EXPECT_EQ(upload.status, 507) << upload.body;
  EXPECT_NE(upload.body.find(kDiskFullText), std::string::npos) << upload.body;
  auto image = Post("/api/notebooks/root/images", "full.png", "image/png", PNG());
  EXPECT_EQ(image.status, 507) << image.body;
  EXPECT_NE(image.body.find(kDiskFullText), std::string::npos) << image.body;
  EXPECT_TRUE(HealthSaysFull(true));
  // Reads go on.
  EXPECT_EQ(Titles("/api/notebooks"), std::vector<std::string>{"before"});
  EXPECT_EQ(Titles("/api/kanban/boards"), std::vector<std::string>{"before"});
  EXPECT_EQ(Messages(id), std::vector<std::string>{"before"});

  // A restart on the full disk: the stop gave back the space of the logs,
  // which is taken again before the start.
  Stop();
  if (HasFatalFailure()) return;
  const std::string more = small_->Fill("fill-more");
  Start();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Health().value("disk_full", false), true);
  EXPECT_EQ(Health().value("status", ""), "ok");
  EXPECT_EQ(Titles("/api/notebooks"), std::vector<std::string>{"before"});
  EXPECT_EQ(Titles("/api/kanban/boards"), std::vector<std::string>{"before"});
  auto [sst, settings] = Call("GET", "/api/settings");
  EXPECT_EQ(sst, 200) << settings.dump();
  EXPECT_EQ(settings.value("default_model_id", ""), model) << settings.dump();
  EXPECT_EQ(Messages(id), std::vector<std::string>{"before"});
  ExpectFull("POST", "/api/instances/" + id + "/messages", {{"content", "full after restart"}});
  ExpectFull("POST", "/api/notebooks", {{"title", "full after restart"}});
  ExpectFull("POST", "/api/kanban/boards", {{"title", "full after restart"}});
  ExpectFull("PUT", "/api/settings", {{"default_model_id", ""}});

  // Space comes back: writes work again, and what was acknowledged is all
  // there, with nothing half-written beside it.
  fs::remove(fill);
  fs::remove(more);
  EXPECT_TRUE(HealthSaysFull(false));
  EXPECT_EQ(Call("POST", "/api/notebooks", {{"title", "after"}}).first, 200);
  EXPECT_EQ(Call("POST", "/api/kanban/boards", {{"title", "after"}}).first, 200);
  auto after = Upload(id, "after.txt", "kept too");
  EXPECT_EQ(after.status, 200) << after.body;
  auto image_after = Post("/api/notebooks/root/images", "after.png", "image/png", PNG());
  EXPECT_EQ(image_after.status, 200) << image_after.body;
  Stop();
  if (HasFatalFailure()) return;
  Start();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Titles("/api/notebooks"), (std::vector<std::string>{"after", "before"}));
  EXPECT_EQ(Titles("/api/kanban/boards"), (std::vector<std::string>{"after", "before"}));
  EXPECT_EQ(Messages(id), std::vector<std::string>{"before"}) << "a message refused for the full disk was kept";
  auto [gst, again] = Call("GET", "/api/settings");
  EXPECT_EQ(again.value("default_model_id", ""), model) << again.dump();
  EXPECT_EQ(TempFiles(disk_), std::vector<std::string>{});
  std::vector<std::string> images;
  for (const auto& e : fs::recursive_directory_iterator(data_ + "/notebook-images")) {
    if (e.is_regular_file()) images.push_back(e.path().filename().string());
  }
  EXPECT_EQ(images.size(), 1u) << "a refused image was left";
  std::vector<std::string> uploads;
  for (const auto& e : fs::recursive_directory_iterator(ws)) {
    if (e.is_regular_file()) uploads.push_back(e.path().filename().string());
  }
  std::sort(uploads.begin(), uploads.end());
  EXPECT_EQ(uploads, (std::vector<std::string>{"after.txt", "before.txt"})) << "a refused upload was left";
}

TEST_F(DiskStates, AReadOnlyDataFolderEndsTheStartWithOneLineNamingIt) {
  Start();
  if (HasFatalFailure()) return;
  ASSERT_EQ(Call("POST", "/api/notebooks", {{"title", "kept"}}).first, 200);
  Stop();
  if (HasFatalFailure()) return;
  ASSERT_EQ(small_->SetReadOnly(true), "");

  child_ = std::make_unique<testing::httptest::Child>(std::vector<std::string>{bin_}, env_, dir_);
  auto status = child_->Wait(kServerStartWait);
  ASSERT_TRUE(status.has_value()) << child_->Output();
  EXPECT_NE(*status, 0) << child_->Output();
  const std::string out = child_->Output();
  EXPECT_NE(out.find("data folder " + data_ + " is read-only: "), std::string::npos) << out;
  EXPECT_EQ(out.find("unable to open database file"), std::string::npos) << out;
  // One line says it, and it is the last.
  std::string last = out.substr(0, out.find_last_not_of('\n') + 1);
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  EXPECT_NE(last.find("is read-only"), std::string::npos) << out;

  // Writable again, the data is all there.
  ASSERT_EQ(small_->SetReadOnly(false), "");
  child_.reset();
  Start();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Titles("/api/notebooks"), std::vector<std::string>{"kept"});
}

// A database the user keeps on another disk behind a link at the data
// folder's top level, where that disk is read-only: the start says which
// file, and why, instead of "unable to open database file".
TEST_F(DiskStates, ADatabaseOnAReadOnlyDiskIsNamedWithWhy) {
  Start();
  if (HasFatalFailure()) return;
  Stop();
  if (HasFatalFailure()) return;
  const std::string other = dir_ + "/other";
  fs::create_directories(other);
  testing::fixtures::SmallDisk other_disk(other, "8m");
  ASSERT_TRUE(other_disk.ok()) << other_disk.why_not();
  fs::copy_file(data_ + "/agent.db", other + "/agent.db");
  fs::remove(data_ + "/agent.db");
  fs::create_symlink(other + "/agent.db", data_ + "/agent.db");
  ASSERT_EQ(other_disk.SetReadOnly(true), "");

  child_ = std::make_unique<testing::httptest::Child>(std::vector<std::string>{bin_}, env_, dir_);
  auto status = child_->Wait(kServerStartWait);
  ASSERT_TRUE(status.has_value()) << child_->Output();
  EXPECT_NE(*status, 0) << child_->Output();
  const std::string out = child_->Output();
  EXPECT_NE(out.find("sqlite " + data_ + "/agent.db: the database file or its file system is read-only"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("unable to open database file"), std::string::npos) << out;
  child_.reset();
}

}  // namespace
}  // namespace cmd::server
