#include "app/knowledge/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "app/store/errors.h"
#include "app/store/store.h"
#include "testing/fixtures/folderswap.h"
#include "testing/fixtures/rawdb.h"
#include "testing/fixtures/tempdir.h"

namespace app::knowledge {
namespace {

// Keeps what the service reports to the index so that tests can compare it. The two lists hold
// different things: upserted has paths below the knowledge folder, removed has node ids. Both grow
// over the whole test and are not cleared between calls.
class RecordingKnowledgeIndex : public ContentIndex {
 public:
  void Reconcile(const std::string&, const std::vector<ContentFile>&, const std::optional<std::string>&) override {}
  void Drop() override {}
  void Upsert(const std::string&, const std::vector<ContentFile>& files) override {
    for (const ContentFile& f : files) upserted.push_back(f.RelPath);
  }
  void Remove(const std::vector<std::string>& ids) override { removed.insert(removed.end(), ids.begin(), ids.end()); }
  kit::Result<std::vector<ContentHit>> Search(const kit::Context&, std::string_view, int) override { return hits; }
  std::vector<std::string> upserted, removed;
  std::vector<ContentHit> hits;
};

class KnowledgeTest : public ::testing::Test {
 protected:
  // The index is attached before any operation, as the service requires. A failed assertion
  // returns from here, and GoogleTest then skips the test body but still runs the tear-down, which
  // must therefore cope with a store that was not opened.
  void SetUp() override {
    auto st = store::Open("sqlite", dir_.Path("app.db"));
    ASSERT_TRUE(st) << st.error().message();
    store_ = *st;
    auto s = Service::New(store_->Knowledge(), dir_.Path("knowledge"));
    ASSERT_TRUE(s) << s.error().message();
    svc_ = *s;
    svc_->SetContentIndex(index_);
  }
  void TearDown() override {
    // The service goes before the store it works on is closed. The store pointer is null when
    // opening failed.
    svc_.reset();
    if (store_) (void)store_->Close();
  }
  // Adds one file through the type-checked upload. The function returns a value, so it can't use
  // the fatal assertions: a failure is reported, the test goes on, and the caller gets a node with
  // an empty id.
  KnowledgeNode Add(const std::string& parent, const std::string& name, const std::string& body) {
    std::istringstream in(body);
    auto r = svc_->AddFiles(ctx_, parent, {{name, &in}});
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message());
    return r ? r->front() : KnowledgeNode{};
  }
  // Counts every entry directly below the knowledge folder except the trash. A stage left behind
  // is counted too, so an unchanged number also shows that no stage remained. Folder nodes add
  // nothing, since they exist only as records.
  size_t StorageFolders() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_ / "knowledge")) {
      if (e.path().filename() != ".trash") ++n;
    }
    return n;
  }

  // Declared first and so destroyed last: the database file and stored files outlive the store and
  // the service.
  testing::fixtures::TempDir dir_{"knowledge"};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<RecordingKnowledgeIndex> index_ = std::make_shared<RecordingKnowledgeIndex>();
  kit::Context ctx_ = kit::Context::Background();
};

TEST(SanitizeNodeName, KeepsTheLastElement) {
  // The second column holds the expected name or the expected error message. Both slash kinds
  // separate elements, and a trailing one is dropped, so "a/b/" gives "b". The case with a NUL
  // byte passes its length, 3, because a plain literal would end at the NUL and become the valid
  // name "a".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Users\\me\\docs\\Report.PDF", "Report.PDF"},
      {"a/b/", "b"},
      {"  x.md ", "x.md"},
      {"", "invalid knowledge name"},
      {".", "invalid knowledge name"},
      {"..", "invalid knowledge name"},
      {"/", "invalid knowledge name"},
      {"\\", "invalid knowledge name"},
      {std::string("a\0b", 3), "invalid knowledge name"},
  };
  for (const Case& c : cases) {
    auto r = sanitizeNodeName(c.in);
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.in;
  }
  // 15 document extensions and 24 media extensions make 39.
  EXPECT_EQ(AllowedExtensions().size(), 39u);
}

TEST_F(KnowledgeTest, UploadsAreStoredByIdAndTypeChecked) {
  KnowledgeNode n = Add("", "C:\\docs\\Report.PDF", "%PDF-1.4");
  EXPECT_EQ(n.Name, "Report.PDF");
  // The stored path is the node id, a slash and the cleaned name; the directories in the uploaded
  // name leave no trace.
  EXPECT_EQ(n.RelPath, n.ID + "/Report.PDF");
  // "%PDF-1.4" is eight bytes long.
  EXPECT_EQ(n.Size, 8);
  EXPECT_EQ(dir_.Read("knowledge/" + n.ID + "/Report.PDF"), "%PDF-1.4");
  EXPECT_EQ(index_->upserted, std::vector<std::string>{n.RelPath});
  std::istringstream bin(std::string("\x01\x02\x03", 3));
  auto refused = svc_->AddFiles(ctx_, "", {{"x.bin", &bin}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported knowledge file type x.bin");
  // Still the one folder of the PDF: the refused upload left nothing on disk.
  EXPECT_EQ(StorageFolders(), 1u);
  std::istringstream bin2(std::string("\x01\x02\x03", 3));
  // The same name and bytes pass here, because this entry point takes files of any type. It gets a
  // fresh stream, as the refused call may have read from the first.
  EXPECT_TRUE(svc_->AddAnyFile(ctx_, "", "x.bin", &bin2));
  std::istringstream dup("x");
  // An upload with a taken name is refused, unlike a copy, which picks a free name.
  auto taken = svc_->AddFiles(ctx_, "", {{"Report.PDF", &dup}});
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(store::ErrKnowledgeNameExists));
  EXPECT_EQ(svc_->AddFiles(ctx_, "", {{"y.md", nullptr}}).error().message(), "knowledge file body is required");
}

TEST_F(KnowledgeTest, TreeOperations) {
  auto folder = svc_->CreateFolder(ctx_, "", "资料");
  ASSERT_TRUE(folder);
  auto sub = svc_->CreateFolder(ctx_, folder->ID, "sub");
  ASSERT_TRUE(sub);
  KnowledgeNode f = Add(folder->ID, "report.pdf", "%PDF");
  // Both copies go into the folder that already holds the original, so each needs a free name. The
  // number goes before the extension: the first copy takes (1), and the second finds that taken
  // and uses (2).
  auto c1 = svc_->Copy(ctx_, f.ID, folder->ID);
  auto c2 = svc_->Copy(ctx_, f.ID, folder->ID);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->Name, "report (1).pdf");
  EXPECT_EQ(c2->Name, "report (2).pdf");
  // sub lies below folder, so this move would make the folder its own ancestor and cut the branch
  // off from the root.
  EXPECT_EQ(svc_->Move(ctx_, folder->ID, sub->ID).error().message(), "cannot move a folder into itself");
  EXPECT_EQ(svc_->Copy(ctx_, folder->ID, sub->ID).error().message(), "cannot copy folder into itself");
  // Changes only the case of one letter. The stored file must follow its record to the new name,
  // while its storage folder keeps the node id.
  auto renamed = svc_->Rename(ctx_, f.ID, "Report.pdf");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(dir_.Read("knowledge/" + f.ID + "/Report.pdf"), "%PDF");
  EXPECT_EQ(svc_->SetColor(ctx_, f.ID, "Red").error().message(), "unknown knowledge color Red");
  // " a" and "a" are the same tag once trimmed and the empty name is dropped, which leaves a and
  // B. The summary is trimmed as well.
  auto meta = svc_->UpdateMeta(ctx_, f.ID, " s ", {" a", "a", "", "B"});
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Summary, "s");
  EXPECT_EQ(meta->Tags.size(), 2u);
  // Copied to the root, where the original already has this name. With no extension, the number
  // goes at the end.
  auto copy = svc_->Copy(ctx_, folder->ID, "");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Name, "资料 (1)");
  auto listed = svc_->List(ctx_, copy->ID, "", "", "");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 4u);  // sub and three files
}

TEST_F(KnowledgeTest, CopyNeverReadsThroughALinkOutOfTheKnowledgeFolder) {
  testing::fixtures::TempDir outside("outside");
  outside.Write("secret.pdf", "%PDF secret");
  KnowledgeNode f = Add("", "report.pdf", "%PDF");
  // A stored file swapped for a link to the outside, absolute or climbing.
  for (const std::string& target : {outside.Path("secret.pdf"), "../../../" + std::filesystem::path(outside.path()).filename().string() + "/secret.pdf"}) {
    SCOPED_TRACE(target);
    // The existing entry must go first, since creating a link fails when the path is taken. On the
    // second pass this removes the first link, not the file it points to. The climbing target
    // starts from the storage folder: three steps up pass the knowledge folder and the test's
    // directory and reach the place where the outside directory is expected beside it.
    std::filesystem::remove(dir_.Path("knowledge/" + f.RelPath));
    std::filesystem::create_symlink(target, dir_.Path("knowledge/" + f.RelPath));
    // Taken before the copy so that the comparison below shows a refused copy leaves neither a
    // storage folder nor a stage.
    size_t before = StorageFolders();
    auto copy = svc_->Copy(ctx_, f.ID, "");
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message(), "knowledge path escapes root");
    EXPECT_EQ(StorageFolders(), before);
  }
}

// The error message of a result, "" for none.
template <typename R>
std::string ErrorOf(const R& r) {
  return r ? "" : r.error().message();
}

// The outside holds only what it was given, unchanged.
void ExpectOutsideHolds(const testing::fixtures::TempDir& outside, const std::string& name, const std::string& body) {
  // Comparing the whole list, not just looking for the name, catches a file added to, removed from
  // or renamed in the outside directory.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(outside.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{name});
  EXPECT_EQ(outside.Read(name), body);
}

// Covers the three operations that rename stored files: rename, restore and delete. The outside
// file has the same name as the stored one, so a rename that followed the link would find a file
// to act on and show up in the check.
TEST_F(KnowledgeTest, RenamesAndTrashNeverGoThroughALinkOutOfTheKnowledgeFolder) {
  testing::fixtures::TempDir outside("outside");
  outside.Write("report.pdf", "%PDF outside");
  KnowledgeNode renamed = Add("", "report.pdf", "%PDF");
  KnowledgeNode trashed = Add("", "a.md", "a");
  KnowledgeNode kept = Add("", "b.md", "b");
  auto trash_id = svc_->Delete(ctx_, trashed.ID);
  ASSERT_TRUE(trash_id) << trash_id.error().message();
  // Delete returns only the trash id; the record tells which folder on disk to replace.
  auto record = store_->Knowledge().Trash->GetTrash(ctx_, *trash_id);
  ASSERT_TRUE(record);
  // Each case swaps one folder for a link to the outside first.
  auto swap = [&](const std::string& abs) {
    // Removing a tree does not follow links, so the last case, which replaces the whole trash,
    // deletes the link planted there by the case before and leaves its target alone. The cases
    // depend on this order, as each swap destroys the real folder it replaces.
    std::filesystem::remove_all(abs);
    std::filesystem::create_directory_symlink(outside.path(), abs);
  };
  struct Case {
    // The operation is held as a function so that it runs only after its folder has been swapped.
    std::string name, planted;
    std::function<std::string()> run;  // the error, "" for none
  } cases[] = {
      {"rename in a stored folder", dir_.Path("knowledge/" + renamed.ID),
       [&] { return ErrorOf(svc_->Rename(ctx_, renamed.ID, "other.pdf")); }},
      {"restore from a trash folder", record->TrashDir,
       [&] { return ErrorOf(svc_->Restore(ctx_, *trash_id)); }},
      {"delete into the trash", dir_.Path("knowledge/.trash"),
       [&] { return ErrorOf(svc_->Delete(ctx_, kept.ID)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    swap(c.planted);
    EXPECT_NE(c.run(), "");
    ExpectOutsideHolds(outside, "report.pdf", "%PDF outside");
  }
  // What was refused stays where it was.
  EXPECT_EQ(dir_.Read("knowledge/" + kept.RelPath), "b");
  EXPECT_TRUE(svc_->Get(ctx_, kept.ID));
  // The swap destroyed this node's stored file, so only the record can be checked: it must keep
  // the old name after the failed rename.
  EXPECT_EQ(svc_->Get(ctx_, renamed.ID)->Name, "report.pdf");
}

// Here the folder changes while renames are running, so a check of the path made before the rename
// would not be enough: the folder can become a link in between.
TEST_F(KnowledgeTest, RenamesNeverLeaveTheKnowledgeFolderWhileItsFolderIsSwapped) {
  testing::fixtures::TempDir outside("outside");
  outside.Write("report.pdf", "%PDF outside");
  KnowledgeNode f = Add("", "report.pdf", "%PDF");
  int renamed = 0;
  {
    testing::fixtures::FolderSwapper swapper(dir_.Path("knowledge/" + f.ID), outside.path());
    for (int i = 0; i < 1000; ++i) {
      // Even rounds ask for other.pdf, odd ones for report.pdf. A round that meets the link may
      // fail, so successes are counted instead of being required each time.
      renamed += svc_->Rename(ctx_, f.ID, i % 2 ? "report.pdf" : "other.pdf").has_value() ? 1 : 0;
    }
    swapper.Stop();
    // Without a swap there was no race to test. The count of successful renames below guards the
    // other side: a service that refused everything would pass the outside check as well.
    EXPECT_GT(swapper.swaps(), 0);
  }
  ExpectOutsideHolds(outside, "report.pdf", "%PDF outside");
  // The stored file is where its record says.
  auto n = svc_->Get(ctx_, f.ID);
  ASSERT_TRUE(n);
  // Which rounds succeeded is not known, so the final name comes from the record. Record and disk
  // must agree even after rounds that failed.
  EXPECT_EQ(dir_.Read("knowledge/" + n->RelPath), "%PDF");
  EXPECT_GT(renamed, 0);
}

TEST_F(KnowledgeTest, DeleteThenRestoreGivesTheSameNodes) {
  auto folder = svc_->CreateFolder(ctx_, "", "top");
  ASSERT_TRUE(folder);
  KnowledgeNode a = Add(folder->ID, "a.md", "a");
  KnowledgeNode b = Add(folder->ID, "b.md", "b");
  ASSERT_TRUE(svc_->UpdateMeta(ctx_, a.ID, "sum", {"t"}));
  ASSERT_TRUE(svc_->SetColor(ctx_, a.ID, "mint"));
  // Read after the summary, tag and colour were set, so the later comparison of times shows that a
  // restore keeps the old stamp and does not count as an edit.
  auto before = svc_->Get(ctx_, a.ID);
  auto trash = svc_->Delete(ctx_, folder->ID);
  ASSERT_TRUE(trash) << trash.error().message();
  EXPECT_TRUE(svc_->Get(ctx_, a.ID).error().Is(store::ErrKnowledgeNodeNotFound));
  // Both files moved to the trash, and the folder node never had a place on disk.
  EXPECT_EQ(StorageFolders(), 0u);
  // Three nodes were deleted but two ids removed: only files are in the index, not the folder.
  EXPECT_EQ(index_->removed.size(), 2u);
  auto restored = svc_->Restore(ctx_, *trash);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->ID, folder->ID);
  auto after = svc_->Get(ctx_, a.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Summary, "sum");
  EXPECT_EQ(after->Color, "mint");
  EXPECT_EQ(after->UpdatedAt, before->UpdatedAt);
  ASSERT_EQ(after->Tags.size(), 1u);
  EXPECT_EQ(dir_.Read("knowledge/" + b.ID + "/b.md"), "b");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "knowledge/.trash"));
  // A finished restore uses up its trash record, so the same id can't be restored twice.
  EXPECT_TRUE(svc_->Restore(ctx_, *trash).error().Is(store::ErrKnowledgeTrashNotFound));
}

// What a kill leaves of a restore: some files put back, then some nodes
// stored. The next restore of the same trash finishes it.
TEST_F(KnowledgeTest, ARestoreCutShortIsFinishedByTheNextRestore) {
  auto folder = svc_->CreateFolder(ctx_, "", "top");
  ASSERT_TRUE(folder);
  KnowledgeNode a = Add(folder->ID, "a.md", "a");
  KnowledgeNode b = Add(folder->ID, "b.md", "b");
  KnowledgeNode c = Add(folder->ID, "c.md", "c");
  auto trash = svc_->Delete(ctx_, folder->ID);
  ASSERT_TRUE(trash) << trash.error().message();
  // Only one delete has run, so the first entry found is its trash folder. Inside it, each stored
  // file keeps its folder named by node id.
  std::string stamp = std::filesystem::directory_iterator(dir_ / "knowledge/.trash")->path().filename().string();
  // a went back to its place; the folder and a were stored again.
  std::filesystem::rename(dir_ / ("knowledge/.trash/" + stamp + "/" + a.ID), dir_ / ("knowledge/" + a.ID));
  // The parent is stored before its child. Now a is complete, while b and c have neither a record
  // nor a file in place.
  ASSERT_TRUE(store_->Knowledge().Nodes->Create(ctx_, *folder));
  ASSERT_TRUE(store_->Knowledge().Nodes->Create(ctx_, a));

  // The restore has to accept the nodes already stored and the file already back, and add just
  // what is lacking. Three children below mean that a was neither refused as a duplicate nor
  // stored twice.
  auto restored = svc_->Restore(ctx_, *trash);
  ASSERT_TRUE(restored) << restored.error().message();
  auto children = svc_->List(ctx_, folder->ID, "", "", "");
  ASSERT_TRUE(children);
  EXPECT_EQ(children->size(), 3u);
  for (const auto& [n, body] : {std::pair{a, "a"}, {b, "b"}, {c, "c"}}) {
    EXPECT_EQ(dir_.Read("knowledge/" + n.ID + "/" + n.Name), body) << n.Name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "knowledge/.trash"));
}

// What a kill leaves of a delete: some stored files moved into the trash
// folder while every record stayed. The start's repair puts them back and
// leaves the trash of a delete that finished as it is.
TEST_F(KnowledgeTest, TheRepairPutsBackTheFilesOfADeleteCutShortOnly) {
  // A delete that ran to its end, as the counterpart: its node is no longer listed, so the repair
  // must leave its files in the trash.
  auto done = svc_->CreateFolder(ctx_, "", "done");
  ASSERT_TRUE(done);
  KnowledgeNode gone = Add(done->ID, "gone.md", "gone");
  auto trash = svc_->Delete(ctx_, done->ID);
  ASSERT_TRUE(trash);
  auto folder = svc_->CreateFolder(ctx_, "", "kept");
  ASSERT_TRUE(folder);
  KnowledgeNode a = Add(folder->ID, "a.md", "a");
  KnowledgeNode b = Add(folder->ID, "b.md", "b");
  std::filesystem::create_directories(dir_ / "knowledge/.trash/20240301T100000Z");
  // Moves a's stored folder but leaves its record and writes no trash record. b is not moved, as
  // if the delete had stopped between the two.
  std::filesystem::rename(dir_ / ("knowledge/" + a.ID), dir_ / ("knowledge/.trash/20240301T100000Z/" + a.ID));
  // An empty trash folder, as left by a delete that stopped before its first move. It holds
  // nothing to put back but must still go.
  std::filesystem::create_directories(dir_ / "knowledge/.trash/20240301T100001Z");

  auto back = svc_->RepairTrash(ctx_);
  ASSERT_TRUE(back) << back.error().message();
  // Only a counts: b never left its place, and gone belongs to the finished delete.
  EXPECT_EQ(*back, 1);
  EXPECT_EQ(dir_.Read("knowledge/" + a.ID + "/a.md"), "a");
  EXPECT_EQ(dir_.Read("knowledge/" + b.ID + "/b.md"), "b");
  EXPECT_FALSE(dir_.Exists("knowledge/.trash/20240301T100000Z"));
  EXPECT_FALSE(dir_.Exists("knowledge/.trash/20240301T100001Z"));
  auto restored = svc_->Restore(ctx_, *trash);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(dir_.Read("knowledge/" + gone.ID + "/gone.md"), "gone");
}

// What a kill leaves of a copy: the copied files in a stage, one stored
// folder per new file, and the nodes stored in one transaction or not at
// all. The start puts in place the folders whose nodes were stored and
// removes the rest with the stage.
TEST_F(KnowledgeTest, TheRepairPlacesTheStagedFoldersOfStoredNodesAndDropsTheRest) {
  auto folder = svc_->CreateFolder(ctx_, "", "src");
  ASSERT_TRUE(folder);
  Add(folder->ID, "a.md", "a");
  auto copy = svc_->Copy(ctx_, folder->ID, "");
  ASSERT_TRUE(copy) << copy.error().message();
  // The copied file has a new id, which is needed to find its storage folder; the returned node is
  // just the top folder.
  auto copied = svc_->List(ctx_, copy->ID, "", "", "");
  ASSERT_TRUE(copied);
  ASSERT_EQ(copied->size(), 1u);
  const KnowledgeNode kept = copied->front();
  EXPECT_EQ(dir_.Read("knowledge/" + kept.ID + "/a.md"), "a");
  // One for the original a.md and one for its copy.
  EXPECT_EQ(StorageFolders(), 2u);  // no stage is left
  // The state of a kill after the transaction: a stored node's folder
  // still in its stage, beside a folder whose node never was stored.
  const std::string stage = ".x.stage-00112233445566ff";
  // Creates the stage along with the folder in it; the rename that follows needs the stage to
  // exist.
  std::filesystem::create_directories(dir_ / ("knowledge/" + stage + "/never"));
  std::filesystem::rename(dir_ / ("knowledge/" + kept.ID), dir_ / ("knowledge/" + stage + "/" + kept.ID));
  auto placed = svc_->RepairCopies(ctx_);
  ASSERT_TRUE(placed) << placed.error().message();
  // Only the folder named by a stored node's id is placed. The other has no record to belong to
  // and goes with the stage, so the count of storage folders below is again two.
  EXPECT_EQ(*placed, 1);
  EXPECT_EQ(dir_.Read("knowledge/" + kept.ID + "/a.md"), "a");
  EXPECT_FALSE(dir_.Exists("knowledge/" + stage));
  EXPECT_EQ(StorageFolders(), 2u);
}

// What a kill leaves of a restore once its nodes are stored: some files
// back in place, the others and the record still in the trash. The start
// finishes it; a record whose nodes are not stored stays restorable.
TEST_F(KnowledgeTest, TheRepairFinishesARestoreWhoseNodesWereStored) {
  auto folder = svc_->CreateFolder(ctx_, "", "top");
  ASSERT_TRUE(folder);
  KnowledgeNode a = Add(folder->ID, "a.md", "a");
  KnowledgeNode b = Add(folder->ID, "b.md", "b");
  auto trash = svc_->Delete(ctx_, folder->ID);
  ASSERT_TRUE(trash) << trash.error().message();
  // A second delete that ran to its end and whose nodes are not stored again. It shows that the
  // repair judges each trash record by its own nodes.
  auto other = svc_->CreateFolder(ctx_, "", "other");
  ASSERT_TRUE(other);
  KnowledgeNode c = Add(other->ID, "c.md", "c");
  auto other_trash = svc_->Delete(ctx_, other->ID);
  ASSERT_TRUE(other_trash);
  auto record = store_->Knowledge().Trash->GetTrash(ctx_, *trash);
  ASSERT_TRUE(record);
  // Stores the three nodes together, then puts back a alone. b's file and the trash record stay
  // behind for the repair to deal with.
  ASSERT_TRUE(store_->Knowledge().Nodes->CreateAll(ctx_, {*folder, a, b}));
  std::filesystem::rename(record->TrashDir + "/" + a.ID, dir_ / ("knowledge/" + a.ID));

  auto back = svc_->RepairTrash(ctx_);
  ASSERT_TRUE(back) << back.error().message();
  // Just b had to move, since a was already in place.
  EXPECT_EQ(*back, 1);
  for (const auto& [n, body] : {std::pair{a, "a"}, {b, "b"}}) {
    EXPECT_EQ(dir_.Read("knowledge/" + n.ID + "/" + n.Name), body) << n.Name;
  }
  EXPECT_EQ(svc_->List(ctx_, folder->ID, "", "", "")->size(), 2u);
  // Finishing the restore includes removing its record, so it can't be restored again.
  EXPECT_TRUE(store_->Knowledge().Trash->GetTrash(ctx_, *trash).error().Is(store::ErrKnowledgeTrashNotFound));
  // The other delete finished: it stays in the trash, whole.
  EXPECT_TRUE(svc_->Get(ctx_, other->ID).error().Is(store::ErrKnowledgeNodeNotFound));
  auto restored = svc_->Restore(ctx_, *other_trash);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(dir_.Read("knowledge/" + c.ID + "/c.md"), "c");
}

TEST_F(KnowledgeTest, PayloadWithAParentCycleLeavesNoRow) {
  auto kn = store_->Knowledge().Nodes;
  auto trash = store_->Knowledge().Trash;
  const std::string t = "2024-03-01T10:00:00Z";
  // A payload written by hand in which a1 names b1 as its parent and b1 names a1, so neither can
  // be stored after its parent.
  std::string payload = R"({"nodes":[)"
                        R"({"ID":"a1","ParentID":"b1","Kind":"folder","Name":"A","MimeType":"","Size":0,"RelPath":"","Color":"","Summary":"","Tags":[],"CreatedAt":")" +
                        t + R"(","UpdatedAt":")" + t + R"("},)"
                        R"({"ID":"b1","ParentID":"a1","Kind":"folder","Name":"B","MimeType":"","Size":0,"RelPath":"","Color":"","Summary":"","Tags":[],"CreatedAt":")" +
                        t + R"(","UpdatedAt":")" + t + R"("}]})";
  // The top node's parent must exist for the restore to get that far.
  ASSERT_TRUE(kn->Create(ctx_, KnowledgeNode{"b1", "", "folder", "B", "", 0, "", "", "", {}, *kit::ParseRFC3339(t),
                                             *kit::ParseRFC3339(t)}));
  // Inserted straight into the repository, since deleting a proper tree gives no such payload. The
  // trash folder it names is not created: both nodes are folders and have no stored files.
  ASSERT_TRUE(trash->InsertTrash(ctx_, store::KnowledgeTrash{"tr1", dir_.Path("knowledge/.trash/x"), "a1", payload,
                                                            *kit::ParseRFC3339(t)}));
  ASSERT_TRUE(kn->DeleteIDs(ctx_, {"b1"}));
  // The top node's parent is gone: refused before anything is written.
  auto r = svc_->Restore(ctx_, "tr1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(store::ErrKnowledgeNodeNotFound));
  // A folder under b1's id again: the payload's two nodes wait for each other.
  ASSERT_TRUE(kn->Create(ctx_, KnowledgeNode{"b1", "", "folder", "Bx", "", 0, "", "", "", {}, *kit::ParseRFC3339(t),
                                             *kit::ParseRFC3339(t)}));
  // The parent check now passes, because a node with the id b1 exists, and the restore goes on to
  // the cycle.
  r = svc_->Restore(ctx_, "tr1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "knowledge trash nodes cannot be restored: parent cycle");
  // The refusal covers the whole payload: a1 was not stored, although a row with its parent's id
  // exists.
  EXPECT_TRUE(kn->Get(ctx_, "a1").error().Is(store::ErrKnowledgeNodeNotFound));
}

}  // namespace
}  // namespace app::knowledge
