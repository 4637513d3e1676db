// The file library's storage: the workspace row, entry reads and searches,
// the writes of one entry, tags and trash records, on a real app.db.
#include "app/store/archive.h"

#include <gtest/gtest.h>

#include <set>

#include "app/store/errors.h"
#include "app/store/testutil_test.h"

namespace app::store {
namespace {

// Exercises the repository one call at a time: a test adds rows with Add and Tag, calls a read or
// write, and compares paths or single fields. The bulk tests and the broken-time test write
// through raw_ instead, to load many rows or to store a value that Add would not produce.
class ArchiveTest : public AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    repo_ = store_->Archive();
  }

  // Stores an entry below the root; its parent and name come from the path.
  ArchiveEntry Add(const std::string& rel, bool dir, const std::string& summary = "", int64_t size = 0) {
    ArchiveEntry e;
    // The id follows from the path, "adir/x.txt" becoming "id-adir/x.txt", and the tests address
    // entries by it.
    e.ID = "id-" + rel;
    e.RelPath = rel;
    size_t slash = rel.rfind('/');
    e.ParentPath = slash == std::string::npos ? "" : rel.substr(0, slash);
    e.Name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    e.IsDir = dir;
    e.Size = size;
    e.ModTime = At(0);
    e.Summary = summary;
    // Both times start at At(1), so a later write that moves UpdatedAt stands out.
    e.CreatedAt = At(1);
    e.UpdatedAt = At(1);
    // EXPECT and not ASSERT, because a fatal check cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(repo_->CreateEntry(ctx_, e)) << rel;
    return e;
  }

  void Tag(const std::string& id, const std::string& name) {
    ASSERT_TRUE(repo_->CreateTag(ctx_, ArchiveTag{id, name, At(2), At(2)}));
  }

  // Keeps the order of the list, so comparing its result checks the sorting too.
  static std::vector<std::string> Paths(const std::vector<ArchiveEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.RelPath);
    return out;
  }

  std::shared_ptr<ArchiveRepository> repo_;
};

TEST_F(ArchiveTest, WorkspaceRowUpsertKeepsScanStateUntilSetScanResult) {
  EXPECT_EQ(repo_->GetWorkspace(ctx_).error(), ErrArchiveWorkspaceNotSet);
  // A scan result needs an existing workspace row; it does not create one.
  EXPECT_EQ(repo_->SetScanResult(ctx_, At(5), "").error(), ErrArchiveWorkspaceNotSet);
  ASSERT_TRUE(repo_->UpsertWorkspace(ctx_, ArchiveWorkspace{"/lib/a", {}, "", At(1), At(1)}));
  ASSERT_TRUE(repo_->SetScanResult(ctx_, At(5), "walk failed"));
  // This record brings its own scan time, scan error and creation time. All three must be ignored
  // for a stored row, and only the root and the update time are taken.
  ASSERT_TRUE(repo_->UpsertWorkspace(ctx_, ArchiveWorkspace{"/lib/b", At(9), "other", At(7), At(7)}));
  auto ws = repo_->GetWorkspace(ctx_);
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->RootPath, "/lib/b");
  EXPECT_EQ(ws->LastScannedAt, At(5));
  EXPECT_EQ(ws->LastScanError, "walk failed");
  EXPECT_EQ(ws->CreatedAt, At(1));
  EXPECT_EQ(ws->UpdatedAt, At(7));
}

// Within folders and within files the names sort without regard to ASCII case; by bytes "Zdir"
// would come before "adir" and "C.txt" before "b.txt".
TEST_F(ArchiveTest, ListsPutFoldersFirstAndIgnoreAsciiCase) {
  Add("C.txt", false);
  Add("b.txt", false);
  Add("Zdir", true);
  Add("adir", true);
  Add("adir/sub", true);
  Add("adir/x.txt", false);
  auto top = repo_->ListEntries(ctx_, "", false);
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(Paths(*top), (std::vector<std::string>{"adir", "Zdir", "b.txt", "C.txt"}));
  // adir holds the folder adir/sub, while Zdir holds nothing.
  EXPECT_TRUE((*top)[0].HasDirChild);
  EXPECT_FALSE((*top)[1].HasDirChild);
  EXPECT_TRUE((*top)[2].Tags.empty());
  // The flag limits the list to folders.
  EXPECT_EQ(Paths(*repo_->ListEntries(ctx_, "", true)), (std::vector<std::string>{"adir", "Zdir"}));
  // An unknown parent is an empty list, not an error.
  EXPECT_TRUE(repo_->ListEntries(ctx_, "nothing", false)->empty());
  // Counts nested entries and folders too, not just the four at the top.
  EXPECT_EQ(*repo_->CountEntries(ctx_), 6);
}

// The rows are near misses on purpose: "ab" and "a b" share a prefix with "a", "A" differs in
// case, and "50ab_x" would match "50%_x" if it were read as a LIKE pattern.
TEST_F(ArchiveTest, SubtreesCompareBytes) {
  for (auto [rel, dir] : std::vector<std::pair<std::string, bool>>{
           {"a", true}, {"a/x", true}, {"a/x/y", false}, {"ab", false}, {"a b", false}, {"A", true}, {"A/z", false},
           {"50%_x", true}, {"50%_x/f", false}, {"50ab_x", true}, {"50ab_x/g", false}}) {
    Add(rel, dir);
  }
  // The spaces around the path are trimmed, and the folder's own row is part of the result.
  auto under = repo_->ListEntriesUnder(ctx_, " a ");
  ASSERT_TRUE(under) << under.error().message();
  EXPECT_EQ(Paths(*under), (std::vector<std::string>{"a", "a/x", "a/x/y"}));
  // Only files are returned here, so the row of the folder itself is left out.
  EXPECT_EQ(Paths(*repo_->ListFileEntriesUnder(ctx_, "50%_x")), (std::vector<std::string>{"50%_x/f"}));
  EXPECT_EQ(repo_->ListEntriesUnder(ctx_, "  ").error().message(), "archive path is required");
  EXPECT_EQ(repo_->ListFileEntriesUnder(ctx_, "").error().message(), "archive path is required");
  // The lookup by path also tells upper from lower case.
  EXPECT_EQ(repo_->GetEntryByRelPath(ctx_, "a/X/y").error(), ErrArchiveEntryNotFound);
}

// Each case is run on the same six entries, and the results are compared in order.
TEST_F(ArchiveTest, SearchFiltersByQueryTagAndNamePattern) {
  Add("docs", true, "team budget");
  Add("docs/50% off.pdf", false, "");
  Add("docs/500 items.PDF", false, "");
  Add("notes.txt", false, "the Budget for May");
  Add("plan.md", false, "");
  Add("tagged-dir", true, "");
  Tag("t1", "Finance");
  ASSERT_TRUE(repo_->ReplaceEntryTags(ctx_, "id-plan.md", {"t1"}));
  ASSERT_TRUE(repo_->ReplaceEntryTags(ctx_, "id-tagged-dir", {"t1"}));
  struct Case {
    // Filled by position: query, name pattern, tag id and one more field. The case that sets only
    // that last field gives the same list as an empty search.
    ArchiveSearch search;
    std::vector<std::string> want;
  };
  // "50%" is matched literally, or "500 items.PDF" would be found too. A query looks in names,
  // summaries and tag names without regard to case: "budget" finds two summaries and "finance"
  // finds what carries the tag. Folders appear for a query or a tag id, but not once a name
  // pattern is given. "*.pdf" also ignores case, and a pattern between slashes is a regular
  // expression.
  for (const auto& c : std::vector<Case>{
           {{}, {"docs/50% off.pdf", "docs/500 items.PDF", "notes.txt", "plan.md"}},  // files only, by name
           {{"50%", "", "", ""}, {"docs/50% off.pdf"}},
           {{" budget ", "", "", ""}, {"docs", "notes.txt"}},
           {{"finance", "", "", ""}, {"plan.md", "tagged-dir"}},
           {{"", "", "t1", ""}, {"plan.md", "tagged-dir"}},
           {{"", "", "", "Finance"}, {"docs/50% off.pdf", "docs/500 items.PDF", "notes.txt", "plan.md"}},
           {{"", "*.pdf", "", ""}, {"docs/50% off.pdf", "docs/500 items.PDF"}},
           {{"budget", "*", "", ""}, {"notes.txt"}},                       // a pattern drops folders
           {{"", "/^\\d+ items/", "", ""}, {"docs/500 items.PDF"}},
       }) {
    auto got = repo_->SearchEntries(ctx_, c.search);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Paths(*got), c.want) << c.search.Query << "|" << c.search.NamePattern << "|" << c.search.TagID;
  }
  auto tagged = repo_->SearchEntries(ctx_, {"", "", "t1", ""});
  // Search results carry their tags, not just the ids that matched.
  ASSERT_EQ(tagged->at(0).Tags.size(), 1u);
  EXPECT_EQ(tagged->at(0).Tags[0].Name, "Finance");
  // The bracket is never closed, so the expression does not compile, and that is reported as an
  // error and not as an empty result.
  auto bad = repo_->SearchEntries(ctx_, {"", "/[/", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("name pattern: "));
}

TEST_F(ArchiveTest, ASearchOfManyTaggedFilesAnswersWithTheirTags) {
  // More files than one statement could bind.
  constexpr int kFiles = 40000;
  Tag("t1", "b-tag");
  Tag("t2", "A-tag");
  auto& raw = raw_.Conn();
  // One transaction around the loop; otherwise each of the 80000 statements would commit on its
  // own and the test would be very slow.
  ASSERT_TRUE(raw.ExecScript(ctx_, "BEGIN"));
  for (int i = 0; i < kFiles; ++i) {
    std::string id = "f" + std::to_string(i);
    ASSERT_TRUE(raw.Exec(ctx_,
                         "INSERT INTO archive_entries (id, rel_path, parent_path, name, is_dir, size, mod_time, title, "
                         "summary, created_at, updated_at) VALUES (?, ?, '', ?, 0, 1, ?, '', '', ?, ?)",
                         {id, id + ".txt", id + ".txt", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z",
                          "2024-01-01T00:00:00Z"}));
    ASSERT_TRUE(raw.Exec(ctx_, "INSERT INTO archive_entry_tags (entry_id, tag_id) VALUES (?, 't1'), (?, 't2')",
                         {id, id}));
  }
  ASSERT_TRUE(raw.ExecScript(ctx_, "COMMIT"));
  auto all = repo_->SearchEntries(ctx_, {});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), static_cast<size_t>(kFiles));
  for (const auto& e : *all) {
    ASSERT_EQ(e.Tags.size(), 2u) << e.RelPath;
    // Sorted by name and not by id: t1 is "b-tag", so an order by id would put it first.
    ASSERT_EQ(e.Tags[0].Name, "A-tag");
  }
}

// Many entries read at once, in more statements than one: those that exist,
// each once and as GetEntry reads it, tags included.
TEST_F(ArchiveTest, GetEntriesReadsTheEntriesThatExistWithTheirTags) {
  // The setup makes the answer countable: 2500 stored entries, five ids that do not exist and one
  // repeated id are asked for in one call.
  constexpr int kFiles = 2500;
  Tag("t1", "b-tag");
  Tag("t2", "A-tag");
  auto& raw = raw_.Conn();
  ASSERT_TRUE(raw.ExecScript(ctx_, "BEGIN"));
  std::vector<std::string> ids;
  for (int i = 0; i < kFiles; ++i) {
    std::string id = "f" + std::to_string(i);
    ASSERT_TRUE(raw.Exec(ctx_,
                         "INSERT INTO archive_entries (id, rel_path, parent_path, name, is_dir, size, mod_time, title, "
                         "summary, created_at, updated_at) VALUES (?, ?, '', ?, 0, 1, ?, '', '', ?, ?)",
                         {id, id + ".txt", id + ".txt", "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z",
                          "2024-01-01T00:00:00Z"}));
    // Every second entry is tagged, so the read has to get entries without tags right as well.
    if (i % 2 == 0) {
      ASSERT_TRUE(raw.Exec(ctx_, "INSERT INTO archive_entry_tags (entry_id, tag_id) VALUES (?, 't1'), (?, 't2')",
                           {id, id}));
    }
    ids.push_back(id);
    // True for 0, 500, 1000, 1500 and 2000, which spreads the missing ids over the whole list.
    if (i % 500 == 0) ids.push_back("gone-" + id);
  }
  ASSERT_TRUE(raw.ExecScript(ctx_, "COMMIT"));
  // f7 is already in the list, far from this place. It must still come back once, even if the two
  // fall into different statements.
  ids.push_back("f7");
  auto got = repo_->GetEntries(ctx_, ids);
  ASSERT_TRUE(got) << got.error().message();
  // 2506 ids go in and 2500 entries come out.
  ASSERT_EQ(got->size(), static_cast<size_t>(kFiles));
  std::set<std::string> seen;
  for (const auto& e : *got) {
    // insert reports false for an id already seen, which would be a duplicate in the result.
    ASSERT_TRUE(seen.insert(e.ID).second) << e.ID;
    auto one = repo_->GetEntry(ctx_, e.ID);
    ASSERT_TRUE(one) << e.ID;
    EXPECT_EQ(e.RelPath, one->RelPath);
    // Fatal, because the loop below indexes both lists up to this size.
    ASSERT_EQ(e.Tags.size(), one->Tags.size()) << e.ID;
    for (size_t t = 0; t < e.Tags.size(); ++t) EXPECT_EQ(e.Tags[t].Name, one->Tags[t].Name) << e.ID;
  }
  EXPECT_TRUE(repo_->GetEntries(ctx_, {})->empty());
}

TEST_F(ArchiveTest, RecentListOrdersByInstantThenId) {
  Add("a.txt", false);
  Add("b.txt", false);
  Add("c.txt", false);
  Add("d.txt", false);
  Add("dir", true);
  // Dereferences the parse result directly, so it is only fit for literals that parse.
  auto at = [](const char* s) { return *kit::ParseRFC3339(s); };
  ASSERT_TRUE(repo_->TouchEntry(ctx_, "id-a.txt", at("2024-01-01T00:00:05Z")));
  // As text "05.5Z" comes before "05Z" because '.' is less than 'Z', though it is half a second
  // later. Sorting the stored strings would put b.txt behind the other two.
  ASSERT_TRUE(repo_->TouchEntry(ctx_, "id-b.txt", at("2024-01-01T00:00:05.5Z")));  // text sorts before "05Z"
  ASSERT_TRUE(repo_->TouchEntry(ctx_, "id-c.txt", at("2024-01-01T00:00:05Z")));
  // The latest access of all, but folders do not belong in this list. d.txt was never touched and
  // is missing too.
  ASSERT_TRUE(repo_->TouchEntry(ctx_, "id-dir", at("2024-01-01T00:00:09Z")));
  auto recent = repo_->ListRecentAccessed(ctx_, 10);
  ASSERT_TRUE(recent) << recent.error().message();
  // a.txt and c.txt share one instant, and the greater id comes first.
  EXPECT_EQ(Paths(*recent), (std::vector<std::string>{"b.txt", "c.txt", "a.txt"}));
  EXPECT_EQ(Paths(*repo_->ListRecentAccessed(ctx_, 1)), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(repo_->ListRecentAccessed(ctx_, 0).error().message(), "limit must be > 0");
}

TEST_F(ArchiveTest, SingleEntryWritesAndTheirMissingRows) {
  // Changes to e further down touch only this local copy, not the stored row.
  ArchiveEntry e = Add("f.txt", false, "s", 7);
  Add("g.txt", false, "", 5);
  Add("dir", true, "", 100);
  e.Color = "red";
  e.AccessedAt = At(3);
  e.RelPath = "other.txt";
  ArchiveEntry dup = e;
  dup.ID = "fresh";
  dup.RelPath = "f.txt";
  // The id is new but the path is taken. The create must fail and not fall back to an update,
  // which is why the stored colour and access time are checked next.
  EXPECT_FALSE(repo_->CreateEntry(ctx_, dup));
  auto got = repo_->GetEntry(ctx_, "id-f.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Color, "");
  EXPECT_TRUE(got->AccessedAt.IsZero());
  // 7 + 5; the 100 on the folder is not counted.
  EXPECT_EQ(*repo_->SumFileSizes(ctx_), 12);

  ASSERT_TRUE(repo_->TouchEntry(ctx_, "id-f.txt", At(30)));
  // Opening an entry is not an edit: TouchEntry leaves UpdatedAt at At(1), while SetColor below
  // moves it.
  EXPECT_EQ(repo_->GetEntry(ctx_, "id-f.txt")->UpdatedAt, At(1));
  ASSERT_TRUE(repo_->SetColor(ctx_, "id-f.txt", "blue", At(40)));
  got = repo_->GetEntry(ctx_, "id-f.txt");
  EXPECT_EQ(got->Color, "blue");
  EXPECT_EQ(got->UpdatedAt, At(40));
  // Only the id, summary and update time are set.
  ArchiveEntry meta;
  meta.ID = "id-f.txt";
  meta.Summary = "new";
  meta.UpdatedAt = At(50);
  ASSERT_TRUE(repo_->UpdateEntryMeta(ctx_, meta));
  EXPECT_EQ(repo_->GetEntry(ctx_, "id-f.txt")->Summary, "new");

  // From here on the writes meet a missing row, which has to be an error and not a silent success.
  meta.ID = "nope";
  EXPECT_EQ(repo_->UpdateEntryMeta(ctx_, meta).error(), ErrArchiveEntryNotFound);
  EXPECT_EQ(repo_->TouchEntry(ctx_, "nope", At(1)).error(), ErrArchiveEntryNotFound);
  // The row exists, so it is the zero time itself that is refused.
  EXPECT_EQ(repo_->TouchEntry(ctx_, "id-f.txt", kit::Time{}).error().message(),
            "archive entry accessed_at is required");
  EXPECT_EQ(repo_->SetColor(ctx_, "nope", "red", At(1)).error(), ErrArchiveEntryNotFound);
  EXPECT_EQ(repo_->GetEntry(ctx_, "nope").error(), ErrArchiveEntryNotFound);
}

TEST_F(ArchiveTest, ARowWhoseTimeDoesNotParseFailsTheRead) {
  Add("f.txt", false);
  // Written past the repository, straight into the column.
  raw_.Exec("UPDATE archive_entries SET created_at = 'yesterday'");
  // One bad row fails the whole list; it is neither skipped nor returned with an empty time. The
  // message quotes the stored text.
  auto got = repo_->ListEntries(ctx_, "", false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("parse archive entry created_at \"yesterday\": "))
      << got.error().message();
  EXPECT_TRUE(repo_->GetEntry(ctx_, "id-f.txt").error().message().starts_with("parse archive entry created_at"));
}

TEST_F(ArchiveTest, TagsListBindAndDelete) {
  EXPECT_TRUE(repo_->ListTags(ctx_)->empty());
  Tag("g", "gamma");
  Tag("b", "Beta");
  Tag("a", "alpha");
  // "Work" and "work" are two tags, since names are unique by exact text. The list order ignores
  // case, so only the first three names are compared and the order of this pair is left open.
  Tag("W", "Work");
  Tag("w", "work");
  std::vector<std::string> names;
  auto tags = repo_->ListTags(ctx_);
  ASSERT_TRUE(tags);
  for (const auto& t : *tags) names.push_back(t.Name);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"alpha", "Beta", "gamma"}));
  EXPECT_EQ(repo_->GetTagByName(ctx_, "work")->ID, "w");
  EXPECT_EQ(repo_->GetTagByName(ctx_, " work").error(), ErrArchiveTagNotFound);
  // The name is taken even though the id is new.
  auto taken = repo_->CreateTag(ctx_, ArchiveTag{"x", "alpha", At(1), At(1)});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().starts_with("create archive tag: ")) << taken.error().message();

  // Keeping its own name must not count as a clash with itself.
  ASSERT_TRUE(repo_->UpdateTag(ctx_, ArchiveTag{"a", "alpha", At(0), At(9)}));
  EXPECT_EQ(repo_->GetTag(ctx_, "a")->UpdatedAt, At(9));
  EXPECT_EQ(repo_->UpdateTag(ctx_, ArchiveTag{"zz", "q", At(0), At(9)}).error(), ErrArchiveTagNotFound);

  Add("e1", false);
  Add("e2", false);
  Add("e3", false);
  ASSERT_TRUE(repo_->ReplaceEntryTags(ctx_, "id-e1", {"b", "a"}));
  ASSERT_TRUE(repo_->ReplaceEntryTags(ctx_, "id-e2", {"b"}));
  // The second "g" breaks the insert after the old links were to be replaced. The checks below
  // still find the two tags set before, so the change was rolled back.
  auto repeated = repo_->ReplaceEntryTags(ctx_, "id-e1", {"g", "g"});
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().message().starts_with("insert archive entry tag id-e1 g: "));
  // id-e1 is asked for twice and id-e3 has no tags: the map has one key, and its list is not
  // doubled.
  auto map = repo_->TagsByEntryIDs(ctx_, {"id-e1", "id-e3", "id-e1"});
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 1u);
  ASSERT_EQ(map->at("id-e1").size(), 2u);
  EXPECT_EQ(map->at("id-e1")[0].Name, "alpha");
  EXPECT_TRUE(repo_->TagsByEntryIDs(ctx_, {})->empty());

  // Removes the tag's links along with it, here from both id-e1 and id-e2.
  ASSERT_TRUE(repo_->DeleteTag(ctx_, "b"));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM archive_entry_tags WHERE tag_id = 'b'"), 0);
  EXPECT_EQ(repo_->DeleteTag(ctx_, "b").error(), ErrArchiveTagNotFound);
  // An empty list is the way to clear an entry's tags.
  ASSERT_TRUE(repo_->ReplaceEntryTags(ctx_, "id-e1", {}));
  EXPECT_TRUE(repo_->GetEntry(ctx_, "id-e1")->Tags.empty());
}

TEST_F(ArchiveTest, TrashRecordsAreCheckedTrimmedAndRemoved) {
  // The padded id must be stored as "tr1", which the reads below rely on.
  ArchiveTrash t{" tr1 ", "/lib", "/lib/.trash/x", "docs/x", "{\"entries\":[]}", At(4)};
  struct Case {
    ArchiveTrash trash;
    std::string want;
  };
  ArchiveTrash no_root = t;
  // Workspace and payload are both blank here, and the workspace is reported because it is checked
  // first.
  no_root.WorkspaceRoot = "";
  no_root.Payload = " ";
  ArchiveTrash no_time = t;
  no_time.DeletedAt = {};
  ArchiveTrash no_id = t;
  no_id.ID = "  ";
  for (const auto& c : std::vector<Case>{{no_id, "archive trash id is required"},
                                         {no_root, "archive trash workspace is required"},
                                         {no_time, "archive trash deleted_at is required"}}) {
    EXPECT_EQ(repo_->InsertTrash(ctx_, c.trash).error().message(), c.want);
  }
  ASSERT_TRUE(repo_->InsertTrash(ctx_, t));
  auto got = repo_->GetTrash(ctx_, "tr1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, "tr1");
  EXPECT_EQ(got->Payload, t.Payload);
  EXPECT_EQ(got->DeletedAt, At(4));
  // The id is trimmed on delete as well, so the padded form finds the row.
  ASSERT_TRUE(repo_->DeleteTrash(ctx_, " tr1 "));
  EXPECT_EQ(repo_->DeleteTrash(ctx_, "tr1").error(), ErrArchiveTrashNotFound);
  EXPECT_EQ(repo_->GetTrash(ctx_, "tr1").error(), ErrArchiveTrashNotFound);
}

}  // namespace
}  // namespace app::store
