/*
 * Runs both trash tools against a real SQLite record store in a temp folder and checks the answer
 * text, the files on disk and the recorded rows. A wrapper around the store notes what is inserted
 * and can make inserting or removing fail, which is how the tests reach the paths where the move
 * and the record part ways. Deletions mostly go through the approved call and restores through the
 * plain one; a few tests execute a tool directly to see its bare error. The choice of a restore
 * destination has a table test of its own that needs no store.
 */
#include "harness/tool/builtin/trash.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness/persist/engine.h"
#include "harness/persist/workspace_trash.h"
#include "harness/tool/builtin/tooltest_test.h"
#include "kit/json.h"
#include "testing/fixtures/tempdir.h"

namespace harness::tool::builtin {
namespace {

using tooltest::ExecErr;

// The real repository with switchable failures.
class FlakyTrash : public TrashRecorder, public TrashStore {
 public:
  explicit FlakyTrash(std::shared_ptr<persist::WorkspaceTrashRepository> real) : real_(std::move(real)) {}
  kit::Status Insert(const kit::Context& ctx, std::string_view instance_id, std::string_view workspace,
                     std::string_view original_path, std::string_view trash_path) override {
    // Fails before the row is noted, so the inserted list holds just the calls that were passed on
    // to the repository.
    if (fail_insert) return kit::Fail("insert broke");
    inserted.push_back({std::string(instance_id), std::string(workspace), std::string(original_path),
                        std::string(trash_path)});
    return real_->Insert(ctx, instance_id, workspace, original_path, trash_path);
  }
  kit::Result<persist::WorkspaceTrash> Lookup(const kit::Context& ctx, std::string_view workspace,
                                              std::string_view path) override {
    return real_->Lookup(ctx, workspace, path);
  }
  kit::Status Remove(const kit::Context& ctx, std::string_view id) override {
    // The real record is left in the store when this switch is on.
    if (fail_remove) return kit::Fail("remove broke");
    return real_->Remove(ctx, id);
  }

  bool fail_insert = false;
  bool fail_remove = false;
  // One row for each insert passed on, in the order instance, workspace, original path, trash
  // path; the tests index by position, so [n][3] is a trash path.
  std::vector<std::vector<std::string>> inserted;

 private:
  std::shared_ptr<persist::WorkspaceTrashRepository> real_;
};

// Registers both tools over one shared FlakyTrash, so a record written by Delete is the one that
// RestoreTrash looks up.
class TrashToolsTest : public tooltest::ToolTest {
 protected:
  void SetUp() override {
    // Must come first: the base creates the registry that Add needs.
    ToolTest::SetUp();
    persist::OpenOptions opts;
    // Key and database lie beside the workspace folder, not in it, so they stay apart from the
    // files the tests delete and restore.
    opts.secret_key_path = root_ + "/config/secret.key";
    auto engine = persist::Open("sqlite", root_ + "/data/agent.db", opts);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    trash_ = std::make_shared<FlakyTrash>(engine_->WorkspaceTrash());
    Add(NewDelete(trash_));
    Add(NewRestoreTrash(trash_));
  }
  void TearDown() override {
    // gtest runs TearDown even when an assertion in SetUp stopped it early, so the engine may not
    // exist.
    if (engine_) (void)engine_->Close();
    ToolTest::TearDown();
  }

  // Delete runs after the user's approval.
  core::ToolResult Delete(const std::string& path) {
    return Approved("Delete", kit::Dump(kit::JSON{{"path", path}}));
  }
  // Needs no approval, so it takes the plain run. The "error: " mark lets one string comparison
  // check both the outcome and the text.
  std::string Restore(const std::string& path) {
    core::ToolResult r = Run("RestoreTrash", kit::Dump(kit::JSON{{"path", path}}));
    return (r.IsError ? "error: " : "") + r.Output;
  }

  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<FlakyTrash> trash_;
};

TEST_F(TrashToolsTest, SpecsAndApproval) {
  // Nothing exists at this path yet, and still the answer is a pause rather than an error about a
  // missing file. The arguments come back unchanged for the approver to see.
  core::ToolResult paused = Run("Delete", R"({"path":"notes/a.md"})");
  ASSERT_TRUE(paused.Pause.has_value());
  EXPECT_EQ(paused.Pause->Kind, core::kPauseApproval);
  EXPECT_EQ(paused.Pause->Arguments, R"({"path":"notes/a.md"})");

  // Nobody approves in a scheduled run: the call runs at once.
  Write("notes/a.md", "A");
  core::ToolResult r = Run("Delete", R"({"path":"notes/a.md"})", Ctx(core::kRoleScheduled));
  EXPECT_FALSE(r.Pause.has_value());
  EXPECT_EQ(r.Output, "deleted notes/a.md");
}

TEST_F(TrashToolsTest, DeleteMovesIntoTheTrashAndRecords) {
  Write("notes/a.md", "A");
  Write("dir/x/y.txt", "Y");
  EXPECT_EQ(Delete("notes/a.md").Output, "deleted notes/a.md");
  // A folder goes as one item: y.txt inside it gets no row of its own, hence two rows after two
  // calls.
  EXPECT_EQ(Delete("dir").Output, "deleted dir");
  EXPECT_FALSE(Exists("notes/a.md"));
  EXPECT_FALSE(Exists("dir"));
  ASSERT_EQ(trash_->inserted.size(), 2u);
  EXPECT_EQ(trash_->inserted[0][0], "inst-1");
  EXPECT_EQ(trash_->inserted[0][1], ws_);
  EXPECT_EQ(trash_->inserted[0][2], "notes/a.md");
  // The trash path is relative to the workspace and ends in the item's own name, so the folder's
  // contents can be read beneath it.
  const std::string& moved = trash_->inserted[1][3];
  EXPECT_TRUE(moved.starts_with(".agent/trash/") && moved.ends_with("/dir")) << moved;
  EXPECT_EQ(Read(moved + "/x/y.txt"), "Y");
}

TEST_F(TrashToolsTest, DeleteRefusals) {
  Write("keep.txt", "k");
  std::string outside = root_ + "/outside.txt";
  std::ofstream(outside) << "o";
  struct Case {
    std::string path;
    std::string want;
  };
  // Two messages lack the "delete ..." prefix: the empty path is refused before it is resolved,
  // and ../outside.txt while it is resolved. The others come from the move into the trash, whose
  // error is wrapped with the path as given.
  const std::vector<Case> cases = {
      {"", "path is required"},
      {".", "delete .: cannot trash workspace root"},
      {".agent", "delete .agent: cannot trash .agent"},
      {".agent/trash/x", "delete .agent/trash/x: cannot trash recycle bin path: " + Path(".agent/trash/x")},
      {outside, "delete " + outside + ": path is outside workspace: " + outside},
      {"../outside.txt", "path escapes workspace: ../outside.txt"},
  };
  for (const auto& c : cases) {
    core::ToolResult r = Delete(c.path);
    EXPECT_TRUE(r.IsError) << c.path;
    EXPECT_EQ(r.Output, ExecErr("Delete", c.want)) << c.path;
  }
  // Only the start is compared; the reason behind it is left open.
  core::ToolResult missing = Delete("missing.txt");
  EXPECT_TRUE(missing.Output.starts_with(ExecErr("Delete", "delete missing.txt: "))) << missing.Output;
  // A refused call must leave no record, as there would be no item behind it.
  EXPECT_TRUE(trash_->inserted.empty());
  EXPECT_EQ(Read("keep.txt"), "k");
}

TEST_F(TrashToolsTest, ToolsWithoutRepositoryRefuse) {
  ToolPtr del = NewDelete(nullptr);
  ToolPtr restore = NewRestoreTrash(nullptr);
  for (const ToolPtr& t : {del, restore}) {
    // Executed without the runner, so the message carries no "tool ... execute:" prefix.
    auto r = t->Execute(Ctx(), R"({"path":"a"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "trash repository is required");
  }
}

TEST_F(TrashToolsTest, FailedRecordMovesTheItemBack) {
  Write("notes/a.md", "A");
  trash_->fail_insert = true;
  // This short message, with no trash path in it, is the one given when the move back has worked.
  EXPECT_EQ(Delete("notes/a.md").Output, ExecErr("Delete", "record trash notes/a.md: insert broke"));
  EXPECT_EQ(Read("notes/a.md"), "A");
  EXPECT_TRUE(Logged("record trash notes/a.md: insert broke"));
}

TEST_F(TrashToolsTest, FailedRecordAndFailedMoveBackSaysWhereTheItemIs) {
  // Something takes the former place before the record fails: the move back
  // must not replace it.
  struct Recreating : TrashRecorder {
    // Called from Insert, thus after the item has left its place and before the record fails: the
    // gap in which something else can take the path.
    std::function<void()> hook;
    std::string trash_path;
    kit::Status Insert(const kit::Context&, std::string_view, std::string_view, std::string_view,
                       std::string_view trash) override {
      trash_path = trash;
      hook();
      return kit::Fail("insert broke");
    }
  };
  Write("notes/a.md", "A");
  auto rec = std::make_shared<Recreating>();
  rec->hook = [this] { Write("notes/a.md", "new"); };
  ToolPtr del = NewDelete(rec);
  auto r = del->Execute(Ctx(), R"({"path":"notes/a.md"})");
  ASSERT_FALSE(r);
  // The rename text uses absolute paths, while the outer message gives the trash path relative to
  // the workspace.
  std::string rename = "rename " + Path(rec->trash_path) + " " + Path("notes/a.md") + ": file exists";
  EXPECT_EQ(r.error().message(),
            "record trash notes/a.md (file at " + rec->trash_path + ", restore failed: " + rename + "): insert broke");
  EXPECT_TRUE(Logged("record trash notes/a.md: insert broke; restore " + Path(rec->trash_path) + " -> " +
                     Path("notes/a.md") + ": " + rename));
  // Both contents survive: the new file keeps the path and the deleted one stays in the trash.
  EXPECT_EQ(Read("notes/a.md"), "new");
  EXPECT_EQ(Read(rec->trash_path), "A");
}

TEST_F(TrashToolsTest, RestoreFindsTheRecordByAnyFormOfThePath) {
  // The empty entry stands for the absolute path and "trash" for the recorded trash path, both
  // known only at run time. Each round writes and deletes anew, because a successful restore drops
  // the record.
  const std::vector<std::string> forms = {"notes/a.md", "notes\\a.md", "", "./notes//a.md", "trash"};
  for (const std::string& form : forms) {
    Write("notes/a.md", "A");
    ASSERT_EQ(Delete("notes/a.md").Output, "deleted notes/a.md");
    std::string key = form;
    if (form.empty()) key = Path("notes/a.md");
    if (form == "trash") key = trash_->inserted.back()[3];
    EXPECT_EQ(Restore(key), "已恢复到 notes/a.md") << form;
    EXPECT_EQ(Read("notes/a.md"), "A") << form;
  }
}

TEST_F(TrashToolsTest, RestoreToTheRootWhenTheFolderIsGone) {
  Write("notes/a.md", "A");
  ASSERT_EQ(Delete("notes/a.md").Output, "deleted notes/a.md");
  // Deleting the file left its folder standing, so the folder is removed by hand to force the
  // fallback to the root.
  std::filesystem::remove_all(Path("notes"));
  // Occupies the fallback name. The restore must refuse to overwrite it there too, and the record
  // must survive so that the second try succeeds.
  Write("a.md", "other");
  std::string out = Restore("notes/a.md");
  EXPECT_EQ(out, "error: " + ExecErr("RestoreTrash", "restore notes/a.md: restore destination already exists: a.md"));
  std::filesystem::remove(Path("a.md"));
  EXPECT_EQ(Restore("notes/a.md"), "原路径 notes/a.md 的目录不存在，已恢复到工作区根目录 a.md");
  EXPECT_EQ(Read("a.md"), "A");
}

TEST_F(TrashToolsTest, RestoreFailuresKeepTheRecord) {
  Write("notes/a.md", "A");
  ASSERT_EQ(Delete("notes/a.md").Output, "deleted notes/a.md");
  std::string trash_path = trash_->inserted.back()[3];

  // First obstacle: a new file stands at the old path.
  Write("notes/a.md", "again");
  EXPECT_EQ(Restore("notes/a.md"),
            "error: " + ExecErr("RestoreTrash", "restore notes/a.md: restore destination already exists: notes/a.md"));
  std::filesystem::remove(Path("notes/a.md"));

  // Second obstacle: the item is missing from the trash. It is put back afterwards, and the
  // restore that then succeeds proves that neither failure dropped the record.
  std::filesystem::rename(Path(trash_path), root_ + "/moved-away");
  std::string out = Restore("notes/a.md");
  EXPECT_TRUE(out.starts_with("error: " + ExecErr("RestoreTrash", "restore notes/a.md: stat trash " + trash_path)))
      << out;
  std::filesystem::rename(root_ + "/moved-away", Path(trash_path));

  EXPECT_EQ(Restore("notes/a.md"), "已恢复到 notes/a.md");
  // The restore above removed the record, so the same request now finds none.
  out = Restore("notes/a.md");
  EXPECT_EQ(out, "error: " + ExecErr("RestoreTrash", "restore notes/a.md: trash entry not found for notes/a.md"));
}

TEST_F(TrashToolsTest, RestoreTakesTheNewestThenAnOlderDeletion) {
  Write("a.txt", "first");
  ASSERT_EQ(Delete("a.txt").Output, "deleted a.txt");
  Write("a.txt", "second");
  ASSERT_EQ(Delete("a.txt").Output, "deleted a.txt");
  EXPECT_EQ(Restore("a.txt"), "已恢复到 a.txt");
  EXPECT_EQ(Read("a.txt"), "second");
  // Clears the path for the older deletion, which goes back to the same place. The newer record
  // went with the first restore, so the lookup now yields the older one.
  std::filesystem::rename(Path("a.txt"), Path("b.txt"));
  EXPECT_EQ(Restore("a.txt"), "已恢复到 a.txt");
  EXPECT_EQ(Read("a.txt"), "first");
}

TEST_F(TrashToolsTest, FailedRecordRemovalKeepsTheFileRestored) {
  Write("a.txt", "A");
  ASSERT_EQ(Delete("a.txt").Output, "deleted a.txt");
  trash_->fail_remove = true;
  // The answer is an error although the file is back, because the record is still in the store.
  EXPECT_EQ(Restore("a.txt"), "error: " + ExecErr("RestoreTrash", "file restored to a.txt, but remove trash record: remove broke"));
  EXPECT_EQ(Read("a.txt"), "A");
}

TEST(RestoreDestRel, Cases) {
  ::testing::fixtures::TempDir tmp("restore-dest");
  std::string root = tmp.path();
  std::filesystem::create_directories(root + "/notes");
  // A regular file used as a folder gives two different failures: for file/a.md stat succeeds but
  // finds no directory, while for file/sub/a.md stat itself fails.
  std::ofstream(root + "/file") << "x";
  struct Case {
    std::string original;
    std::string want_rel;  // empty: an error
    bool want_root;
    std::string want_err;
  };
  // The folder "gone" is not created, so its cases reach the fallback to the root, where . and ..
  // cannot serve as names. Errors show the path with its backslashes already turned into slashes.
  const std::vector<Case> cases = {
      {"notes/a.md", "notes/a.md", false, ""},
      {"notes\\a.md", "notes/a.md", false, ""},
      {"a.md", "a.md", false, ""},
      {"gone/deeper/a.md", "a.md", true, ""},
      {"", "", false, "original path is invalid"},
      {".", "", false, "original path is invalid"},
      {"..", "", false, "original path is invalid"},
      {"gone/x/y/..", "", false, "original path is invalid: gone/x/y/.."},
      {"gone\\x\\.", "", false, "original path is invalid: gone/x/."},
      {"file/a.md", "", false, "original parent is not a directory: " + root + "/file"},
      {"file/sub/a.md", "", false,
       "stat original parent " + root + "/file/sub: stat " + root + "/file/sub: not a directory"},
  };
  for (const auto& c : cases) {
    auto got = restoreDestRel(root, c.original);
    // An empty want_err marks a case that must succeed.
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << c.original << ": " << got.error().message();
      EXPECT_EQ(got->rel, c.want_rel) << c.original;
      EXPECT_EQ(got->to_root, c.want_root) << c.original;
    } else {
      ASSERT_FALSE(got) << c.original;
      EXPECT_EQ(got.error().message(), c.want_err) << c.original;
    }
  }
}

}  // namespace
}  // namespace harness::tool::builtin
