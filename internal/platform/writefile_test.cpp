/*
 * Runs the file writers and readers against real temporary folders holding links, FIFOs, folders
 * and a full disk. A test usually plants an obstacle, makes one call, then checks the result or
 * error, the bytes, the mode bits, and the sorted list of names, which would betray a leftover
 * temporary file. Where a write could escape, a second folder outside the root is checked as well.
 * Nothing is shared between tests but the process itself, so one that changes the umask puts it
 * back.
 */
#include "internal/platform/writefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/newfile.h"
#include "internal/platform/syserror.h"
#include "testing/fixtures/folderswap.h"
#include "testing/fixtures/smalldisk.h"
#include "testing/fixtures/tempdir.h"

namespace internal::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::fixtures::FolderSwapper;
using ::testing::fixtures::TempDir;

// Uses lstat, so a link reports itself and not its target; the S_ISLNK and S_ISREG checks depend
// on that. The result holds the file type as well as the permissions, hence the 07777 mask at
// callers that compare modes. After a failed lstat the test is marked failed and 0 comes back.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// The names in a folder, so that a test sees no temporary file is left.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // The iterator gives names in no fixed order, so they are sorted to compare with literal lists.
  // It does list names that begin with a dot, so a hidden temporary file would show.
  std::sort(out.begin(), out.end());
  return out;
}

// Every placement of something hostile at or on the way to the file a
// write makes: nothing outside the root is written, and the file lands as
// a regular file (or the write is refused as an escape).
TEST(WriteFileBeneath, HostilePlacements) {
  struct Case {
    std::string name;
    std::string rel;                                        // what is written
    std::function<void(const TempDir& root, const TempDir& out)> plant;
    bool lands;                                             // else refused as an escape
  };
  // The two links at the final name fail in different ways if followed: the first would change
  // victim, while the dangling one would create "new" outside, which only the listing of names
  // reveals.
  std::vector<Case> cases = {
      {"link at the final name", "f.txt",
       [](const TempDir& r, const TempDir& o) { r.Link(o.Path("victim"), "f.txt"); }, true},
      {"dangling link at the final name", "f.txt",
       [](const TempDir& r, const TempDir& o) { r.Link(o.Path("new"), "f.txt"); }, true},
      {"FIFO at the final name", "f.txt",
       [](const TempDir& r, const TempDir&) { ASSERT_EQ(::mkfifo(r.Path("f.txt").c_str(), 0600), 0); }, true},
      {"link as a folder on the way", "sub/f.txt",
       [](const TempDir& r, const TempDir& o) { r.Link(o.path(), "sub"); }, false},
      {"link deeper on the way", "a/sub/f.txt",
       [](const TempDir& r, const TempDir& o) {
         r.Mkdir("a");
         r.Link(o.path(), "a/sub");
       },
       false},
      {"link that stays inside", "in/f.txt",
       [](const TempDir& r, const TempDir&) {
         // Refused although its target lies within the root: what counts is that a link is on the
         // way, not where it leads.
         r.Mkdir("real");
         r.Link(r.Path("real"), "in");
       },
       false},
      {"climb out", "../f.txt", [](const TempDir&, const TempDir&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("wf-root"), out("wf-out");
    out.Write("victim", "untouched");
    c.plant(root, out);
    WriteOptions opts;
    opts.mode = 0640;
    // With folder making on, a link standing where a folder is expected must still be refused, not
    // taken for a missing folder.
    opts.make_dirs = true;
    auto st = WriteFileBeneath(root.path(), c.rel, "payload", opts);
    EXPECT_EQ(out.Read("victim"), "untouched");
    EXPECT_EQ(Names(out.path()), std::vector<std::string>{"victim"});
    if (c.lands) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_TRUE(S_ISREG(ModeOf(root.Path(c.rel))));
      EXPECT_EQ(ModeOf(root.Path(c.rel)) & 07777, 0640u);
      EXPECT_EQ(root.Read(c.rel), "payload");
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(ErrEscapesRoot)) << st.error().message();
    }
  }
}

// A root named by the user may itself be a link; only below it nothing is
// followed.
TEST(WriteFileBeneath, RootMayBeALink) {
  TempDir real("wf-real"), names("wf-names");
  names.Link(real.path(), "chosen");
  WriteOptions opts;
  opts.make_dirs = true;
  // Differs from the 0700 default, so both new folders must have got their mode from this option.
  opts.dir_mode = 0751;
  ASSERT_TRUE(WriteFileBeneath(names.Path("chosen"), "new/deeper/f.txt", "x", opts));
  EXPECT_EQ(real.Read("new/deeper/f.txt"), "x");
  EXPECT_EQ(ModeOf(real.Path("new")) & 07777, 0751u);
  EXPECT_EQ(ModeOf(real.Path("new/deeper")) & 07777, 0751u);
}

TEST(WriteFileBeneath, ModesAndExistingNames) {
  TempDir root("wf-modes");
  root.Write("kept", "old");
  // 0751 differs from the 0600 a write uses by default, so finding it again after the replacement
  // shows that it was carried over from the old file.
  ASSERT_EQ(::chmod(root.Path("kept").c_str(), 0751), 0);

  // The mode asked for is set whatever the umask.
  mode_t old = ::umask(077);
  WriteOptions wide;
  wide.mode = 0644;
  // Under umask 077 a plain open with 0644 would give 0600. The result is only looked at once the
  // old umask is back, because a failing ASSERT returns at once and would leave 077 set for the
  // tests that follow.
  auto st = WriteFileBeneath(root.path(), "wide", "w", wide);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ModeOf(root.Path("wide")) & 07777, 0644u);

  WriteOptions keep_mode;
  keep_mode.keep_mode = true;
  ASSERT_TRUE(WriteFileBeneath(root.path(), "kept", "new", keep_mode));
  EXPECT_EQ(root.Read("kept"), "new");
  EXPECT_EQ(ModeOf(root.Path("kept")) & 07777, 0751u);

  WriteOptions no_replace;
  no_replace.existing = Existing::kKeep;
  auto kept = WriteFileBeneath(root.path(), "kept", "other", no_replace);
  ASSERT_FALSE(kept);
  // The taken name is reported by the placing step, hence "rename"; a folder at the final name,
  // further down, is reported as "open".
  EXPECT_EQ(kept.error().message(), "rename " + root.Path("kept") + ": file exists");
  EXPECT_EQ(root.Read("kept"), "new");
  root.Link("/nonexistent-target", "link");
  // The link's target does not exist, yet the name itself is taken, and that is enough for kKeep
  // to refuse.
  EXPECT_FALSE(WriteFileBeneath(root.path(), "link", "other", no_replace));
  EXPECT_TRUE(S_ISLNK(ModeOf(root.Path("link"))));

  // A folder at the final name stays.
  root.Mkdir("dir");
  auto dir = WriteFileBeneath(root.path(), "dir", "x");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "open " + root.Path("dir") + ": is a directory");
  EXPECT_TRUE(root.IsDir("dir"));
  EXPECT_EQ(Names(root.path()), (std::vector<std::string>{"dir", "kept", "link", "wide"}));
}

TEST(PendingFile, StreamsAndCommitsOrAbandons) {
  TempDir root("wf-pending"), out("wf-pending-out");
  out.Write("victim", "untouched");
  // A link left at the fixed temporary name is removed as a link.
  root.Link(out.Path("victim"), "v.mp4.part");
  WriteOptions opts;
  opts.temp_name = "v.mp4.part";
  opts.mode = 0644;
  auto file = PendingFile::Create(root.path(), "v.mp4", opts);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_TRUE(S_ISREG(ModeOf(root.Path("v.mp4.part"))));
  ASSERT_TRUE(file->Write("one,"));
  ASSERT_TRUE(file->Write("two"));
  EXPECT_FALSE(root.Exists("v.mp4"));
  // Commit is called on the new object, so the open file, both names and the options must all have
  // come along with the move.
  PendingFile moved = std::move(*file);
  ASSERT_TRUE(moved.Commit());
  EXPECT_EQ(root.Read("v.mp4"), "one,two");
  EXPECT_EQ(ModeOf(root.Path("v.mp4")) & 07777, 0644u);
  EXPECT_EQ(out.Read("victim"), "untouched");
  EXPECT_EQ(Names(root.path()), std::vector<std::string>{"v.mp4"});

  {
    // Neither committed nor abandoned: leaving the block runs the destructor, which has to remove
    // the temporary file before the names are listed below.
    auto dropped = PendingFile::Create(root.path(), "w.mp4", {});
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->Write("partial"));
  }
  auto abandoned = PendingFile::Create(root.path(), "x.mp4", {});
  ASSERT_TRUE(abandoned);
  abandoned->Abandon();
  EXPECT_EQ(Names(root.path()), std::vector<std::string>{"v.mp4"});
}

// A folder on the way swapped for a link to outside, over and over while
// files are written: none lands outside.
TEST(WriteFileBeneath, FolderSwappedMeanwhile) {
  TempDir root("wf-race"), out("wf-race-out");
  FolderSwapper swapper(root.Path("sub"), out.path());
  // Goes on until both 400 writes and 20 swaps are done, so that a slow swapper still gets its
  // turns. A single write may land or be refused, depending on the moment, so its result is
  // dropped.
  for (int i = 0; i < 400 || swapper.swaps() < 20; ++i) {
    (void)WriteFileBeneath(root.path(), "sub/f" + std::to_string(i % 8), "x");
    // Ends the loop even if the swapper never reaches 20 swaps.
    if (i > 100000) break;
  }
  swapper.Stop();
  EXPECT_TRUE(Names(out.path()).empty());
}

TEST(OpenRegular, RefusesWhatIsNoRegularFile) {
  TempDir d("wf-read");
  d.Write("plain", "text");
  // The target is a plain file that can be read, so a refusal can only be due to the link.
  d.Link(d.Path("plain"), "link");
  ASSERT_EQ(::mkfifo(d.Path("fifo").c_str(), 0600), 0);
  d.Mkdir("dir");
  auto ok = ReadFile(d.Path("plain"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "text");
  // A FIFO without a writer would hold a blocking open for good.
  for (const char* rel : {"link", "fifo"}) {
    SCOPED_TRACE(rel);
    auto got = ReadFile(d.Path(rel));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrNotRegular)) << got.error().message();
    EXPECT_EQ(got.error().message(), "open " + d.Path(rel) + ": not a regular file");
  }
  auto dir = ReadFile(d.Path("dir"));
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().Is(ErrNotRegular));
  // A folder fails with "read" where the link and the FIFO fail with "open", but all three are
  // ErrNotRegular. A missing file is ErrNotExist instead.
  EXPECT_EQ(dir.error().message(), "read " + d.Path("dir") + ": is a directory");
  EXPECT_TRUE(ReadFile(d.Path("missing")).error().Is(ErrNotExist));
}

TEST(CreateNewFile, NeverReplaces) {
  TempDir d("wf-new");
  std::string bytes = "key";
  // Only a view of the storage in bytes, which must stay alive and unchanged through the three
  // calls.
  std::span<const unsigned char> span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EXPECT_EQ(CreateNewFile(d.Path("k"), span).outcome, NewFile::kMade);
  EXPECT_EQ(ModeOf(d.Path("k")) & 07777, 0600u);
  d.Write("other", "there");
  EXPECT_EQ(CreateNewFile(d.Path("other"), span).outcome, NewFile::kExists);
  EXPECT_EQ(d.Read("other"), "there");
  d.Link("/nonexistent-target", "dangling");
  // A dangling link counts as an existing name; following it would have created the target, which
  // the next check rules out.
  EXPECT_EQ(CreateNewFile(d.Path("dangling"), span).outcome, NewFile::kExists);
  EXPECT_FALSE(fs::exists("/nonexistent-target"));
  EXPECT_EQ(Names(d.path()), (std::vector<std::string>{"dangling", "k", "other"}));
}

TEST(UserMode, LessTheUmaskTheProcessStartedWith) {
  // The umask can only be read by setting it, so it is set to 022 and put back at once. With a
  // umask of 022, for example, UserMode(0777) must give 0755.
  mode_t now = ::umask(022);
  ::umask(now);
  EXPECT_EQ(UserMode(0777), 0777 & ~now);
}

TEST(WriteAll, WritesEveryByte) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // One MiB, far more than a pipe normally holds, so WriteAll has to wait for room on the way.
  // Without the thread reading at the same time it would block for good.
  std::string big(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  });
  // EXPECT and not ASSERT: returning here with the thread not yet joined would end the whole
  // process.
  EXPECT_EQ(WriteAll(fds[1], big), 0);
  ::close(fds[1]);
  // The write end has to be closed first, since only then does read give 0 and let the thread
  // finish. After the join, got can be read without a lock.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got.size(), big.size());
  // A descriptor opened only for reading makes write fail with EBADF, which must come back as the
  // return value.
  int bad = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(WriteAll(bad, "x"), EBADF);
  ::close(bad);
}

// On a disk with no room, a write fails as a full disk at whatever step
// finds no room, and leaves no temporary file and nothing at the final
// name; what was there stays as it was.
TEST(WriteFileBeneath, AFullDiskLeavesNothingHalfWritten) {
  TempDir tmp("fulldisk");
  const std::string disk = tmp.Path("disk");
  fs::create_directories(disk);
  testing::fixtures::SmallDisk small(disk, "256k");
  if (!small.ok()) GTEST_SKIP() << "no disk of the test's own: " << small.why_not();
  // Written before the disk is filled, while there is still room for it.
  ASSERT_TRUE(WriteFileBeneath(disk, "kept.txt", "before"));
  (void)small.Fill("fill");
  // 524288 bytes, twice the size of the 256k disk, so it could not fit even if the filling left
  // some space.
  const std::string big(512 * 1024, 'b');
  auto replaced = WriteFileBeneath(disk, "kept.txt", big);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().HasKind(kit::ErrorKind::kDiskFull)) << replaced.error().message();
  auto added = WriteFileBeneath(disk, "new.txt", big, {.sync = true});
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().HasKind(kit::ErrorKind::kDiskFull)) << added.error().message();
  {
    auto pending = PendingFile::Create(disk, "pending.txt");
    // Making the empty temporary file is expected to succeed even now; it is the write that meets
    // the full disk.
    ASSERT_TRUE(pending) << pending.error().message();
    auto wrote = pending->Write(big);
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(wrote.error().HasKind(kit::ErrorKind::kDiskFull)) << wrote.error().message();
  }
  // The block above has ended, so the destructor of pending has already removed its temporary
  // file.
  EXPECT_EQ(Names(disk), (std::vector<std::string>{"fill", "kept.txt"}));
  EXPECT_EQ(tmp.Read("disk/kept.txt"), "before");
}

TEST(WriteError, AFullDiskOrQuotaIsOfItsOwnKind) {
  struct Case {
    int err;
    bool full;
  } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EIO, false}, {EACCES, false}, {EROFS, false}, {ENOENT, false}};
  for (const auto& c : cases) {
    // The kind depends on the errno alone: each of the six is tried with all four steps, 24 errors
    // in all, and SyscallError must sort them the same way.
    for (auto step : {WriteFailure::kFolder, WriteFailure::kCreate, WriteFailure::kWrite, WriteFailure::kPlace}) {
      kit::Error err = WriteError({step, c.err}, "/d/f");
      EXPECT_EQ(err.HasKind(kit::ErrorKind::kDiskFull), c.full) << err.message();
    }
    EXPECT_EQ(SyscallError("fsync", c.err).HasKind(kit::ErrorKind::kDiskFull), c.full) << c.err;
  }
}

}  // namespace
}  // namespace internal::platform
