/*
 * Exercises the library from end to end: real folders on disk, the stored rows, and fakes for the
 * pickers, the desktop openers and the content index. Most tests write files, call UseWorkspace to
 * set the root and scan it, act through the service or a facet, and then compare the disk with the
 * rows. Files written after that scan have no row until List or Scan picks them up, so several
 * tests list a folder before looking up its ids. Failures are brought about through repo_->fail
 * and disk_->Refuse, and the scan hook places operations between a scan's walk and its snapshot.
 * The link tests check that nothing outside the library is read into it or changed.
 */
#include "app/archive/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/archive/testutil_test.h"
#include "app/store/errors.h"
#include "kit/json.h"
#include "testing/fixtures/folderswap.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"

namespace app::archive {
namespace {

// The next change, waiting up to 5 s.
std::optional<kit::Change> ReceiveChange(kit::ChangeQueue& q) {
  // The time limit turns a change that never comes into a failed assertion instead of a test that
  // hangs.
  auto [ctx, cancel] = kit::WithTimeout(kit::Context::Background(), std::chrono::seconds(5));
  auto r = q.Receive(ctx);
  cancel();
  if (!r) return std::nullopt;
  return *r;
}

// Before a folder is chosen, state queries and scans succeed with nothing, while a listing is
// refused with the "not set" error that callers can match.
TEST_F(ArchiveTest, NoWorkspaceGivesZeroStateAndRefusals) {
  auto v = svc_->Workspace(ctx_);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->RootPath, "");
  EXPECT_EQ(v->EntryCount, 0);
  auto root = svc_->RootPath(ctx_);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, "");
  EXPECT_TRUE(svc_->Scan(ctx_));
  auto l = svc_->List(ctx_, "", false);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(store::ErrArchiveWorkspaceNotSet));
  auto r = catalog_->ListRecent(ctx_, 10);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // A cancelled dialog answers before the workspace is looked at.
  auto imp = imports_->PickAndImportFiles(ctx_, "");
  ASSERT_TRUE(imp);
  EXPECT_TRUE(imp->Cancelled);
}

TEST_F(ArchiveTest, RootPathIsTheWorkspaceRootWithoutItsTotals) {
  ws_.Write("a.md", "a");
  UseWorkspace();
  auto v = svc_->Workspace(ctx_);
  ASSERT_TRUE(v);
  // With both totals made to fail, RootPath can succeed only if it does not ask for them.
  repo_->fail = {"CountEntries", "SumFileSizes"};
  auto root = svc_->RootPath(ctx_);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, v->RootPath);
  EXPECT_FALSE(root->empty());
  // Only "not set" becomes an empty root; a repository failure must stay an error.
  repo_->fail = {"GetWorkspace"};
  EXPECT_FALSE(svc_->RootPath(ctx_));
}

// Each call spoils one argument and keeps the others valid, so the message proves which check
// answered.
TEST_F(ArchiveTest, NewChecksItsArguments) {
  auto picker = std::make_shared<FuncPicker>([] { return kit::Result<PickResult>(PickResult{}); });
  auto files = std::make_shared<FuncFilePicker>([] { return kit::Result<FilePickResult>(FilePickResult{}); });
  EXPECT_EQ(Service::New(nullptr, picker, files, std::chrono::minutes(1), disk_).error().message(),
            "archive repository is required");
  EXPECT_EQ(Service::New(repo_, nullptr, files, std::chrono::minutes(1), disk_).error().message(),
            "directory picker is required");
  EXPECT_EQ(Service::New(repo_, picker, nullptr, std::chrono::minutes(1), disk_).error().message(),
            "file picker is required");
  EXPECT_EQ(Service::New(repo_, picker, files, std::chrono::seconds(0), disk_).error().message(),
            "archive scan interval must be > 0");
  EXPECT_EQ(Service::New(repo_, picker, files, std::chrono::minutes(1), nullptr).error().message(),
            "archive disk is required");
}

TEST_F(ArchiveTest, ScanRecordsExactlyTheAllowedItemsAndNothingBeyondALink) {
  // The ignored folders stand beside near misses: "dist.txt" must stay although "dist" is ignored,
  // which shows that whole names are compared and not prefixes.
  ws_.Write("node_modules/x.js", "x");
  ws_.Write(".git/config", "x");
  ws_.Write("dist/app.js", "x");
  ws_.Write("Bin/tool.sh", "x");
  ws_.Write("dist.txt", "dist");
  ws_.Write("docs/a.md", "hello");
  ws_.Link("/etc", "etc_link");
  ws_.Link("/etc/passwd", "passwd_link");
  // Subscribed before the first scan, so that its change is not missed.
  auto [q, cancel] = svc_->Subscribe();
  UseWorkspace();
  EXPECT_EQ(AllRows(), (std::vector<std::string>{"Bin", "Bin/tool.sh", "dist.txt", "docs", "docs/a.md", "etc_link",
                                                 "passwd_link"}));
  // The link points to a folder but is recorded as a plain item, so the scan has no reason to
  // enter it.
  EXPECT_FALSE(ByPath("etc_link").IsDir);
  auto c = ReceiveChange(*q);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Type, "updated");
  EXPECT_EQ(c->ID("entry_id"), "");
  // One scan sends one change, however many rows it wrote.
  EXPECT_FALSE(q->TryReceive());
  cancel();

  // The same links are now tried through listing, serving, opening and creating; each of these has
  // to refuse by itself, since the rows for the links do exist.
  auto listed = svc_->List(ctx_, "etc_link", false);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "archive path escapes workspace: etc_link");
  auto served = svc_->FilePath(ctx_, ByPath("passwd_link").ID);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "archive path escapes workspace: passwd_link");
  auto opened = opener_->Open(ctx_, ByPath("passwd_link").ID);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened_.empty());
  auto created = changes_->Create(ctx_, "etc_link/x.md", "x", {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "archive path escapes workspace: etc_link/x.md");
  EXPECT_FALSE(std::filesystem::exists("/etc/x.md"));
  // The refused calls must not have added rows: still the seven of the scan.
  EXPECT_EQ(AllRows().size(), 7u);

  auto view = svc_->Workspace(ctx_);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->EntryCount, 7);
  EXPECT_EQ(view->LastScanError, "");
  EXPECT_FALSE(view->LastScannedAt.IsZero());
}

// A folder that cannot be read is skipped and reported; the rest of the
// tree is scanned, and what the library held of the folder stays with its
// metadata until it can be read again.
TEST_F(ArchiveTest, AnUnreadableFolderIsSkippedAndReportedAndTheRestIsScanned) {
  ws_.Write("a/x.md", "x");
  ws_.Write("b/y.md", "y");
  UseWorkspace();
  std::string kept = ByPath("a/x.md").ID;
  ArchiveEntry y = ByPath("b/y.md");
  // Metadata that only the database holds; it would be lost if the folder's rows were dropped and
  // created again later.
  ASSERT_TRUE(catalog_->UpdateMeta(ctx_, y.ID, {"note", {"t1"}}));
  ws_.Write("b/z.md", "z");
  ws_.Write("c/new.md", "new");
  disk_->Refuse(ws_.Path("b"), EACCES);
  // Refused before it is created, so the scan meets a locked folder that the library has never
  // held.
  disk_->Refuse(ws_.Path("a/locked"), EACCES);
  ws_.Mkdir("a/locked");

  auto s = svc_->Scan(ctx_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(ByPath("a/x.md").ID, kept);
  EXPECT_TRUE(HasRow("c/new.md"));
  // The locked folder gets its own row, because its parent could be read; only its content is
  // unknown.
  EXPECT_TRUE(HasRow("a/locked"));
  ArchiveEntry still = ByPath("b/y.md");
  EXPECT_EQ(still.ID, y.ID);
  EXPECT_EQ(still.Summary, "note");
  // The new file is on disk, but the kept rows come from the database, so it cannot appear yet.
  EXPECT_FALSE(HasRow("b/z.md"));
  auto view = svc_->Workspace(ctx_);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->LastScanError, "");
  ASSERT_EQ(view->Skipped.size(), 2u);
  // The refusals are reported in the order of the walk: "a/locked" comes before "b".
  EXPECT_EQ(view->Skipped[0].path, "a/locked");
  EXPECT_EQ(view->Skipped[0].error.message(), "open " + ws_.Path("a/locked") + ": permission denied");
  EXPECT_EQ(view->Skipped[1].path, "b");

  // Readable again, the folder is scanned and nothing is reported.
  disk_->Refuse(ws_.Path("b"), 0);
  disk_->Refuse(ws_.Path("a/locked"), 0);
  ASSERT_TRUE(svc_->Scan(ctx_));
  EXPECT_TRUE(HasRow("b/z.md"));
  EXPECT_EQ(ByPath("b/y.md").ID, y.ID);
  EXPECT_TRUE(svc_->Workspace(ctx_)->Skipped.empty());

  // A scan that cannot read the folder itself fails, and reports no skips
  // of an earlier scan.
  disk_->Refuse(ws_.Path("b"), EACCES);
  ASSERT_TRUE(svc_->Scan(ctx_));
  EXPECT_EQ(svc_->Workspace(ctx_)->Skipped.size(), 1u);
  disk_->Refuse(ws_.path(), EACCES);
  EXPECT_FALSE(svc_->Scan(ctx_));
  view = svc_->Workspace(ctx_);
  EXPECT_NE(view->LastScanError, "");
  EXPECT_TRUE(view->Skipped.empty());
  // A failed scan replaces nothing, so the rows of the last good one remain.
  EXPECT_TRUE(HasRow("b/z.md"));
}

// A folder moved while a scan walks is walked again where it went; a part
// of it that cannot be read there keeps its rows too.
TEST_F(ArchiveTest, AFolderMovedDuringAScanKeepsWhatCannotBeReadWhereItWent) {
  ws_.Write("m/locked/x.md", "x");
  ws_.Mkdir("target");
  UseWorkspace();
  ArchiveEntry x = ByPath("m/locked/x.md");
  ASSERT_TRUE(catalog_->UpdateMeta(ctx_, x.ID, {"keep", {}}));
  std::string m = ByPath("m").ID;
  // The hook runs after the walk and before the writer lock is taken, so the move can complete
  // here. The walk has already read "m/locked" at its old place without trouble; the refusal
  // concerns only the new place.
  svc_->SetScanHook([&] {
    disk_->Refuse(ws_.Path("target/m/locked"), EACCES);
    auto moved = changes_->Move(ctx_, m, "target");
    EXPECT_TRUE(moved) << moved.error().message();
  });
  ASSERT_TRUE(svc_->Scan(ctx_));
  svc_->SetScanHook(nullptr);
  ArchiveEntry kept = ByPath("target/m/locked/x.md");
  // The same id shows that the row was carried along by the move and then kept, not made anew from
  // the disk.
  EXPECT_EQ(kept.ID, x.ID);
  EXPECT_EQ(kept.Summary, "keep");
  EXPECT_FALSE(HasRow("m/locked/x.md"));
  auto view = svc_->Workspace(ctx_);
  ASSERT_TRUE(view);
  // Only the second look at the moved folder met the refusal, and it must still reach the reported
  // list.
  ASSERT_EQ(view->Skipped.size(), 1u);
  EXPECT_EQ(view->Skipped[0].path, "target/m/locked");
}

TEST_F(ArchiveTest, AScanEndsWithinItsWalkWhenTheContextEnds) {
  ws_.Write("a/x.md", "x");
  ws_.Write("b/y.md", "y");
  UseWorkspace();
  std::string kept = ByPath("a/x.md").ID;
  ws_.Write("b/z.md", "z");
  // A separate context is cancelled, so that ctx_ stays usable for the checks afterwards.
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::vector<std::string> read;
  std::string first = ws_.Path("a");
  // Records each folder that is read and cancels inside the first one, which fixes the point of
  // the stop without any timing.
  disk_->OnList([&](const std::string& dir) {
    read.push_back(dir);
    if (dir == first) cancel();  // the shutdown comes while the walk is in "a"
  });
  testing::fixtures::LogCapture log;
  auto s = svc_->Scan(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kit::ErrCanceled)) << s.error().message();
  EXPECT_EQ(std::find(read.begin(), read.end(), ws_.Path("b")), read.end());  // never reached
  // A stop is neither logged nor, as checked below, stored as a scan error.
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(ByPath("a/x.md").ID, kept);
  // The half-finished walk must not have replaced the stored rows.
  EXPECT_FALSE(HasRow("b/z.md"));
  EXPECT_EQ(svc_->Workspace(ctx_)->LastScanError, "");
}

TEST_F(ArchiveTest, ListingResyncsOneLevelAndRescanKeepsMetadata) {
  ws_.Write("docs/a.md", "a");
  UseWorkspace();
  ArchiveEntry a = ByPath("docs/a.md");
  ASSERT_TRUE(catalog_->UpdateMeta(ctx_, a.ID, {"note", {"t1"}}));
  ASSERT_TRUE(catalog_->SetColor(ctx_, a.ID, " red "));
  // Written after the scan, so only the listing's own look at the disk can find it.
  ws_.Write("docs/b.md", "b");
  std::filesystem::remove(ws_ / "docs/a.md.none");
  auto l = svc_->List(ctx_, "docs", false);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].ID, a.ID);
  // The colour was given as " red ", so the blanks are trimmed before it is stored.
  EXPECT_EQ((*l)[0].Color, "red");
  ASSERT_TRUE(svc_->Scan(ctx_));
  ArchiveEntry again = ByPath("docs/a.md");
  EXPECT_EQ(again.ID, a.ID);
  EXPECT_EQ(again.Summary, "note");
  ASSERT_EQ(again.Tags.size(), 1u);
  auto missing = svc_->List(ctx_, "gone", false);
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix; the rest of the message is the system's own text.
  EXPECT_EQ(missing.error().message().rfind("stat archive dir " + ws_.Path("gone") + ": ", 0), 0u);
}

TEST_F(ArchiveTest, CreateRegistersParentsAndRefusesTakenPaths) {
  UseWorkspace();
  auto [q, cancel] = svc_->Subscribe();
  // The tags are trimmed, empty ones are dropped and duplicates merged: "x", " x ", "" and "y"
  // leave two.
  auto e = changes_->Create(ctx_, "a/b/c.md", "hi", {"  sum  ", {"x", " x ", "", "y"}});
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->ParentPath, "a/b");
  EXPECT_EQ(e->Summary, "sum");
  ASSERT_EQ(e->Tags.size(), 2u);
  EXPECT_TRUE(ByPath("a").IsDir);
  EXPECT_TRUE(ByPath("a/b").IsDir);
  EXPECT_EQ(ws_.Read("a/b/c.md"), "hi");
  auto c = ReceiveChange(*q);
  ASSERT_TRUE(c);
  // The parents "a" and "a/b" were registered as well, but the first change names the file that
  // was asked for.
  EXPECT_EQ(c->Type, "created");
  EXPECT_EQ(c->ID("entry_id"), e->ID);
  cancel();
  // A taken path is refused rather than renamed, and the first content must survive.
  auto again = changes_->Create(ctx_, "a/b/c.md", "other", {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(store::ErrArchiveEntryExists));
  EXPECT_EQ(again.error().message(), "archive entry already exists: a/b/c.md");
  EXPECT_EQ(ws_.Read("a/b/c.md"), "hi");
  // "." normalises to the root, which cannot be created.
  EXPECT_EQ(changes_->Create(ctx_, ".", "", {}).error().message(), "archive path is required");
  EXPECT_EQ(changes_->Create(ctx_, "x/.env", "", {}).error().message(), "archive path is not allowed: x/.env");
}

TEST_F(ArchiveTest, MkdirTakesTheNextFreeName) {
  UseWorkspace();
  auto first = changes_->Mkdir(ctx_, "", "资料");
  ASSERT_TRUE(first) << first.error().message();
  // "." names the root and the blanks are trimmed, so this asks for the same folder again and gets
  // the numbered name.
  auto second = changes_->Mkdir(ctx_, ".", " 资料 ");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->RelPath, "资料 (2)");
  // Made on disk only. A name counts as taken even when the library has no row for it.
  ws_.Mkdir("docs");
  auto unregistered = changes_->Mkdir(ctx_, "", "docs");
  ASSERT_TRUE(unregistered);
  EXPECT_EQ(unregistered->RelPath, "docs (2)");
  // The other way round, a parent without a row is not accepted although it exists on disk.
  auto into_unknown = changes_->Mkdir(ctx_, "docs", "x");
  ASSERT_FALSE(into_unknown);
  EXPECT_TRUE(into_unknown.error().Is(store::ErrArchiveEntryNotFound));
  EXPECT_EQ(changes_->Mkdir(ctx_, "", "a:b").error().message(), "archive entry name is invalid: a:b");
}

TEST_F(ArchiveTest, CopyCarriesSummaryAndTagsUnderACopyName) {
  ws_.Write("报告.docx", "doc");
  UseWorkspace();
  ArchiveEntry src = ByPath("报告.docx");
  ASSERT_TRUE(catalog_->UpdateMeta(ctx_, src.ID, {"总结", {"重要"}}));
  ASSERT_TRUE(catalog_->SetColor(ctx_, src.ID, "blue"));
  auto copy = changes_->Copy(ctx_, src.ID, "");
  ASSERT_TRUE(copy) << copy.error().message();
  // The suffix goes before the extension, so the copy keeps its file type.
  EXPECT_EQ(copy->RelPath, "报告 - 副本.docx");
  EXPECT_EQ(copy->Summary, "总结");
  ASSERT_EQ(copy->Tags.size(), 1u);
  EXPECT_EQ(copy->Tags[0].Name, "重要");
  // Summary and tags are carried over, the colour is not.
  EXPECT_EQ(copy->Color, "");
  auto copy2 = changes_->Copy(ctx_, src.ID, "");
  ASSERT_TRUE(copy2);
  EXPECT_EQ(copy2->RelPath, "报告 - 副本 (2).docx");

  ws_.Write("photos.old/p.png", "png");
  // The root is listed first to register the folder, then the folder itself to register the file
  // in it.
  ASSERT_TRUE(svc_->List(ctx_, "", false));
  ASSERT_TRUE(svc_->List(ctx_, "photos.old", false));
  // Copies a folder into itself. The source then holds the destination, and the copy must not take
  // in its own output, which the last check of the test confirms.
  auto dir_copy = changes_->Copy(ctx_, ByPath("photos.old").ID, "photos.old");
  ASSERT_TRUE(dir_copy) << dir_copy.error().message();
  EXPECT_EQ(dir_copy->RelPath, "photos.old/photos.old");
  EXPECT_EQ(ws_.Read("photos.old/photos.old/p.png"), "png");
  EXPECT_TRUE(HasRow("photos.old/photos.old/p.png"));
  EXPECT_FALSE(ws_.Exists("photos.old/photos.old/photos.old"));
}

TEST_F(ArchiveTest, CopiesNeverFollowALinkOutOfTheLibrary) {
  testing::fixtures::TempDir out_dir("outside");
  const std::string outside = out_dir.path();
  out_dir.Write("secret.txt", "secret");
  ws_.Write("docs/a.md", "inside");
  // One link leads outside and one stays inside, so the test can tell refusing links altogether
  // from refusing only those that escape.
  ws_.Link(outside + "/secret.txt", "docs/leak.md");
  ws_.Link("a.md", "docs/alias.md");
  ws_.Write("plain/b.md", "b");
  ws_.Link(outside + "/secret.txt", "leak.txt");
  UseWorkspace();
  ASSERT_TRUE(svc_->List(ctx_, "docs", false));

  // A folder holding a link to an outside file, and the link itself.
  auto dir_copy = changes_->Copy(ctx_, ByPath("docs").ID, "");
  ASSERT_FALSE(dir_copy);
  EXPECT_EQ(dir_copy.error().message(), "archive path escapes workspace: docs/leak.md");
  auto file_copy = changes_->Copy(ctx_, ByPath("leak.txt").ID, "");
  ASSERT_FALSE(file_copy);
  EXPECT_EQ(file_copy.error().message(), "archive path escapes workspace: leak.txt");
  // No file of the library holds the outside content.
  for (const auto& e : std::filesystem::recursive_directory_iterator(ws_.Path(""))) {
    if (!e.is_symlink() && e.is_regular_file()) {
      EXPECT_NE(ws_.Read(e.path().lexically_relative(ws_.Path("")).string()), "secret");
    }
  }

  // A link that stays inside is copied as the file it names.
  std::filesystem::remove(ws_.Path("docs/leak.md"));
  ASSERT_TRUE(svc_->List(ctx_, "docs", false));
  auto ok = changes_->Copy(ctx_, ByPath("docs").ID, "plain");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ws_.Read("plain/docs/alias.md"), "inside");
  EXPECT_FALSE(std::filesystem::is_symlink(ws_.Path("plain/docs/alias.md")));

  // A destination folder swapped for a link to the outside takes nothing.
  std::filesystem::remove_all(ws_.Path("plain"));
  std::filesystem::create_directory_symlink(outside, ws_.Path("plain"));
  auto through = changes_->Copy(ctx_, ByPath("docs/a.md").ID, "plain");
  EXPECT_FALSE(through);
  EXPECT_FALSE(std::filesystem::exists(outside + "/a.md"));
}

TEST_F(ArchiveTest, MoveAndRenameKeepIdsAndNeverReplace) {
  ws_.Write("a/x.txt", "x");
  ws_.Mkdir("ab");
  UseWorkspace();
  ArchiveEntry x = ByPath("a/x.txt");
  ASSERT_TRUE(catalog_->UpdateMeta(ctx_, x.ID, {"", {"keep"}}));
  auto into_self = changes_->Move(ctx_, ByPath("a").ID, "a");
  ASSERT_FALSE(into_self);
  EXPECT_EQ(into_self.error().message(), "cannot move archive entry into itself: a");
  // "ab" begins with the letters of "a" but does not lie below it, so this move must be allowed.
  auto moved = changes_->Move(ctx_, ByPath("a").ID, "ab");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->RelPath, "ab/a");
  ArchiveEntry x2 = ByPath("ab/a/x.txt");
  // The id and the tag of the file inside follow when its folder moves.
  EXPECT_EQ(x2.ID, x.ID);
  ASSERT_EQ(x2.Tags.size(), 1u);
  EXPECT_EQ(ws_.Read("ab/a/x.txt"), "x");

  // A case-only rename on a case-sensitive disk meets another file.
  ws_.Write("ab/a/Report.docx", "R");
  // Registers "Report.docx" first; the lower-case file is written afterwards and is therefore
  // known to the disk alone. The rename must still find it and refuse.
  ASSERT_TRUE(svc_->List(ctx_, "ab/a", false));
  ws_.Write("ab/a/report.docx", "r");
  auto clash = changes_->Rename(ctx_, ByPath("ab/a/Report.docx").ID, "report.docx");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Is(store::ErrArchiveEntryExists));
  EXPECT_EQ(ws_.Read("ab/a/report.docx"), "r");
  EXPECT_EQ(ws_.Read("ab/a/Report.docx"), "R");
  std::filesystem::remove(ws_ / "ab/a/report.docx");
  auto renamed = changes_->Rename(ctx_, ByPath("ab/a/Report.docx").ID, " report.docx ");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->RelPath, "ab/a/report.docx");
  EXPECT_EQ(ws_.Read("ab/a/report.docx"), "R");
  for (auto& e : std::filesystem::directory_iterator(ws_ / "ab/a")) {
    // The temporary name used on the way must not be left behind.
    EXPECT_EQ(e.path().filename().string().find(".renaming-"), std::string::npos);
  }
}

TEST_F(ArchiveTest, FailedRenameRecordPutsTheFileBack) {
  ws_.Write("x.txt", "x");
  UseWorkspace();
  // Disk changes come before database changes, so this failure strikes after the file was renamed.
  // The rename has to be taken back, or the file and its row would disagree.
  repo_->fail = {"RenamePath"};
  auto r = changes_->Rename(ctx_, ByPath("x.txt").ID, "y.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "RenamePath failed");
  EXPECT_TRUE(ws_.Exists("x.txt"));
  EXPECT_FALSE(ws_.Exists("y.txt"));
  EXPECT_TRUE(HasRow("x.txt"));
}

// An outside folder with one file of its own, and what it holds.
class Outside {
 public:
  Outside() { dir_.Write("secret.txt", "secret"); }
  const std::string& path() const { return dir_.path(); }
  // The outside holds its secret and nothing else, the secret unchanged.
  void ExpectUntouched() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    // The folder holds a single name, so the unspecified order of the iterator does not matter.
    EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(dir_.Read("secret.txt"), "secret");
  }

 private:
  testing::fixtures::TempDir dir_{"outside"};
};

// The error message of a result, "" for none.
template <typename R>
std::string ErrorOf(const R& r) {
  return r ? "" : r.error().message();
}

// How many regular files lie in the library folder rel, its trash
// included when asked.
size_t FilesUnder(const testing::fixtures::TempDir& ws, const std::string& rel) {
  size_t n = 0;
  // The recursive iterator does not enter linked folders by default, so files reached only through
  // such a link are not counted.
  for (const auto& e : std::filesystem::recursive_directory_iterator(ws.Path(rel))) n += e.is_regular_file() ? 1 : 0;
  return n;
}

TEST_F(ArchiveTest, MovesRenamesAndTrashNeverGoThroughALinkOutOfTheLibrary) {
  Outside out;
  ws_.Write("m/a.md", "a");
  ws_.Mkdir("mdst");
  // Named like the file outside on purpose: an operation that went through the link would find a
  // file there and change it.
  ws_.Write("r/secret.txt", "mine");
  ws_.Write("t/c.md", "c");
  ws_.Write("u/secret.txt", "mine");
  ws_.Write("v.md", "v");
  UseWorkspace();
  for (const char* dir : {"m", "r", "t", "u"}) ASSERT_TRUE(svc_->List(ctx_, dir, false));
  // Put into the trash before any folder is swapped, so that the restore case has something to
  // bring back.
  auto restore_id = changes_->Remove(ctx_, ByPath("t/c.md").ID);
  ASSERT_TRUE(restore_id) << restore_id.error().message();
  auto swap = [&](const std::string& rel) {
    // remove_all deletes a link itself and not its target, so swapping "u" a second time leaves
    // the outside alone.
    std::filesystem::remove_all(ws_.Path(rel));
    std::filesystem::create_directory_symlink(out.path(), ws_.Path(rel));
  };
  struct Case {
    std::string name, planted;  // the folder swapped for a link to the outside
    // A function and not a finished result, so that each operation runs after its folder was
    // swapped.
    std::function<std::string()> run;  // the error
    std::string error;
  } cases[] = {
      {"move into", "mdst", [&] { return ErrorOf(changes_->Move(ctx_, ByPath("m/a.md").ID, "mdst")); },
       "archive path escapes workspace: mdst"},
      {"rename in", "r", [&] { return ErrorOf(changes_->Rename(ctx_, ByPath("r/secret.txt").ID, "x.txt")); },
       "archive path escapes workspace: r/secret.txt"},
      {"move out of", "u", [&] { return ErrorOf(changes_->Move(ctx_, ByPath("u/secret.txt").ID, "")); },
       "archive path escapes workspace: u/secret.txt"},
      {"restore into", "t", [&] { return ErrorOf(changes_->Restore(ctx_, *restore_id)); },
       "archive path escapes workspace: t/c.md"},
      {"remove from", "u", [&] { return ErrorOf(changes_->Remove(ctx_, ByPath("u/secret.txt").ID)); },
       "archive path escapes workspace: u/secret.txt"},
      {"remove into", ".agent/trash", [&] { return ErrorOf(changes_->Remove(ctx_, ByPath("v.md").ID)); },
       "workspace trash " + ws_.Path(".agent/trash") + " lies outside the workspace"},
  };
  // The order matters: the trash folder is swapped last, because the swap deletes what it holds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    swap(c.planted);
    EXPECT_EQ(c.run(), c.error);
    out.ExpectUntouched();
  }
  EXPECT_EQ(ws_.Read("m/a.md"), "a");
  // With the trash refused, the file stays where it was and keeps its row.
  EXPECT_EQ(ws_.Read("v.md"), "v");
  EXPECT_TRUE(HasRow("v.md"));
}

// Here the swap runs alongside the operations, so it can fall between a check and the disk change
// that follows it. The many files give it many chances to do so.
TEST_F(ArchiveTest, MovesNeverLeaveTheLibraryWhileAFolderIsSwappedForALink) {
  constexpr int kFiles = 1000;
  Outside out;
  for (int i = 0; i < kFiles; ++i) ws_.Write("docs/f" + std::to_string(i) + ".md", "f");
  ws_.Mkdir("dst");
  ws_.Write("src/secret.txt", "mine");
  UseWorkspace();
  ASSERT_TRUE(svc_->List(ctx_, "docs", false));
  ASSERT_TRUE(svc_->List(ctx_, "src", false));
  std::vector<std::string> ids;
  for (int i = 0; i < kFiles; ++i) ids.push_back(ByPath("docs/f" + std::to_string(i) + ".md").ID);

  // Into a destination whose name flips to a link out.
  int moved = 0;
  {
    testing::fixtures::FolderSwapper swapper(ws_.Path("dst"), out.path());
    // A move may fail or succeed depending on the moment, so successes are only counted.
    for (const std::string& id : ids) moved += changes_->Move(ctx_, id, "dst").has_value() ? 1 : 0;
    swapper.Stop();
    // Without at least one swap the test would prove nothing.
    EXPECT_GT(swapper.swaps(), 0);
  }
  out.ExpectUntouched();
  // Each file is in one of the two folders: none lost, none doubled.
  EXPECT_EQ(FilesUnder(ws_, "docs") + FilesUnder(ws_, "dst"), size_t(kFiles));
  // A lower bound only: reported moves must have arrived, while a move that reported an error may
  // have left its file there too.
  EXPECT_GE(FilesUnder(ws_, "dst"), size_t(moved));

  // Renames in a source folder whose name flips to a link out that holds a
  // file of the same name.
  {
    std::string id = ByPath("src/secret.txt").ID;
    testing::fixtures::FolderSwapper swapper(ws_.Path("src"), out.path());
    // Alternates between the two names, so each success sets up the next rename; one target name
    // also exists outside.
    for (int i = 0; i < kFiles; ++i) (void)changes_->Rename(ctx_, id, i % 2 ? "secret.txt" : "other.txt");
    swapper.Stop();
    EXPECT_GT(swapper.swaps(), 0);
  }
  out.ExpectUntouched();
  EXPECT_EQ(FilesUnder(ws_, "src"), 1u);
}

TEST_F(ArchiveTest, RestoresNeverLeaveTheLibraryWhileTheirFolderIsSwappedForALink) {
  constexpr int kFiles = 500;
  Outside out;
  for (int i = 0; i < kFiles; ++i) ws_.Write("docs/g" + std::to_string(i) + ".md", "g");
  UseWorkspace();
  ASSERT_TRUE(svc_->List(ctx_, "docs", false));
  std::vector<std::string> trash;
  // Everything goes to the trash before the swapping starts, so only the restores meet it.
  for (int i = 0; i < kFiles; ++i) {
    auto id = changes_->Remove(ctx_, ByPath("docs/g" + std::to_string(i) + ".md").ID);
    ASSERT_TRUE(id) << id.error().message();
    trash.push_back(*id);
  }
  int restored = 0;
  {
    testing::fixtures::FolderSwapper swapper(ws_.Path("docs"), out.path());
    for (const std::string& id : trash) restored += changes_->Restore(ctx_, id).has_value() ? 1 : 0;
    swapper.Stop();
    EXPECT_GT(swapper.swaps(), 0);
  }
  out.ExpectUntouched();
  // Every file is back in its folder or still in the trash.
  EXPECT_EQ(FilesUnder(ws_, "docs") + FilesUnder(ws_, ".agent/trash"), size_t(kFiles));
  EXPECT_GE(FilesUnder(ws_, "docs"), size_t(restored));
}

kit::OrderedJSON trashPayload(store::ArchiveRepository& repo, const kit::Context& ctx, const std::string& id) {
  auto t = repo.GetTrash(ctx, id);
  // The payload is parsed with its key order kept, because a test checks that order.
  EXPECT_TRUE(t);
  return *kit::ParseOrderedJSON(t->Payload);
}

TEST_F(ArchiveTest, RemoveAndRestoreBringBackIdsAndMetadata) {
  ws_.Write("docs/a.md", "a");
  ws_.Mkdir("docs/sub");
  UseWorkspace();
  ArchiveEntry docs = ByPath("docs"), a = ByPath("docs/a.md");
  ASSERT_TRUE(catalog_->UpdateMeta(ctx_, a.ID, {"s", {"t"}}));
  ASSERT_TRUE(catalog_->SetColor(ctx_, a.ID, "mint"));
  // Opening sets the access time, so the restore has a value to bring back; "before" is taken only
  // afterwards.
  ASSERT_TRUE(opener_->Open(ctx_, a.ID));
  ArchiveEntry before = ByPath("docs/a.md");
  // Delete refuses a folder that still has entries, here "a.md" and "sub"; Remove below takes the
  // whole tree to the trash.
  auto del = changes_->Delete(ctx_, docs.ID);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "cannot delete directory docs: it still has 2 entries");
  auto [q, cancel] = svc_->Subscribe();
  auto trash_id = changes_->Remove(ctx_, " " + docs.ID + " ");
  ASSERT_TRUE(trash_id) << trash_id.error().message();
  auto c = ReceiveChange(*q);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Type, "deleted");
  EXPECT_EQ(c->ID("entry_id"), docs.ID);
  cancel();
  EXPECT_FALSE(ws_.Exists("docs"));
  EXPECT_FALSE(HasRow("docs/a.md"));
  auto record = store_->Archive()->GetTrash(ctx_, *trash_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->TrashPath.rfind(".agent/trash/", 0), 0u);
  EXPECT_TRUE(ws_.Exists(record->TrashPath + "/a.md"));
  kit::OrderedJSON payload = trashPayload(*store_->Archive(), ctx_, *trash_id);
  // Three entries: the folder itself, its file and its subfolder.
  ASSERT_EQ(payload["entries"].size(), 3u);
  std::vector<std::string> keys;
  for (auto& [k, v] : payload["entries"][0].items()) keys.push_back(k);
  // Pins the names and the order of the stored keys. Records already in a user's trash have this
  // form, so a changed name would affect them.
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "RelPath", "ParentPath", "Name", "IsDir", "Size", "ModTime", "Summary",
                                            "HasDirChild", "Tags", "Color", "AccessedAt", "CreatedAt", "UpdatedAt"}));
  EXPECT_EQ(payload["entries"][0]["RelPath"], "docs");
  // The index is told about each of the three removed entries, not only the folder.
  EXPECT_EQ(index_->removed.size(), 3u);

  auto restored = changes_->Restore(ctx_, *trash_id);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->ID, docs.ID);
  ArchiveEntry after = ByPath("docs/a.md");
  EXPECT_EQ(after.ID, a.ID);
  EXPECT_EQ(after.Color, "mint");
  EXPECT_EQ(after.Summary, "s");
  EXPECT_EQ(after.AccessedAt, before.AccessedAt);
  // A restore puts the old times back and does not count as an update.
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  ASSERT_EQ(after.Tags.size(), 1u);
  EXPECT_EQ(ws_.Read("docs/a.md"), "a");
  // The first restore used up the record.
  auto twice = changes_->Restore(ctx_, *trash_id);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(store::ErrArchiveTrashNotFound));
}

TEST_F(ArchiveTest, RestoreLeavesOutDeletedTagsAndRefusesAnotherRoot) {
  ws_.Write("a.md", "a");
  UseWorkspace();
  ArchiveEntry a = ByPath("a.md");
  ASSERT_TRUE(catalog_->UpdateMeta(ctx_, a.ID, {"", {"gone", "kept"}}));
  auto trash_id = changes_->Remove(ctx_, a.ID);
  ASSERT_TRUE(trash_id);
  // The tag is deleted while the file that carries it lies in the trash; the restore must leave it
  // out rather than fail or create it again.
  ASSERT_TRUE(catalog_->DeleteTag(ctx_, store_->Archive()->GetTagByName(ctx_, "gone")->ID));
  testing::fixtures::TempDir other("archother");
  // Trash belongs to the root it was taken from, so restoring under another root is refused, and
  // the record must outlive that refusal.
  ASSERT_TRUE(svc_->SetWorkspace(ctx_, other.path()));
  auto mismatch = changes_->Restore(ctx_, *trash_id);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "archive trash workspace mismatch");
  // The same folder spelled with a trailing separator is the same root.
  ASSERT_TRUE(svc_->SetWorkspace(ctx_, ws_.path() + "/"));
  auto restored = changes_->Restore(ctx_, *trash_id);
  ASSERT_TRUE(restored) << restored.error().message();
  ASSERT_EQ(restored->Tags.size(), 1u);
  EXPECT_EQ(restored->Tags[0].Name, "kept");
}

TEST_F(ArchiveTest, FailedRowDeletionPutsTheItemBack) {
  ws_.Write("x.md", "x");
  UseWorkspace();
  // The file is already in the trash folder when the rows fail to go, so it has to be brought
  // back.
  repo_->fail = {"DeleteTree"};
  auto r = changes_->Remove(ctx_, ByPath("x.md").ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "DeleteTree failed");
  EXPECT_EQ(ws_.Read("x.md"), "x");
  EXPECT_TRUE(HasRow("x.md"));
  // The same holds when it is the trash record that cannot be written.
  repo_->fail = {"InsertTrash"};
  ASSERT_FALSE(changes_->Remove(ctx_, ByPath("x.md").ID));
  EXPECT_EQ(ws_.Read("x.md"), "x");
}

TEST_F(ArchiveTest, FailedRestoreRetrashesAndKeepsTheRecord) {
  ws_.Write("d/a.md", "a");
  UseWorkspace();
  auto id = changes_->Remove(ctx_, ByPath("d").ID);
  ASSERT_TRUE(id);
  // Fails only for the child, so the restore breaks partway. Neither the folder on disk nor its
  // row may remain.
  repo_->fail = {"CreateEntry:d/a.md"};
  auto r = changes_->Restore(ctx_, *id);
  ASSERT_FALSE(r);
  EXPECT_FALSE(ws_.Exists("d"));
  EXPECT_FALSE(HasRow("d"));
  repo_->fail.clear();
  // Works on the second try because both the record and the trashed files were kept.
  ASSERT_TRUE(changes_->Restore(ctx_, *id));
  EXPECT_TRUE(HasRow("d/a.md"));
}

TEST_F(ArchiveTest, UploadsKeepOnlyTheFileNameAndTakeCopyNames) {
  UseWorkspace();
  std::istringstream b1("one"), b2("two");
  // Both slash and backslash paths are cut to the last part, so the two uploads claim the same
  // name and the second takes a copy name.
  auto up = imports_->IngestFiles(ctx_, "", {{"../../x/evil.txt", &b1}, {"C:\\tmp\\evil.txt", &b2}});
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_EQ(up->size(), 2u);
  EXPECT_EQ((*up)[0].RelPath, "evil.txt");
  EXPECT_EQ((*up)[1].RelPath, "evil - 副本.txt");
  EXPECT_EQ(ws_.Read("evil - 副本.txt"), "two");
  std::istringstream b3("x");
  // A blank name comes down to ".", which is not allowed.
  EXPECT_EQ(imports_->IngestFiles(ctx_, "", {{"  ", &b3}}).error().message(), "archive path is not allowed: .");
  EXPECT_EQ(imports_->IngestFiles(ctx_, "", {{"n.txt", nullptr}}).error().message(), "ingest file body is required");
  // The body is checked before the file is made, so no empty file stays behind.
  EXPECT_FALSE(ws_.Exists("n.txt"));
}

TEST_F(ArchiveTest, ImportsComeFromThePickers) {
  testing::fixtures::TempDir src("importsrc");
  src.Write("one.md", "1");
  src.Write("dir/.env", "secret");
  src.Write("dir/sub/two.md", "2");
  src.Write("dir/node_modules/x.js", "x");
  src.Write(".env", "e");
  UseWorkspace();
  pick_files_ = FilePickResult{{src.Path("one.md")}, false};
  auto files = imports_->PickAndImportFiles(ctx_, "");
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_FALSE(files->Cancelled);
  ASSERT_EQ(files->Entries.size(), 1u);
  EXPECT_EQ(ws_.Read("one.md"), "1");
  // Unlike an upload, an import refuses a taken name instead of choosing a copy name.
  auto again = imports_->ImportFiles(ctx_, "", {src.Path("one.md")});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(store::ErrArchiveEntryExists));
  // A forbidden file that is named directly is an error; the same name inside an imported folder
  // is passed over, as the next part shows.
  EXPECT_EQ(imports_->ImportFiles(ctx_, "", {src.Path(".env")}).error().message(), "archive path is not allowed: .env");
  pick_dir_ = PickResult{src.Path("dir"), false};
  auto folder = imports_->PickAndImportFolder(ctx_, "");
  ASSERT_TRUE(folder) << folder.error().message();
  std::vector<std::string> rels;
  for (const ArchiveEntry& e : folder->Entries) rels.push_back(e.RelPath);
  // Parents come before their content, and neither ".env" nor "node_modules" is among the entries.
  EXPECT_EQ(rels, (std::vector<std::string>{"dir", "dir/sub", "dir/sub/two.md"}));
  EXPECT_FALSE(ws_.Exists("dir/.env"));

  // A source that holds the destination does not copy its own output.
  ws_.Write("w/a.md", "a");
  ASSERT_TRUE(svc_->List(ctx_, "", false));
  auto self = imports_->ImportFolder(ctx_, "w", ws_.Path("w"));
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(ws_.Read("w/w/a.md"), "a");
  EXPECT_FALSE(ws_.Exists("w/w/w"));
}

TEST_F(ArchiveTest, SearchMergesMetadataAndContentHits) {
  ws_.Write("产品说明.md", "x");
  ws_.Write("other.md", "y");
  UseWorkspace();
  ArchiveEntry p = ByPath("产品说明.md"), o = ByPath("other.md");
  // The hits mix a file that also matches by name, an id the library does not know and a file that
  // matches by content alone.
  index_->hits = {{p.ID, "「产品」一"}, {"gone-id", "x"}, {o.ID, "…「产品」"}};
  ArchiveSearch f;
  f.Query = " 产品 ";
  // The query is trimmed, and an empty scope searches both metadata and content.
  auto hits = catalog_->SearchWithContent(ctx_, f, "");
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].Entry.ID, p.ID);
  // The file found both ways appears once, with both reasons listed.
  EXPECT_EQ(*(*hits)[0].HitFields, (std::vector<std::string>{"name", "content"}));
  EXPECT_EQ((*hits)[0].Snippet, "「产品」一");
  EXPECT_EQ((*hits)[1].Entry.ID, o.ID);
  // The unknown id is left out of the results and removed from the index.
  EXPECT_EQ(index_->removed, std::vector<std::string>{"gone-id"});
  EXPECT_EQ(catalog_->SearchWithContent(ctx_, f, "bogus").error().message(),
            "search scope must be meta, content, or all");
  auto none = catalog_->SearchWithContent(ctx_, ArchiveSearch{}, "all");
  ASSERT_TRUE(none);
  // Without a query nothing was matched, so there are no hit fields at all, which differs from an
  // empty list.
  EXPECT_FALSE((*none)[0].HitFields.has_value());
  index_->fail = true;
  auto broken = catalog_->SearchContent(ctx_, "产品", 500);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Is(ErrContentIndex));
  // The requested 500 reached the index as 40.
  EXPECT_EQ(index_->last_limit, 40);
  svc_->SetContentIndex(nullptr);
  EXPECT_EQ(catalog_->SearchWithContent(ctx_, f, "all").error().message(),
            "archive content index: content index is not configured");
  // A metadata search needs no index. " Meta " also shows that the scope is trimmed and its case
  // ignored.
  EXPECT_TRUE(catalog_->SearchWithContent(ctx_, f, " Meta "));
}

TEST_F(ArchiveTest, TagsColoursAndOpening) {
  ws_.Write("README", "r");
  ws_.Write("a.PDF", "%PDF");
  UseWorkspace();
  auto t = catalog_->CreateTag(ctx_, " 项目 ");
  ASSERT_TRUE(t);
  EXPECT_EQ(catalog_->CreateTag(ctx_, "项目").error().message(), "archive tag \"项目\" already exists");
  // Giving a tag its own name again does not clash with itself.
  EXPECT_TRUE(catalog_->UpdateTag(ctx_, t->ID, "项目"));
  // Colours are matched by exact case, unlike the search scope.
  EXPECT_EQ(catalog_->SetColor(ctx_, ByPath("README").ID, "Red").error().message(), "unknown archive color Red");
  EXPECT_EQ(svc_->FilePath(ctx_, ByPath("README").ID)->second, "application/octet-stream");
  EXPECT_EQ(svc_->FilePath(ctx_, ByPath("a.PDF").ID)->second, "application/pdf");
  auto opened = opener_->Reveal(ctx_, ByPath("a.PDF").ID);
  ASSERT_TRUE(opened);
  EXPECT_EQ(revealed_, std::vector<std::string>{ws_.Path("a.PDF")});
  auto recent = catalog_->ListRecent(ctx_, 10);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 1u);
  // Revealing a file counts as an access and puts it on the recent list.
  EXPECT_EQ((*recent)[0].Name, "a.PDF");
  EXPECT_EQ(catalog_->ListRecent(ctx_, 101).error().message(), "limit must be <= 100");
  svc_->SetOpeners([](const std::string&) -> kit::Status { return kit::Fail("no desktop"); }, nullptr);
  auto failed = opener_->Open(ctx_, ByPath("README").ID);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open archive path " + ws_.Path("README") + ": no desktop");
  // A failed opening must not leave an access time.
  EXPECT_TRUE(ByPath("README").AccessedAt.IsZero());
}

// Operations made while a scan walks are not undone by its snapshot.
TEST_F(ArchiveTest, ScanKeepsWhatOperationsDidWhileItWalked) {
  ws_.Write("old/moved.md", "m");
  ws_.Mkdir("target");
  ws_.Write("trashme.md", "t");
  UseWorkspace();
  ArchiveEntry moved = ByPath("old/moved.md");
  ASSERT_TRUE(catalog_->UpdateMeta(ctx_, moved.ID, {"keep me", {"m"}}));
  ArchiveEntry trashed = ByPath("trashme.md");
  ASSERT_TRUE(catalog_->SetColor(ctx_, trashed.ID, "rose"));
  // In the trash before the scan starts, so the walk cannot see the file that is restored while
  // the scan waits.
  auto trash_id = changes_->Remove(ctx_, trashed.ID);
  ASSERT_TRUE(trash_id);

  std::mutex mu;
  std::condition_variable cv;
  bool walked = false, go_on = false;
  // Stops the scan between its walk and its snapshot until the main thread has made its changes.
  // The wait releases mu, so the main thread can set go_on.
  svc_->SetScanHook([&] {
    std::unique_lock l(mu);
    walked = true;
    cv.notify_all();
    cv.wait(l, [&] { return go_on; });
  });
  std::thread scanner([&] { EXPECT_TRUE(svc_->Scan(ctx_)); });
  {
    std::unique_lock l(mu);
    // The operations may begin only once the walk is over; otherwise the walk could see their
    // results and the test would prove nothing.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return walked; }));
  }
  auto created = changes_->Create(ctx_, "new/dir/c.md", "c", {"made", {"fresh"}});
  ASSERT_TRUE(created) << created.error().message();
  auto mv = changes_->Move(ctx_, moved.ID, "target");
  ASSERT_TRUE(mv) << mv.error().message();
  auto restored = changes_->Restore(ctx_, *trash_id);
  ASSERT_TRUE(restored) << restored.error().message();
  {
    std::lock_guard l(mu);
    // Set under the mutex, so the waiting scan cannot miss it between testing the condition and
    // going to sleep.
    go_on = true;
  }
  cv.notify_all();
  // The scan must have ended before the hook is replaced and the rows are read.
  scanner.join();
  svc_->SetScanHook(nullptr);

  ArchiveEntry c = ByPath("new/dir/c.md");
  EXPECT_EQ(c.ID, created->ID);
  EXPECT_EQ(c.Summary, "made");
  ASSERT_EQ(c.Tags.size(), 1u);
  EXPECT_TRUE(HasRow("new") && HasRow("new/dir"));
  ArchiveEntry m = ByPath("target/moved.md");
  EXPECT_EQ(m.ID, moved.ID);
  EXPECT_EQ(m.Summary, "keep me");
  EXPECT_FALSE(HasRow("old/moved.md"));
  ArchiveEntry r = ByPath("trashme.md");
  EXPECT_EQ(r.ID, trashed.ID);
  EXPECT_EQ(r.Color, "rose");
  // The full list also rules out leftovers. "old" remains because only the file in it was moved.
  EXPECT_EQ(AllRows(), (std::vector<std::string>{"new", "new/dir", "new/dir/c.md", "old", "target", "target/moved.md",
                                                 "trashme.md"}));
}

TEST_F(ArchiveTest, SetWorkspaceDropsTheIndexOnlyForAnotherRoot) {
  UseWorkspace();
  // The second call sets the same root again, which must not cost the index.
  UseWorkspace();
  EXPECT_EQ(index_->drops, 0);
  testing::fixtures::TempDir other("archother");
  ASSERT_TRUE(svc_->SetWorkspace(ctx_, other.path()));
  EXPECT_EQ(index_->drops, 1);
  // A folder that does not exist is refused before anything is stored.
  EXPECT_EQ(svc_->SetWorkspace(ctx_, other.Path("missing")).error().message().rfind("stat archive workspace ", 0), 0u);
  EXPECT_EQ(svc_->SetWorkspace(ctx_, "  ").error().message(), "archive workspace path is required");
}

TEST(ShouldPreRead, SizeAndExtensionRules) {
  EXPECT_TRUE(ShouldPreRead("A.PDF", 1));
  EXPECT_FALSE(ShouldPreRead("A.PDF", 0));
  // The upper limit is inclusive: 400 * 1024 * 1024 = 419430400 bytes pass, one byte more does
  // not. Empty files are left out as well.
  EXPECT_TRUE(ShouldPreRead("a.pdf", 419430400));
  EXPECT_FALSE(ShouldPreRead("a.pdf", 419430401));
  EXPECT_FALSE(ShouldPreRead("README", 5));
  EXPECT_FALSE(ShouldPreRead("a.doc", 5));
  // Only the last extension counts, here ".md".
  EXPECT_TRUE(ShouldPreRead("notes.tar.md", 5));
  // The dot belongs to the folder's name, and the file itself has no extension.
  EXPECT_FALSE(ShouldPreRead("dir.md/README", 5));
}

}  // namespace
}  // namespace app::archive
