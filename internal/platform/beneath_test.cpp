#include "internal/platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/syserror.h"
#include "testing/fixtures/deeptree.h"
#include "testing/fixtures/folderswap.h"

namespace internal::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::fixtures::FewDescriptors;
using ::testing::fixtures::FolderSwapper;
using ::testing::fixtures::MakeChain;

std::string TempFolder() {
  std::string tmpl = (fs::temp_directory_path() / "halvora-beneath-XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

std::string ReadFD(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

// A root with a file, a folder, and links planted in it: to an outside
// file, to an outside folder, climbing out relatively, and one that stays
// inside.
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override { Plant(); }
  // Lays the root and the outside anew.
  void Plant() {
    if (!root_.empty()) TearDown();
    root_ = TempFolder();
    outside_ = TempFolder();
    std::ofstream(outside_ + "/secret.txt") << "secret";
    fs::create_directories(root_ + "/docs");
    std::ofstream(root_ + "/docs/a.txt") << "inside";
    fs::create_symlink(outside_ + "/secret.txt", root_ + "/docs/out-file");
    fs::create_symlink(outside_, root_ + "/out-dir");
    fs::create_symlink("../../" + fs::path(outside_).filename().string() + "/secret.txt", root_ + "/docs/climb");
    fs::create_symlink("a.txt", root_ + "/docs/in-link");
  }
  void TearDown() override {
    fs::remove_all(root_);
    fs::remove_all(outside_);
  }
  // The outside holds its secret and nothing else, the secret unchanged.
  void ExpectOutsideUntouched() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
    std::ifstream in(outside_ + "/secret.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "secret");
  }
  std::string Climb() const { return "docs/../../" + fs::path(outside_).filename().string(); }
  std::string root_, outside_;
};

TEST_F(BeneathTest, OpensOnlyWhatStaysInsideTheRoot) {
  struct Case {
    std::string rel;
    int flags;
    std::string want;  // the content read, or "" for a refusal as an escape
  } cases[] = {
      {"docs/a.txt", O_RDONLY, "inside"},
      {"docs/in-link", O_RDONLY, "inside"},
      {"docs/out-file", O_RDONLY, ""},
      {"docs/climb", O_RDONLY, ""},
      {"out-dir/secret.txt", O_RDONLY, ""},
      {"docs/../../" + fs::path(outside_).filename().string() + "/secret.txt", O_RDONLY, ""},
      {"docs/in-link", O_RDONLY | O_NOFOLLOW, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto fd = OpenBeneath(root_, c.rel, c.flags);
    if (c.want.empty()) {
      ASSERT_FALSE(fd);
      EXPECT_TRUE(kit::Is(fd.error(), ErrEscapesRoot)) << fd.error().message();
    } else {
      ASSERT_TRUE(fd) << fd.error().message();
      EXPECT_EQ(ReadFD(fd->get()), c.want);
    }
  }
  auto missing = OpenBeneath(root_, "docs/none.txt", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kit::Is(missing.error(), ErrNotExist));
}

TEST_F(BeneathTest, CreatesNothingThroughAPlantedLink) {
  // A new file over a link, in a linked folder, or a folder through one.
  EXPECT_FALSE(OpenBeneath(root_, "docs/out-file", O_WRONLY | O_CREAT | O_EXCL, 0600));
  EXPECT_FALSE(OpenBeneath(root_, "docs/out-file", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  EXPECT_FALSE(OpenBeneath(root_, "out-dir/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600));
  auto st = MkdirBeneath(root_, "out-dir/trash", 0755);
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), ErrEscapesRoot)) << st.error().message();
  st = MkdirAllBeneath(root_, "out-dir/a/b", 0755);
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), ErrEscapesRoot)) << st.error().message();
  // A link in a folder's place is refused rather than taken for the folder.
  EXPECT_FALSE(MkdirAllBeneath(root_, "out-dir", 0755));
  EXPECT_EQ(std::string(fs::read_symlink(root_ + "/out-dir")), outside_);
  // The outside is untouched: the secret and nothing else.
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(outside_)) n += e.path().filename() == "secret.txt" ? 0 : 1;
  EXPECT_EQ(n, 0u);
  {
    std::ifstream in(outside_ + "/secret.txt");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(s, "secret");
  }

  // Inside the root all of it works.
  ASSERT_TRUE(MkdirAllBeneath(root_, "docs/x/y", 0755));
  EXPECT_TRUE(fs::is_directory(root_ + "/docs/x/y"));
  auto fd = OpenBeneath(root_, "docs/x/y/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd) << fd.error().message();
  auto again = MkdirBeneath(root_, "docs/x", 0755);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "mkdir " + root_ + "/docs/x: file exists");
}

TEST_F(BeneathTest, NeverReadsOutsideWhileANameIsSwapped) {
  // One thread swaps docs/swap between a file inside and a link to the
  // outside; every opening reads the inside content or is refused.
  std::ofstream(root_ + "/docs/inner.txt") << "inside";
  std::atomic<bool> stop = false;
  std::atomic<int> swaps = 0;
  std::thread swapper([&] {
    const std::string name = root_ + "/docs/swap", tmp_file = root_ + "/docs/swap.f", tmp_link = root_ + "/docs/swap.l";
    while (!stop) {
      ::link((root_ + "/docs/inner.txt").c_str(), tmp_file.c_str());
      ::rename(tmp_file.c_str(), name.c_str());
      ::symlink((outside_ + "/secret.txt").c_str(), tmp_link.c_str());
      ::rename(tmp_link.c_str(), name.c_str());
      ++swaps;
    }
  });
  // The openings go on until the name was swapped many times over and
  // some of them found the file, however a busy machine schedules the two
  // threads: the swapper may not run at all during the first thousands.
  int opened = 0, leaked = 0, tries = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((tries < 3000 || swaps < 200 || opened == 0) && std::chrono::steady_clock::now() < deadline) {
    ++tries;
    auto fd = OpenBeneath(root_, "docs/swap", O_RDONLY);
    if (!fd) continue;
    ++opened;
    if (ReadFD(fd->get()) != "inside") ++leaked;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  EXPECT_GE(swaps.load(), 200);
  EXPECT_GT(opened, 0);
}

TEST_F(BeneathTest, RenamesElsewhereNeverFailAnOpeningThatClimbs) {
  // Renames in another folder race every walk over ".."; each opening
  // still reads the inside file or is refused as an escape.
  std::atomic<bool> stop = false;
  std::thread renamer([&] {
    const std::string a = outside_ + "/ping", b = outside_ + "/pong";
    std::ofstream(a) << "x";
    while (!stop) {
      ::rename(a.c_str(), b.c_str());
      ::rename(b.c_str(), a.c_str());
    }
  });
  int failed = 0;
  for (int i = 0; i < 3000; ++i) {
    auto in = OpenBeneath(root_, "docs/../docs/a.txt", O_RDONLY);
    if (!in || ReadFD(in->get()) != "inside") ++failed;
    auto out = OpenBeneath(root_, "docs/climb", O_RDONLY);
    if (out || !kit::Is(out.error(), ErrEscapesRoot)) ++failed;
  }
  stop = true;
  renamer.join();
  EXPECT_EQ(failed, 0);
}

TEST_F(BeneathTest, RenamesOnlyBetweenFoldersBeneathTheRoot) {
  using enum RenameMode;
  struct Case {
    std::string from, to;
    RenameMode mode;
    int err;         // 0 for a rename that happens
    RenameEnd end;   // the end named as an escape
    std::string at;  // what then lies at to, read beneath the root ("" for nothing to read)
  } cases[] = {
      {"docs/a.txt", "docs/b.txt", kNoReplace, 0, RenameEnd::kNone, "inside"},
      {"docs/a.txt", "a.txt", kNoReplace, 0, RenameEnd::kNone, "inside"},
      {"docs/a.txt", "out-dir/a.txt", kNoReplace, EXDEV, RenameEnd::kTo, ""},
      {"docs/a.txt", "out-dir/secret.txt", kReplace, EXDEV, RenameEnd::kTo, ""},
      {"docs/a.txt", Climb() + "/a.txt", kNoReplace, EXDEV, RenameEnd::kTo, ""},
      {"out-dir/secret.txt", "docs/stolen.txt", kNoReplace, EXDEV, RenameEnd::kFrom, ""},
      {Climb() + "/secret.txt", "docs/stolen.txt", kReplace, EXDEV, RenameEnd::kFrom, ""},
      {"docs/a.txt", "docs/..", kNoReplace, EXDEV, RenameEnd::kTo, ""},
      {"docs/..", "x", kNoReplace, EXDEV, RenameEnd::kFrom, ""},
      {"", "x", kNoReplace, EXDEV, RenameEnd::kFrom, ""},
      // A link at the last element moves as itself; what it names stays.
      {"docs/out-file", "docs/moved-link", kNoReplace, 0, RenameEnd::kNone, ""},
      {"out-dir", "moved-dir", kNoReplace, 0, RenameEnd::kNone, ""},
      // Nothing is replaced unless asked for.
      {"docs/a.txt", "docs/in-link", kNoReplace, EEXIST, RenameEnd::kNone, ""},
      {"docs/a.txt", "docs", kNoReplace, EEXIST, RenameEnd::kNone, ""},
      {"docs/a.txt", "docs/in-link", kReplace, 0, RenameEnd::kNone, "inside"},
      {"docs/none.txt", "docs/b.txt", kNoReplace, ENOENT, RenameEnd::kNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    Plant();
    RenameEnd end = RenameEnd::kNone;
    EXPECT_EQ(RenameBeneathFD(root_, c.from, c.to, c.mode, &end), c.err);
    EXPECT_EQ(end, c.end);
    if (!c.at.empty()) {
      auto fd = OpenBeneath(root_, c.to, O_RDONLY | O_NOFOLLOW);
      ASSERT_TRUE(fd) << fd.error().message();
      EXPECT_EQ(ReadFD(fd->get()), c.at);
    }
    if (c.err != 0) {
      EXPECT_TRUE(fs::exists(root_ + "/docs/a.txt"));
    }
    ExpectOutsideUntouched();
  }
  Plant();
  ASSERT_EQ(RenameBeneathFD(root_, "docs/out-file", "docs/moved-link", kNoReplace), 0);
  EXPECT_TRUE(fs::is_symlink(root_ + "/docs/moved-link"));
  EXPECT_EQ(std::string(fs::read_symlink(root_ + "/docs/moved-link")), outside_ + "/secret.txt");
}

TEST_F(BeneathTest, RemovesNothingOutsideTheRoot) {
  // A file through a linked folder or a climb is refused; a link itself
  // goes as a link.
  EXPECT_EQ(UnlinkBeneathFD(root_, "out-dir/secret.txt"), EXDEV);
  EXPECT_EQ(UnlinkBeneathFD(root_, Climb() + "/secret.txt"), EXDEV);
  EXPECT_EQ(UnlinkBeneathFD(root_, "out-dir", true), ENOTDIR);
  EXPECT_EQ(UnlinkBeneathFD(root_, "docs/out-file"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/docs/out-file")));
  auto st = RemoveAllBeneath(root_, "out-dir/x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), ErrEscapesRoot)) << st.error().message();
  ExpectOutsideUntouched();

  // A tree with links to the outside inside it: the links go, what they
  // name stays.
  fs::create_directories(root_ + "/docs/deep/er");
  std::ofstream(root_ + "/docs/deep/er/f.txt") << "f";
  fs::create_symlink(outside_, root_ + "/docs/deep/er/out");
  fs::create_symlink(outside_ + "/secret.txt", root_ + "/docs/deep/s");
  ASSERT_TRUE(RemoveAllBeneath(root_, "docs"));
  EXPECT_FALSE(fs::exists(root_ + "/docs"));
  ASSERT_TRUE(RemoveAllBeneath(root_, "out-dir"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/out-dir")));
  EXPECT_TRUE(RemoveAllBeneath(root_, "none/at/all"));
  ExpectOutsideUntouched();
  // The same by a path: a link at its end goes as a link, a missing path
  // or parent is no error.
  fs::create_directories(root_ + "/tree/sub");
  fs::create_symlink(outside_, root_ + "/tree/sub/out");
  fs::create_symlink(outside_, root_ + "/link");
  ASSERT_TRUE(RemoveTree(root_ + "/tree/"));
  EXPECT_FALSE(fs::exists(root_ + "/tree"));
  ASSERT_TRUE(RemoveTree(root_ + "/link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/link")));
  EXPECT_TRUE(RemoveTree(root_ + "/none"));
  EXPECT_TRUE(RemoveTree(root_ + "/none/at/all"));
  ExpectOutsideUntouched();
}

TEST_F(BeneathTest, RemovesATreeDeeperThanTheDescriptorsItMayOpen) {
  constexpr int kDepth = 2000;
  fs::create_directories(root_ + "/docs/deep");
  ASSERT_TRUE(MakeChain(root_ + "/docs/deep", kDepth));
  kit::Status st;
  {
    FewDescriptors few;
    st = RemoveAllBeneath(root_, "docs/deep");
  }
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/docs/deep")));
  EXPECT_TRUE(fs::exists(root_ + "/docs/a.txt"));
  ExpectOutsideUntouched();
}

TEST_F(BeneathTest, RemovingATreeNeverGoesOnOutsideWhenAFolderIsMovedOrSwapped) {
  // A folder of the tree moved out of the root while the walk is inside
  // it: the walk, climbing back, must not take the outside folder it now
  // lies in for the one it came from and remove its namesakes of the
  // folders still to remove.
  const std::string out = outside_ + "/moved";
  constexpr int kDepth = 400;
  constexpr int kSiblings = 8;
  int moved = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::create_directories(root_ + "/t/p/c");
    fs::create_directories(out);
    for (int i = 0; i < kSiblings; ++i) {
      for (const std::string& base : {root_ + "/t/p", out}) {
        fs::create_directories(base + "/v" + std::to_string(i));
        std::ofstream(base + "/v" + std::to_string(i) + "/keep.txt") << "keep";
      }
    }
    ASSERT_TRUE(MakeChain(root_ + "/t/p/c", kDepth));
    std::string bottom = root_ + "/t/p/c";
    for (int i = 1; i < kDepth; ++i) bottom += "/d";
    // The walk removes the deepest files first: once the bottom's file is
    // gone, it is inside c, with many levels still to climb.
    std::atomic<bool> stop = false;
    std::atomic<bool> did_move = false;
    std::thread mover([&] {
      while (!stop && ::access((bottom + "/f.txt").c_str(), F_OK) == 0) {
      }
      if (!stop && ::rename((root_ + "/t/p/c").c_str(), (out + "/c").c_str()) == 0) did_move = true;
    });
    auto st = RemoveAllBeneath(root_, "t");
    stop = true;
    mover.join();
    if (did_move) {
      ++moved;
      EXPECT_FALSE(st);
    }
    for (int i = 0; i < kSiblings; ++i) {
      EXPECT_TRUE(fs::exists(out + "/v" + std::to_string(i) + "/keep.txt")) << "v" << i;
    }
    ASSERT_TRUE(RemoveAllBeneath(outside_, "moved"));
    ASSERT_TRUE(RemoveAllBeneath(root_, "t"));
  }
  EXPECT_GT(moved, 0);
  // A folder of the tree swapped again and again for a link to the
  // outside: the link goes as a link, the outside stays. (The walk may
  // fail while its names change under it; once they stand still it ends.)
  fs::create_directories(root_ + "/t/a");
  ASSERT_TRUE(MakeChain(root_ + "/t/a", 50));
  fs::create_directories(root_ + "/t/a/d/d/s");
  ASSERT_TRUE(MakeChain(root_ + "/t/a/d/d/s", 50));
  {
    FolderSwapper swapper(root_ + "/t/a/d/d/s", outside_);
    (void)RemoveAllBeneath(root_, "t");
    swapper.Stop();
    EXPECT_GT(swapper.swaps(), 0);
  }
  ExpectOutsideUntouched();
  ASSERT_TRUE(RemoveAllBeneath(root_, "t"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/t")));
  ExpectOutsideUntouched();
}

TEST_F(BeneathTest, NeverRenamesOutsideWhileAParentIsSwapped) {
  constexpr int kAttempts = 3000;
  // Into a folder whose name flips to a link out: every file that moved
  // lies in the real folder, and the outside receives nothing.
  {
    FolderSwapper swapper(root_ + "/dst", outside_);
    int moved = 0;
    for (int i = 0; i < kAttempts; ++i) {
      const std::string name = "f" + std::to_string(i);
      std::ofstream(root_ + "/docs/" + name) << name;
      if (RenameBeneathFD(root_, "docs/" + name, "dst/" + name, RenameMode::kNoReplace) == 0) ++moved;
    }
    swapper.Stop();
    EXPECT_GT(swapper.swaps(), 0);
    EXPECT_GT(moved, 0);
    int inside = 0;
    for (const auto& e : fs::directory_iterator(root_ + "/dst")) inside += e.path().filename().string()[0] == 'f';
    EXPECT_EQ(inside, moved);
    ExpectOutsideUntouched();
  }
  // Out of a folder whose name flips to a link out: the outside file of the
  // same name is never taken in.
  {
    FolderSwapper swapper(root_ + "/src", outside_);
    int stolen = 0;
    for (int i = 0; i < kAttempts; ++i) {
      if (RenameBeneathFD(root_, "src/secret.txt", "docs/s" + std::to_string(i), RenameMode::kReplace) == 0) ++stolen;
    }
    swapper.Stop();
    EXPECT_GT(swapper.swaps(), 0);
    EXPECT_EQ(stolen, 0);
    ExpectOutsideUntouched();
  }
}

// Runs body in a child process in which openat2 answers ENOSYS, as on a
// kernel without it; the child's exit status is the count of failed checks.
int WithoutOpenat2(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(100);
    }
    ::_exit(std::min(body(), 99));
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(BeneathTest, WithoutOpenat2TheCheckedFallbackRefusesTheSameEscapes) {
  const std::string climb = Climb();
  int failed = WithoutOpenat2([&] {
    int bad = 0;
    errno = 0;
    if (::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != ENOSYS) return 99;  // not in force
    RenameEnd end = RenameEnd::kNone;
    bad += RenameBeneathFD(root_, "docs/a.txt", "out-dir/a.txt", RenameMode::kNoReplace, &end) != EXDEV;
    bad += end != RenameEnd::kTo;
    bad += RenameBeneathFD(root_, "out-dir/secret.txt", "docs/s.txt", RenameMode::kReplace, &end) != EXDEV;
    bad += end != RenameEnd::kFrom;
    bad += RenameBeneathFD(root_, climb + "/secret.txt", "docs/s.txt", RenameMode::kReplace) != EXDEV;
    bad += UnlinkBeneathFD(root_, "out-dir/secret.txt") != EXDEV;
    bad += RemoveAllBeneath(root_, "out-dir/x").has_value();
    bad += OpenBeneathFD(root_, "out-dir/secret.txt", O_RDONLY) >= 0;
    bad += RenameBeneathFD(root_, "docs/a.txt", "docs/b.txt", RenameMode::kNoReplace) != 0;
    bad += RenameBeneathFD(root_, "docs/b.txt", "a.txt", RenameMode::kNoReplace) != 0;
    bad += UnlinkBeneathFD(root_, "docs/out-file") != 0;
    bad += MkdirBeneath(root_, "out-dir/new", 0755).has_value();
    bad += !MkdirAllBeneath(root_, "docs/x/y", 0755).has_value();
    // The race of a destination swapped for a link, the same way.
    FolderSwapper swapper(root_ + "/dst", outside_);
    for (int i = 0; i < 1000; ++i) {
      const std::string name = "f" + std::to_string(i);
      std::ofstream(root_ + "/docs/" + name) << name;
      (void)RenameBeneathFD(root_, "docs/" + name, "dst/" + name, RenameMode::kNoReplace);
    }
    swapper.Stop();
    return bad;
  });
  EXPECT_EQ(failed, 0);
  ExpectOutsideUntouched();
  EXPECT_TRUE(fs::exists(root_ + "/a.txt"));
  EXPECT_TRUE(fs::is_directory(root_ + "/docs/x/y"));
}

TEST(CopyFDTest, CopiesTheRestOfTheSource) {
  std::string dir = TempFolder();
  std::ofstream(dir + "/in") << std::string(300000, 'x') + "end";
  FD in(::open((dir + "/in").c_str(), O_RDONLY));
  FD out(::open((dir + "/out").c_str(), O_WRONLY | O_CREAT, 0600));
  bool is_read = false;
  EXPECT_EQ(CopyFD(in.get(), out.get(), is_read), 0);
  EXPECT_EQ(fs::file_size(dir + "/out"), 300003u);
  fs::remove_all(dir);
}

TEST(ReadFileUpToTest, ReadsAtMostTheLimit) {
  std::string dir = TempFolder();
  const std::string body = std::string(40000, 'x') + "end";
  std::ofstream(dir + "/f") << body;
  struct Case {
    size_t limit;
    std::string want;
  } cases[] = {{0, ""}, {5, "xxxxx"}, {body.size(), body}, {body.size() + 1, body}, {SIZE_MAX, body}};
  for (const auto& c : cases) {
    auto got = ReadFileUpTo(dir + "/f", c.limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.limit;
  }
  // Files that tell no size are read to their end.
  auto proc = ReadFile("/proc/self/status");
  ASSERT_TRUE(proc);
  EXPECT_NE(proc->find("VmRSS"), std::string::npos);
  EXPECT_FALSE(ReadFileUpTo(dir + "/none", 10));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace internal::platform
