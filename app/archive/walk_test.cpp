#include "app/archive/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/fixtures/faultdisk.h"
#include "testing/fixtures/tempdir.h"

namespace app::archive {
namespace {

// The descriptors this process holds open.
size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// A chain of depth folders "d", each holding a file "z.md" that sorts
// after it, so the walk comes back to every folder after its subfolder.
void MakeChainWithFiles(const std::string& root, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int file = ::openat(fd, "z.md", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
}

std::string Chain(int levels) {
  std::string rel;
  for (int i = 0; i < levels; ++i) rel += rel.empty() ? "d" : "/d";
  return rel;
}

// A deep tree is walked whole with few descriptors open, in the scan's
// order, coming back to each folder after its subfolder.
TEST(WalkTree, ADeepTreeIsWalkedWholeWithFewDescriptors) {
  testing::fixtures::TempDir ws("walk");
  constexpr int kDepth = 400;
  MakeChainWithFiles(ws.path(), kDepth);
  testing::fixtures::FaultyDisk disk;
  size_t before = OpenDescriptors();
  size_t most = 0;
  disk.OnList([&](const std::string&) { most = std::max(most, OpenDescriptors()); });

  std::vector<scannedEntry> out;
  std::vector<kit::Refusal> refused;
  auto s = walkTree(kit::Context::Background(), disk, ws.path(), "", out, refused);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(refused.empty());
  ASSERT_EQ(out.size(), size_t(2 * kDepth));
  // Folders first down the chain, then each level's file on the way back.
  for (int i = 0; i < kDepth; ++i) {
    EXPECT_EQ(out[i].RelPath, Chain(i + 1));
    EXPECT_TRUE(out[i].IsDir);
  }
  for (int i = 0; i < kDepth; ++i) {
    std::string parent = Chain(kDepth - 1 - i);
    EXPECT_EQ(out[kDepth + i].RelPath, parent.empty() ? "z.md" : parent + "/z.md");
    EXPECT_EQ(out[kDepth + i].ParentPath, parent);
  }
  EXPECT_LT(most - before, size_t(kDepth / 2)) << "descriptors held during the walk";
}

// A folder set aside is opened again only when it is the same folder: one
// swapped for another meanwhile is refused, never walked as if it were the
// first.
TEST(WalkTree, AFolderSwappedWhileSetAsideIsRefused) {
  testing::fixtures::TempDir ws("walk");
  constexpr int kDepth = 200;
  MakeChainWithFiles(ws.path(), kDepth);
  const std::string swapped = Chain(130);
  testing::fixtures::FaultyDisk disk;
  bool done = false;
  disk.OnList([&](const std::string& path) {
    if (done || path != ws.Path(Chain(kDepth))) return;
    done = true;
    ASSERT_EQ(std::rename(ws.Path(swapped).c_str(), ws.Path(Chain(129) + "/gone").c_str()), 0);
    ASSERT_EQ(::mkdir(ws.Path(swapped).c_str(), 0755), 0);
    FILE* f = std::fopen(ws.Path(swapped + "/planted.md").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  });
  std::vector<scannedEntry> out;
  std::vector<kit::Refusal> refused;
  ASSERT_TRUE(walkTree(kit::Context::Background(), disk, ws.path(), "", out, refused));
  ASSERT_TRUE(done);
  ASSERT_FALSE(refused.empty());
  bool named = std::any_of(refused.begin(), refused.end(), [&](const kit::Refusal& r) {
    return r.path == swapped && r.error.message().find("stale") != std::string::npos;
  });
  EXPECT_TRUE(named) << refused.front().path << ": " << refused.front().error.message();
  for (const scannedEntry& e : out) EXPECT_EQ(e.RelPath.find("planted"), std::string::npos) << e.RelPath;
}

}  // namespace
}  // namespace app::archive
