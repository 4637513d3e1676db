// Snapshots, renames and deletes of the file library: each one transaction
// that keeps what only the database holds and leaves nothing half done.
#include <gtest/gtest.h>

#include <set>

#include "app/store/archive.h"
#include "app/store/errors.h"
#include "app/store/testutil_test.h"

namespace app::store {
namespace {

// Runs the repository's snapshots, renames and deletes on a seeded tree and checks what is left.
// Seed loads the starting rows through ReplaceSnapshot, the call under test changes them, and Dump
// or Paths then reads the tables with plain SQL through raw_, so those checks do not lean on the
// repository's own reads.
class ArchiveSnapshotTest : public AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // The base SetUp has to run first, because store_ is used here.
    repo_ = store_->Archive();
  }

  // Splits the path at its last slash: "docs/a.txt" gives parent "docs" and name "a.txt", and a
  // path without a slash gets an empty parent. An empty id leaves the choice of id to the
  // repository.
  static ArchiveEntry Entry(const std::string& rel, bool dir, const std::string& id = "") {
    ArchiveEntry e;
    e.ID = id;
    e.RelPath = rel;
    size_t slash = rel.rfind('/');
    e.ParentPath = slash == std::string::npos ? "" : rel.substr(0, slash);
    e.Name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    e.IsDir = dir;
    e.ModTime = At(0);
    return e;
  }

  // The stored tree as "rel_path|id" lines, and every tag link.
  std::vector<std::string> Dump() {
    // The parent path is part of each line, so a move that changed a path but not its parent would
    // show up. Colours, summaries and times are not in the dump, and equal dumps say nothing about
    // them.
    auto rows = raw_.Column("SELECT rel_path || '|' || id || '|' || parent_path FROM archive_entries ORDER BY rel_path");
    auto links = raw_.Column("SELECT entry_id || '>' || tag_id FROM archive_entry_tags ORDER BY 1");
    rows.insert(rows.end(), links.begin(), links.end());
    return rows;
  }

  // The order is by bytes, which puts capitals first: "D" and "D/other" come before "d".
  std::vector<std::string> Paths() { return raw_.Column("SELECT rel_path FROM archive_entries ORDER BY rel_path"); }

  // A failed ASSERT leaves only this helper; the test that called it still runs on.
  void Seed(const std::vector<ArchiveEntry>& entries) { ASSERT_TRUE(repo_->ReplaceSnapshot(ctx_, entries)); }

  std::shared_ptr<ArchiveRepository> repo_;
};

// Rows are matched by path. The second scan brings docs/a.txt with another id and summary, yet the
// stored id, summary, colour, access time, tag link and creation time stay; only the size 42 is
// taken over.
TEST_F(ArchiveSnapshotTest, ARescanKeepsWhatOnlyTheDatabaseHolds) {
  ArchiveEntry f = Entry("docs/a.txt", false, "id-a");
  f.Summary = "first";
  Seed({Entry("docs", true, "id-docs"), f, Entry("old.txt", false, "id-old")});
  ASSERT_TRUE(repo_->CreateTag(ctx_, ArchiveTag{"t", "keep", At(0), At(0)}));
  ASSERT_TRUE(repo_->ReplaceEntryTags(ctx_, "id-a", {"t"}));
  ASSERT_TRUE(repo_->ReplaceEntryTags(ctx_, "id-old", {"t"}));
  ASSERT_TRUE(repo_->SetColor(ctx_, "id-a", "red", At(1)));
  ASSERT_TRUE(repo_->TouchEntry(ctx_, "id-a", At(2)));
  // Read as raw text, so the later check compares the stored form itself and not a parsed time.
  std::string created = raw_.Text("SELECT created_at FROM archive_entries WHERE id = 'id-a'");

  ArchiveEntry again = Entry("docs/a.txt", false, "another-id");
  again.Summary = "ignored";
  again.Size = 42;
  ArchiveEntry fresh = Entry("new.txt", false);
  fresh.Summary = "given";
  // old.txt is missing from this list, so its row and its tag link have to go.
  ASSERT_TRUE(repo_->ReplaceSnapshot(ctx_, {Entry("docs", true), again, fresh}));

  auto a = repo_->GetEntryByRelPath(ctx_, "docs/a.txt");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->ID, "id-a");
  EXPECT_EQ(a->Summary, "first");
  EXPECT_EQ(a->Size, 42);
  EXPECT_EQ(a->Color, "red");
  EXPECT_EQ(a->AccessedAt, At(2));
  ASSERT_EQ(a->Tags.size(), 1u);
  EXPECT_EQ(raw_.Text("SELECT created_at FROM archive_entries WHERE id = 'id-a'"), created);
  auto n = repo_->GetEntryByRelPath(ctx_, "new.txt");
  ASSERT_TRUE(n);
  // An entry that came without an id and has no stored row gets a generated one of 32 characters.
  EXPECT_EQ(n->ID.size(), 32u);
  EXPECT_EQ(n->Summary, "given");
  EXPECT_EQ(n->Color, "");
  // One distinct value over three rows: kept and new entries are stamped with the same time.
  EXPECT_EQ(raw_.Count("SELECT COUNT(DISTINCT updated_at) FROM archive_entries"), 1);
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM archive_entry_tags WHERE entry_id = 'id-old'"), 0);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"docs", "docs/a.txt", "new.txt"}));

  // An empty snapshot removes every entry and link, never tags or the trash.
  ASSERT_TRUE(repo_->InsertTrash(ctx_, ArchiveTrash{"tr", "/r", "/r/t", "x", "{}", At(1)}));
  ASSERT_TRUE(repo_->ReplaceSnapshot(ctx_, {}));
  EXPECT_TRUE(Dump().empty());
  EXPECT_EQ(repo_->ListTags(ctx_)->size(), 1u);
  EXPECT_TRUE(repo_->GetTrash(ctx_, "tr"));
}

// The two cases fail at different steps: a path listed twice fails while paths are marked as seen,
// and an id that already belongs to "a" fails at the upsert of "c". Both must roll back fully.
TEST_F(ArchiveSnapshotTest, AFailingSnapshotChangesNothing) {
  Seed({Entry("a", true, "id-1"), Entry("a/x", false, "id-2"), Entry("b", false, "id-3")});
  auto before = Dump();
  struct Case {
    std::vector<ArchiveEntry> entries;
    std::string want_prefix;
  };
  for (const auto& c : std::vector<Case>{
           {{Entry("c", false), Entry("c", false)}, "mark archive scan seen c: "},
           {{Entry("c", false, "id-1")}, "upsert archive entry c: "},  // an id of another path
       }) {
    auto st = repo_->ReplaceSnapshot(ctx_, c.entries);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.want_prefix)) << st.error().message();
    // Compared after each case, so the second one is known to start from the seeded tree too.
    EXPECT_EQ(Dump(), before);
  }
}

TEST_F(ArchiveSnapshotTest, AFolderSnapshotReplacesOneLevel) {
  Seed({Entry("d", true, "d"), Entry("d/keep", true, "keep"), Entry("d/keep/deep", false, "deep"),
        Entry("d/gone", true, "gone"), Entry("d/gone/x", false, "gx"), Entry("d/was-dir", true, "wd"),
        Entry("d/was-dir/y", false, "wdy"), Entry("d/f.txt", false, "f"), Entry("D", true, "D"),
        Entry("D/other", false, "Do")});
  ASSERT_TRUE(repo_->CreateTag(ctx_, ArchiveTag{"t", "t", At(0), At(0)}));
  ASSERT_TRUE(repo_->ReplaceEntryTags(ctx_, "gx", {"t"}));

  // The first entry fits folder d and the second does not; one stray parent refuses the call.
  auto mismatch = repo_->ReplaceDirSnapshot(ctx_, "d", {Entry("d/a", false), Entry("e/b", false)});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "archive dir snapshot parent mismatch: entry e/b parent e, want d");

  // The entries carry no ids, so stored rows are found by path. d/was-dir comes back as a file,
  // which must drop the row below it.
  ASSERT_TRUE(repo_->ReplaceDirSnapshot(ctx_, "d", {Entry("d/keep", true), Entry("d/was-dir", false),
                                                    Entry("d/f.txt", false), Entry("d/new", false)}));
  // d/keep/deep stays although it was not listed, because its folder is still a folder. d/gone
  // takes d/gone/x with it, and "D" is a different folder from "d".
  EXPECT_EQ(Paths(), (std::vector<std::string>{"D", "D/other", "d", "d/f.txt", "d/keep", "d/keep/deep", "d/new",
                                               "d/was-dir"}));
  // The only link hung on d/gone/x, so links of nested rows are removed as well.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM archive_entry_tags"), 0);
  EXPECT_EQ(repo_->GetEntryByRelPath(ctx_, "d/was-dir")->ID, "wd");

  // An empty list clears the folder but keeps the row of d itself.
  ASSERT_TRUE(repo_->ReplaceDirSnapshot(ctx_, "d", {}));
  EXPECT_EQ(Paths(), (std::vector<std::string>{"D", "D/other", "d"}));
}

TEST_F(ArchiveSnapshotTest, RenamesCarryTheSubtreeAndNothingElse) {
  Seed({Entry("a", true, "a"), Entry("a/x", true, "ax"), Entry("a/x/y", false, "axy"), Entry("ab", false, "ab"),
        Entry("y", true, "y"), Entry("Docs", true, "Docs"), Entry("Docs/r.txt", false, "dr"),
        Entry("taken", false, "taken")});
  // The arguments are id, old path, new path, new name, modification time and update time. "ab"
  // starts with the same letter but is not below "a/", so it must stay.
  ASSERT_TRUE(repo_->RenamePath(ctx_, "a", "a", "b", "b", At(5), At(6)));
  auto moved = repo_->GetEntryByRelPath(ctx_, "b/x/y");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->ID, "axy");
  EXPECT_EQ(moved->ParentPath, "b/x");
  EXPECT_EQ(moved->UpdatedAt, At(6));
  EXPECT_TRUE(repo_->GetEntryByRelPath(ctx_, "ab"));
  EXPECT_EQ(repo_->GetEntry(ctx_, "a")->ModTime, At(5));

  // A move into another folder: the entry's parent, then its children's.
  ASSERT_TRUE(repo_->RenamePath(ctx_, "ax", "b/x", "y/x", "x", At(5), At(7)));
  EXPECT_EQ(repo_->GetEntry(ctx_, "ax")->ParentPath, "y");
  EXPECT_EQ(repo_->GetEntry(ctx_, "axy")->ParentPath, "y/x");

  // Case only: the whole subtree moves.
  ASSERT_TRUE(repo_->RenamePath(ctx_, "Docs", "Docs", "docs", "docs", At(5), At(8)));
  EXPECT_EQ(repo_->GetEntry(ctx_, "dr")->RelPath, "docs/r.txt");

  auto before = Dump();
  // The id and the old path must belong to the same row: "ab" is not stored at "y".
  EXPECT_EQ(repo_->RenamePath(ctx_, "ab", "y", "z", "z", At(5), At(9)).error(), ErrArchiveEntryNotFound);
  // Another row already holds the target path.
  EXPECT_FALSE(repo_->RenamePath(ctx_, "y", "y", "taken", "taken", At(5), At(9)));
  EXPECT_EQ(Dump(), before);
  // Blank arguments are refused like empty ones.
  EXPECT_EQ(repo_->RenamePath(ctx_, " ", "a", "b", "b", At(5), At(9)).error().message(),
            "archive entry id is required");
  EXPECT_EQ(repo_->RenamePath(ctx_, "a", "a", "", "b", At(5), At(9)).error().message(), "archive path is required");
  EXPECT_EQ(repo_->RenamePath(ctx_, "a", "a", "b", " ", At(5), At(9)).error().message(),
            "archive entry name is required");
}

// Paths are compared byte for byte: "Docs" differs in case and "docs2" only shares a prefix, so
// both outlive the delete of "docs".
TEST_F(ArchiveSnapshotTest, DeleteTreeTakesOnlyItsOwnBytes) {
  Seed({Entry("docs", true, "d"), Entry("docs/a", false, "da"), Entry("Docs", true, "D"), Entry("Docs/a", false, "Da"),
        Entry("docs2", false, "d2"), Entry("50%_x", true, "p"), Entry("50%_x/f", false, "pf"),
        Entry("50ab_x/g", false, "lookalike")});
  ASSERT_TRUE(repo_->CreateTag(ctx_, ArchiveTag{"t", "t", At(0), At(0)}));
  ASSERT_TRUE(repo_->ReplaceEntryTags(ctx_, "Da", {"t"}));
  ASSERT_TRUE(repo_->ReplaceEntryTags(ctx_, "da", {"t"}));

  auto ids = repo_->DeleteTree(ctx_, "docs");
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(std::set<std::string>(ids->begin(), ids->end()), (std::set<std::string>{"d", "da"}));
  EXPECT_EQ(Paths(), (std::vector<std::string>{"50%_x", "50%_x/f", "50ab_x/g", "Docs", "Docs/a", "docs2"}));
  EXPECT_EQ(raw_.Column("SELECT entry_id FROM archive_entry_tags"), (std::vector<std::string>{"Da"}));

  // In a LIKE pattern % and _ are wildcards, and "50%_x/" would also match "50ab_x/g". That row
  // has to survive.
  EXPECT_EQ(*repo_->DeleteTree(ctx_, "50%_x"), (std::vector<std::string>{"p", "pf"}));
  EXPECT_TRUE(repo_->GetEntry(ctx_, "lookalike"));
  // Not found means that no row lies at the path or below it.
  EXPECT_EQ(repo_->DeleteTree(ctx_, "nothing").error(), ErrArchiveEntryNotFound);
  EXPECT_EQ(repo_->DeleteTree(ctx_, "  ").error().message(), "archive path is required");
  // The folder's own row is gone, the rows below it are not.
  EXPECT_EQ(*repo_->DeleteTree(ctx_, "50ab_x"), (std::vector<std::string>{"lookalike"}));
}

// Unlike DeleteTree this leaves the children: d/x stays without a row for its folder.
TEST_F(ArchiveSnapshotTest, DeleteEntryTakesOneRowAndItsLinks) {
  Seed({Entry("d", true, "d"), Entry("d/x", false, "x")});
  ASSERT_TRUE(repo_->CreateTag(ctx_, ArchiveTag{"t", "t", At(0), At(0)}));
  ASSERT_TRUE(repo_->ReplaceEntryTags(ctx_, "d", {"t"}));
  ASSERT_TRUE(repo_->DeleteEntry(ctx_, "d"));
  EXPECT_EQ(Paths(), (std::vector<std::string>{"d/x"}));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM archive_entry_tags"), 0);
  EXPECT_EQ(repo_->DeleteEntry(ctx_, "d").error(), ErrArchiveEntryNotFound);
}

}  // namespace
}  // namespace app::store
