// The knowledge base's storage: nodes, search, the subtree query, tags and
// trash records on a real app.db.
#include "app/store/knowledge.h"

#include <gtest/gtest.h>

#include <set>

#include "app/store/errors.h"
#include "app/store/testutil_test.h"

namespace app::store {
namespace {

// Drives the node, tag and trash repositories of one store and checks what the calls return, with
// raw_ reading the tables directly where a count of rows matters. Tests seed their rows through
// Node or the repositories; raw_ writes only what would be awkward that way, a parent cycle and
// tens of thousands of rows. Results are mostly reduced to ids by IDs and compared as ordered
// lists, so a changed sort order fails a test as surely as a missing row.
class KnowledgeTest : public AppStoreTest {
 protected:
  // store_ is inherited, so the base SetUp runs before the repositories are taken from it.
  void SetUp() override {
    AppStoreTest::SetUp();
    repo_ = store_->Knowledge();
  }

  // ASSERT_TRUE returns from this helper only. After a failed create the test goes on with the
  // failure recorded, and the streamed id tells which node it was.
  void Node(const std::string& id, const std::string& parent, const std::string& kind, const std::string& name,
            const std::string& summary = "") {
    KnowledgeNode n;
    n.ID = id;
    n.ParentID = parent;
    n.Kind = kind;
    n.Name = name;
    // Only files get a path: id "f2" with name "b.txt" gives "f2/b.txt", while a folder keeps "".
    n.RelPath = kind == "file" ? id + "/" + name : "";
    n.Summary = summary;
    n.CreatedAt = At(0);
    n.UpdatedAt = At(0);
    ASSERT_TRUE(repo_.Nodes->Create(ctx_, n)) << id;
  }

  // Keeps the order of the input, so comparing the result with a vector also checks the sorting.
  static std::vector<std::string> IDs(const std::vector<KnowledgeNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.ID);
    return out;
  }

  KnowledgeRepositories repo_;
};

TEST_F(KnowledgeTest, ChildrenComeFoldersFirstThenByNameThenId) {
  // Created out of order on purpose, so that insertion order cannot pass for the expected one.
  Node("f2", "", "file", "b.txt");
  Node("d1", "", "folder", "Zeta");
  Node("f1", "", "file", "A.txt");
  Node("d2", "", "folder", "alpha");
  Node("f3", "", "file", "Notes.txt");
  Node("f4", "", "file", "notes.txt");
  Node("c1", "d2", "file", "inner.txt");
  auto top = repo_.Nodes->ListChildren(ctx_, "");
  ASSERT_TRUE(top) << top.error().message();
  // Folders lead, and case is ignored: by bytes "Zeta" would come before "alpha", yet d2 precedes
  // d1. "Notes.txt" and "notes.txt" are then equal, which leaves f3 before f4 by id. The file c1
  // is missing because it sits in d2.
  EXPECT_EQ(IDs(*top), (std::vector<std::string>{"d2", "d1", "f1", "f2", "f3", "f4"}));
  EXPECT_TRUE((*top)[0].Tags.empty());
  // An unknown parent is a successful, empty list, not an error.
  EXPECT_TRUE(repo_.Nodes->ListChildren(ctx_, "unknown")->empty());
  EXPECT_EQ(IDs(*repo_.Nodes->ListFolders(ctx_)), (std::vector<std::string>{"d2", "d1"}));
  // Counts files at every depth: f1 to f4 and the nested c1, but neither folder.
  EXPECT_EQ(*repo_.Nodes->CountFiles(ctx_), 5);
  // Unlike the sorting, the name check respects case, which is also why f3 and f4 can share a
  // parent.
  EXPECT_FALSE(*repo_.Nodes->NameExists(ctx_, "", "NOTES.TXT"));
  EXPECT_TRUE(*repo_.Nodes->NameExists(ctx_, "", "notes.txt"));

  // A name has to be free only within its parent. "b.txt" is taken at the top level by f2, so the
  // first create fails; the same node with the same id is accepted under d1.
  KnowledgeNode dup;
  dup.ID = "dup";
  dup.Kind = "file";
  dup.Name = "b.txt";
  dup.CreatedAt = dup.UpdatedAt = At(0);
  auto taken = repo_.Nodes->Create(ctx_, dup);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().starts_with("create knowledge node: "));
  dup.ParentID = "d1";
  EXPECT_TRUE(repo_.Nodes->Create(ctx_, dup));
}

TEST_F(KnowledgeTest, UpdatesMatchOneRowOrReportNotFound) {
  Node("n", "", "file", "a.txt");
  // Each write passes a later time, so a final UpdatedAt of At(5) comes from the last call, and
  // the other fields show that no write undid an earlier one. The parent "p" has no row; SetParent
  // does not check for it.
  ASSERT_TRUE(repo_.Nodes->Rename(ctx_, "n", "b.txt", "n/b.txt", At(1)));
  ASSERT_TRUE(repo_.Nodes->SetParent(ctx_, "n", "p", At(2)));
  ASSERT_TRUE(repo_.Nodes->SetColor(ctx_, "n", "red", At(3)));
  ASSERT_TRUE(repo_.Nodes->SetColor(ctx_, "n", "red", At(4)));  // unchanged still counts
  ASSERT_TRUE(repo_.Nodes->UpdateMeta(ctx_, "n", "sum", At(5)));
  auto n = repo_.Nodes->Get(ctx_, "n");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Name, "b.txt");
  EXPECT_EQ(n->RelPath, "n/b.txt");
  EXPECT_EQ(n->ParentID, "p");
  EXPECT_EQ(n->Color, "red");
  EXPECT_EQ(n->Summary, "sum");
  EXPECT_EQ(n->UpdatedAt, At(5));
  EXPECT_EQ(repo_.Nodes->Get(ctx_, "x").error(), ErrKnowledgeNodeNotFound);
  EXPECT_EQ(repo_.Nodes->Rename(ctx_, "x", "a", "", At(1)).error(), ErrKnowledgeNodeNotFound);
  EXPECT_EQ(repo_.Nodes->SetParent(ctx_, "x", "", At(1)).error(), ErrKnowledgeNodeNotFound);
  EXPECT_EQ(repo_.Nodes->SetColor(ctx_, "x", "", At(1)).error(), ErrKnowledgeNodeNotFound);
  EXPECT_EQ(repo_.Nodes->UpdateMeta(ctx_, "x", "", At(1)).error(), ErrKnowledgeNodeNotFound);
}

TEST_F(KnowledgeTest, SearchByQueryTagAndNamePattern) {
  // The rows are picked to be confused with each other: d has ".pdf" in the middle of its name, b
  // and c differ right after "100", and "budget" occurs in a name, a summary and a tag name.
  Node("d", "", "folder", "budget.pdf folder");
  Node("a", "d", "file", "report.pdf", "the BUDGET");
  Node("b", "", "file", "100% done.txt");
  Node("c", "", "file", "1000 things.txt");
  Node("e", "", "file", "notes.md");
  ASSERT_TRUE(repo_.Tags->CreateTag(ctx_, KnowledgeTag{"t", "Budgets", At(0), At(0)}));
  ASSERT_TRUE(repo_.Nodes->ReplaceNodeTags(ctx_, "e", {"t"}));
  ASSERT_TRUE(repo_.Nodes->ReplaceNodeTags(ctx_, "d", {"t"}));
  struct Case {
    KnowledgeSearch search;
    std::vector<std::string> want;
  };
  // The fields are query, name pattern and tag id. An empty search returns everything, folder
  // first. "budget" finds d by name, e only through its tag and a by its upper-case summary. In
  // "100%" the percent sign is literal, or c would match too. "*.pdf" must reach the end of the
  // name, which rules out d. The pattern between slashes is a regular expression: digits and then
  // a space fit "1000 things.txt" but not "100% done.txt".
  for (const auto& c : std::vector<Case>{
           {{}, {"d", "b", "c", "e", "a"}},
           {{"budget", "", ""}, {"d", "e", "a"}},
           {{"100%", "", ""}, {"b"}},
           {{"", "", "t"}, {"d", "e"}},
           {{"", "*.pdf", ""}, {"a"}},
           {{"", "/^\\d+ /", ""}, {"c"}},
       }) {
    auto got = repo_.Nodes->Search(ctx_, c.search);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(IDs(*got), c.want) << c.search.Query << "|" << c.search.NamePattern << "|" << c.search.TagID;
  }
  // The group is never closed, so the expression does not compile; the search reports that instead
  // of returning an empty list.
  auto bad = repo_.Nodes->Search(ctx_, {"", "/(/", ""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("name pattern: "));
}

TEST_F(KnowledgeTest, SubtreeFollowsChildrenAndEndsOnACycle) {
  Node("r", "", "folder", "root");
  Node("c1", "r", "folder", "c1");
  Node("c2", "c1", "file", "deep.txt");
  Node("f", "r", "file", "f.txt");
  Node("other", "", "file", "other.txt");
  auto sub = repo_.Nodes->ListSubtree(ctx_, "r");
  ASSERT_TRUE(sub);
  auto ids = IDs(*sub);
  // Compared as sets, since the order of a subtree is not fixed here. The root belongs to its own
  // subtree.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"r", "c1", "c2", "f"}));
  EXPECT_EQ(IDs(*repo_.Nodes->ListSubtree(ctx_, "f")), (std::vector<std::string>{"f"}));
  EXPECT_TRUE(repo_.Nodes->ListSubtree(ctx_, "none")->empty());

  // Stored rows whose parents form a cycle: the query still ends.
  raw_.Exec("UPDATE project_nodes SET parent_id = 'c1' WHERE id = 'r'");
  // r now hangs under c1 and c1 under r, so following children leads back to the start.
  auto cyc = repo_.Nodes->ListSubtree(ctx_, "r");
  ASSERT_TRUE(cyc) << cyc.error().message();
  // Counting the list, not a set, also shows that r, c1, c2 and f come back once each.
  EXPECT_EQ(cyc->size(), 4u);
}

TEST_F(KnowledgeTest, DeleteIDsRemovesNodesAndLinksTogether) {
  Node("a", "", "file", "a");
  Node("b", "", "file", "b");
  ASSERT_TRUE(repo_.Tags->CreateTag(ctx_, KnowledgeTag{"t", "t", At(0), At(0)}));
  ASSERT_TRUE(repo_.Nodes->ReplaceNodeTags(ctx_, "a", {"t"}));
  // No ids at all is an error of its own, while ids that match nothing give the not-found value.
  // One match is enough for success, so "unknown" is passed over beside "a".
  EXPECT_EQ(repo_.Nodes->DeleteIDs(ctx_, {}).error().message(), "knowledge delete ids are required");
  EXPECT_EQ(repo_.Nodes->DeleteIDs(ctx_, {"x", "y"}).error(), ErrKnowledgeNodeNotFound);
  ASSERT_TRUE(repo_.Nodes->DeleteIDs(ctx_, {"a", "unknown"}));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM project_nodes"), 1);
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM project_node_tags"), 0);
  EXPECT_EQ(repo_.Tags->ListTags(ctx_)->size(), 1u);  // tags outlive their last node

  // More ids than one statement may bind, all in one transaction.
  std::vector<std::string> many;
  // One explicit transaction around the 66,000 inserts spares a commit for each of them. 33,000
  // ids exceed 32,766, SQLite's default limit of bound parameters in a statement.
  auto& raw = raw_.Conn();
  ASSERT_TRUE(raw.ExecScript(ctx_, "BEGIN"));
  for (int i = 0; i < 33000; ++i) {
    std::string id = "n" + std::to_string(i);
    many.push_back(id);
    ASSERT_TRUE(raw.Exec(ctx_,
                         "INSERT INTO project_nodes (id, parent_id, kind, name, created_at, updated_at) "
                         "VALUES (?, '', 'file', ?, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
                         {id, id}));
    ASSERT_TRUE(raw.Exec(ctx_, "INSERT INTO project_node_tags (node_id, tag_id) VALUES (?, 't')", {id}));
  }
  ASSERT_TRUE(raw.ExecScript(ctx_, "COMMIT"));
  auto tags = repo_.Nodes->TagsByNodeIDs(ctx_, many);
  ASSERT_TRUE(tags) << tags.error().message();
  // The lookup has to cope with the long list as well, and every node has an entry because each
  // was linked to "t".
  EXPECT_EQ(tags->size(), many.size());
  ASSERT_TRUE(repo_.Nodes->DeleteIDs(ctx_, many));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM project_nodes"), 1);
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM project_node_tags"), 0);
}

TEST_F(KnowledgeTest, TagsBindInOneTransaction) {
  Node("n", "", "file", "n");
  ASSERT_TRUE(repo_.Tags->CreateTag(ctx_, KnowledgeTag{"b", "beta", At(0), At(0)}));
  ASSERT_TRUE(repo_.Tags->CreateTag(ctx_, KnowledgeTag{"a", "Alpha", At(0), At(0)}));
  // The id "c" is new, so it is the repeated name that is refused.
  EXPECT_FALSE(repo_.Tags->CreateTag(ctx_, KnowledgeTag{"c", "beta", At(0), At(0)}));
  ASSERT_TRUE(repo_.Nodes->ReplaceNodeTags(ctx_, "n", {"b", "a"}));
  // The second "a" fails after the old links were to be replaced. Both earlier links are still
  // there below, so the whole replacement was undone.
  auto repeated = repo_.Nodes->ReplaceNodeTags(ctx_, "n", {"a", "a"});
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().message().starts_with("insert knowledge node tag n/a: "));
  auto n = repo_.Nodes->Get(ctx_, "n");
  ASSERT_EQ(n->Tags.size(), 2u);
  // Bound as b, a but read back with Alpha first: the order of binding is not kept.
  EXPECT_EQ(n->Tags[0].Name, "Alpha");
  EXPECT_EQ(repo_.Tags->GetTagByName(ctx_, "beta")->ID, "b");
  EXPECT_EQ(repo_.Tags->GetTagByName(ctx_, "Beta").error(), ErrKnowledgeTagNotFound);
  EXPECT_TRUE(repo_.Nodes->TagsByNodeIDs(ctx_, {})->empty());
  ASSERT_TRUE(repo_.Nodes->ReplaceNodeTags(ctx_, "n", {}));
  EXPECT_TRUE(repo_.Nodes->Get(ctx_, "n")->Tags.empty());
}

TEST_F(KnowledgeTest, TrashRecordsAreCheckedTrimmedAndRemoved) {
  // The id carries spaces on purpose: it is stored trimmed, and GetTrash trims its argument too,
  // so "k1" and " k1 " find the same record.
  KnowledgeTrash t{" k1 ", "/kb/.trash/k1", "root", "{}", At(3)};
  KnowledgeTrash zero = t;
  zero.DeletedAt = {};
  EXPECT_EQ(repo_.Trash->InsertTrash(ctx_, zero).error().message(), "knowledge trash deleted_at is required");
  KnowledgeTrash no_dir = t;
  no_dir.TrashDir = " ";
  EXPECT_EQ(repo_.Trash->InsertTrash(ctx_, no_dir).error().message(), "knowledge trash dir is required");
  ASSERT_TRUE(repo_.Trash->InsertTrash(ctx_, t));
  EXPECT_EQ(repo_.Trash->GetTrash(ctx_, "k1")->RootID, "root");
  EXPECT_EQ(repo_.Trash->GetTrash(ctx_, " k1 ")->DeletedAt, At(3));
  // Inserted second but deleted earlier, k0 heads the list, so insertion order does not decide.
  ASSERT_TRUE(repo_.Trash->InsertTrash(ctx_, KnowledgeTrash{"k0", "/kb/.trash/k0", "other", "{}", At(1)}));
  auto all = repo_.Trash->ListTrash(ctx_);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, "k0");
  EXPECT_EQ((*all)[1].RootID, "root");
  // The list leaves the payload out, although "{}" was stored.
  EXPECT_EQ((*all)[1].Payload, "");
  ASSERT_TRUE(repo_.Trash->DeleteTrash(ctx_, "k1"));
  EXPECT_EQ(repo_.Trash->DeleteTrash(ctx_, "k1").error(), ErrKnowledgeTrashNotFound);
  EXPECT_EQ(repo_.Trash->GetTrash(ctx_, "").error().message(), "knowledge trash id is required");
  EXPECT_EQ(repo_.Trash->ListTrash(ctx_)->size(), 1u);
}

TEST_F(KnowledgeTest, CreateAllStoresEveryNodeWithItsTagsOrNone) {
  ASSERT_TRUE(repo_.Tags->CreateTag(ctx_, KnowledgeTag{"t", "Budgets", At(0), At(0)}));
  auto node = [](const std::string& id, const std::string& parent, const std::string& name) {
    KnowledgeNode n;
    n.ID = id;
    n.ParentID = parent;
    n.Kind = parent.empty() ? "folder" : "file";
    n.Name = name;
    n.CreatedAt = n.UpdatedAt = At(0);
    return n;
  };
  std::vector<KnowledgeNode> nodes{node("d", "", "D"), node("a", "d", "a.md"), node("b", "d", "b.md")};
  nodes[1].Tags.push_back(KnowledgeTag{"t", "Budgets", At(0), At(0)});
  // A name taken in the last node's folder: nothing of the batch stays.
  Node("x", "d", "file", "b.md");
  // x holds "b.md" under "d" before d exists, so the batch fails only at its last node, with d, a
  // and the tag link of a already due for undoing.
  auto st = repo_.Nodes->CreateAll(ctx_, nodes);
  ASSERT_FALSE(st);
  for (const auto& id : {"d", "a", "b"}) EXPECT_EQ(repo_.Nodes->Get(ctx_, id).error(), ErrKnowledgeNodeNotFound) << id;
  EXPECT_TRUE(repo_.Nodes->TagsByNodeIDs(ctx_, {"a"})->empty());
  ASSERT_TRUE(repo_.Nodes->DeleteIDs(ctx_, {"x"}));
  // With x gone the same batch goes in unchanged, so the taken name was the only obstacle.
  ASSERT_TRUE(repo_.Nodes->CreateAll(ctx_, nodes));
  EXPECT_EQ(IDs(*repo_.Nodes->ListChildren(ctx_, "d")), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(repo_.Nodes->Get(ctx_, "a")->Tags.size(), 1u);
  EXPECT_EQ(repo_.Nodes->Get(ctx_, "a")->Tags[0].Name, "Budgets");
  EXPECT_TRUE(repo_.Nodes->CreateAll(ctx_, {}));
}

}  // namespace
}  // namespace app::store
