// Notebook moves and deletes on small trees (one of them with a stored
// cycle), and page moves with their images.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "app/note/service.h"
#include "app/note/testutil_test.h"

namespace app::note {
namespace {

using Moves = NoteTest;

// The tree is a chain, c in b in a, with d beside it. The refusals cover the direct child and the
// grandchild as new parent, and a missing notebook on either side.
TEST_F(Moves, MoveNotebookKeepsTheTreeFree) {
  Notebook a = MakeNotebook("a");
  Notebook b = MakeNotebook("b", a.ID);
  Notebook c = MakeNotebook("c", b.ID);
  Notebook d = MakeNotebook("d");
  // Reading the changes also clears them, so later checks see only what follows.
  Changes();
  struct Case {
    std::string id, parent, err;
  } cases[] = {
      {"", d.ID, "notebook id is required"},
      {a.ID, a.ID, "notebook cannot be its own parent"},
      {a.ID, c.ID, "notebook cannot move into its child"},
      {a.ID, b.ID, "notebook cannot move into its child"},
      {a.ID, "nope", "notebook not found"},
      {"nope", a.ID, "notebook not found"},
  };
  for (const auto& cs : cases) {
    auto r = svc_->MoveNotebook(ctx_, cs.id, cs.parent);
    ASSERT_FALSE(r) << cs.id << " -> " << cs.parent;
    EXPECT_EQ(r.error().message(), cs.err);
  }
  // A refused move publishes nothing.
  EXPECT_TRUE(Changes().empty());
  auto moved = svc_->MoveNotebook(ctx_, c.ID, d.ID);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->ParentID, d.ID);
  auto top = svc_->MoveNotebook(ctx_, b.ID, "");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->ParentID, "");
  // Moving a notebook to where it already is still writes and publishes, hence the second
  // "updated" for b. The times are compared with "at least" because both moves may fall on the
  // same clock reading.
  auto same = svc_->MoveNotebook(ctx_, b.ID, "");
  ASSERT_TRUE(same);
  EXPECT_GE(same->UpdatedAt, top->UpdatedAt);
  EXPECT_EQ(Changes(), (std::vector<std::string>{R"({"type":"updated","notebook_id":")" + c.ID + R"(","page_id":""})",
                                                 R"({"type":"updated","notebook_id":")" + b.ID + R"(","page_id":""})",
                                                 R"({"type":"updated","notebook_id":")" + b.ID + R"(","page_id":""})"}));
}

// The service does not store such a cycle itself, so the rows are planted. Moving m under x climbs
// x, y and x again, and the repeated node ends the walk with an error instead of looping.
TEST_F(Moves, MoveNotebookEndsOnAStoredCycle) {
  PlantNotebook("x", "y");
  PlantNotebook("y", "x");
  PlantNotebook("m", "");
  auto r = svc_->MoveNotebook(ctx_, "m", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "notebook tree has a cycle");
  // Moving a member of the cycle out from under it breaks the cycle.
  auto out = svc_->MoveNotebook(ctx_, "x", "m");
  ASSERT_TRUE(out) << out.error().message();
  // The tree is now y in x in m, so the climb from y reaches m and gives the ordinary refusal.
  EXPECT_TRUE(svc_->MoveNotebook(ctx_, "m", "y").error().message() == "notebook cannot move into its child");
}

// The tree is a with children b and side, and c in b. The first pass deletes c and side, the
// second b, the third a. The notebook "other" lies outside and shows that neither rows nor images
// beyond the subtree are touched.
TEST_F(Moves, DeleteNotebookGoesLeavesFirst) {
  Notebook a = MakeNotebook("a");
  Notebook b = MakeNotebook("b", a.ID);
  Notebook c = MakeNotebook("c", b.ID);
  Notebook side = MakeNotebook("side", a.ID);
  Notebook other = MakeNotebook("other");
  MakePage(c.ID, "deep");
  for (const auto& id : {a.ID, b.ID, c.ID, side.ID, other.ID}) {
    ASSERT_TRUE(svc_->Images().Save(ctx_, id, "i.png", PNGBytes()));
  }
  Changes();
  EXPECT_EQ(svc_->DeleteNotebook(ctx_, "").error().message(), "notebook id is required");
  EXPECT_TRUE(svc_->DeleteNotebook(ctx_, "nope").error() == store::ErrNotebookNotFound);
  ASSERT_TRUE(svc_->DeleteNotebook(ctx_, a.ID));
  auto ch = Changes();
  ASSERT_EQ(ch.size(), 4u);
  // Gives the place of a notebook's event, or 4, the number of events, when it is absent. The
  // check that a lies below 4 therefore proves that its event exists, and with the comparisons
  // before it that the other three do as well.
  auto pos = [&](const std::string& id) {
    return std::find(ch.begin(), ch.end(), R"({"type":"deleted","notebook_id":")" + id + R"(","page_id":""})") -
           ch.begin();
  };
  EXPECT_LT(pos(c.ID), pos(b.ID));
  EXPECT_LT(pos(b.ID), pos(a.ID));
  EXPECT_LT(pos(side.ID), pos(a.ID));
  EXPECT_LT(pos(a.ID), 4);
  for (const auto& id : {a.ID, b.ID, c.ID, side.ID}) EXPECT_FALSE(dir_.Exists("data/notebook-images/" + id));
  EXPECT_TRUE(dir_.Exists("data/notebook-images/" + other.ID));
  // Only "other" is left, and the page in c went with its notebook.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM notebooks"), 1);
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM notebook_pages"), 0);
}

// The chain top, x, y, leaf is planted first; the update then hangs x below y, which closes the
// cycle and takes x out from under top.
TEST_F(Moves, DeleteNotebookRefusesAStoredCycle) {
  PlantNotebook("top", "");
  PlantNotebook("x", "top");
  PlantNotebook("y", "x");
  PlantNotebook("leaf", "y");
  raw_.Exec("UPDATE notebooks SET parent_id = 'y' WHERE id = 'x'");
  PlantNotebook("self", "self");
  // x and y hold each other: the leaf goes, then nothing more can.
  auto st = svc_->DeleteNotebook(ctx_, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "notebook delete cycle");
  EXPECT_EQ(Changes(), (std::vector<std::string>{R"({"type":"deleted","notebook_id":"leaf","page_id":""})"}));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM notebooks WHERE id IN ('x', 'y', 'top')"), 3);
  // A notebook that is its own parent counts as its own child, so it waits for itself in the first
  // pass and nothing is deleted.
  EXPECT_EQ(svc_->DeleteNotebook(ctx_, "self").error().message(), "notebook delete cycle");
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM notebooks WHERE id = 'self'"), 1);
}

// The child named ".." is a leaf, so its turn comes before its parent's. Its folder would be the
// data folder itself; the id check refuses it, and the delete stops before it reaches the folder
// of "ok".
TEST_F(Moves, DeleteNotebookRefusesAnInvalidStoredIdBeforeTouchingFiles) {
  PlantNotebook("ok", "");
  PlantNotebook("..", "ok");
  dir_.Write("data/notebook-images/ok/a.png", "x");
  auto st = svc_->DeleteNotebook(ctx_, "ok");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "notebook id contains invalid characters");
  EXPECT_TRUE(dir_.Exists("data/notebook-images/ok/a.png"));
  EXPECT_TRUE(dir_.Exists("data"));
}

// Follows one page with an image it names twice: first the moves that change nothing, then a real
// move, then a move out of all notebooks.
TEST_F(Moves, MovePageCarriesItsImages) {
  Notebook src = MakeNotebook("src");
  Notebook dst = MakeNotebook("dst");
  auto img = svc_->Images().Save(ctx_, src.ID, "a.png", PNGBytes());
  ASSERT_TRUE(img);
  std::string path = ImagePath(src.ID, img->ID);
  auto page = MakePage(src.ID, "p", "<img src=\"" + path + "\"><img src=\"" + path + "\">");
  // Seven pages in the target make the moved page the eighth.
  for (int i = 0; i < 7; ++i) MakePage(dst.ID, "d" + std::to_string(i));
  Changes();

  // A move to the page's own notebook succeeds without a write or an event.
  auto same = svc_->MovePage(ctx_, src.ID, page.ID, src.ID);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Body, page.Body);
  EXPECT_TRUE(Changes().empty());
  // The target is looked up before any image is copied, so no folder appears for it.
  auto nowhere = svc_->MovePage(ctx_, src.ID, page.ID, "nope");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error() == store::ErrNotebookNotFound);
  EXPECT_FALSE(dir_.Exists("data/notebook-images/nope"));
  // The target is valid here, but the page does not lie in the notebook named as its source.
  EXPECT_TRUE(svc_->MovePage(ctx_, dst.ID, page.ID, src.ID).error() == store::ErrNoteNotFound);

  auto moved = svc_->MovePage(ctx_, src.ID, page.ID, dst.ID);
  ASSERT_TRUE(moved) << moved.error().message();
  std::string newPath = ImagePath(dst.ID, img->ID);
  EXPECT_EQ(moved->Body, "<img src=\"" + newPath + "\"><img src=\"" + newPath + "\">");
  EXPECT_EQ(moved->NotebookID, dst.ID);
  EXPECT_EQ(moved->SortOrder, 8);
  EXPECT_EQ(moved->Title, "p");
  EXPECT_EQ(moved->CreatedAt, page.CreatedAt);
  // The image is copied, not moved: the source keeps its file.
  EXPECT_TRUE(dir_.Exists("data/notebook-images/" + dst.ID + "/" + img->ID + ".png"));
  EXPECT_TRUE(dir_.Exists("data/notebook-images/" + src.ID + "/" + img->ID + ".png"));
  EXPECT_EQ(Changes(), (std::vector<std::string>{
                           R"({"type":"moved","notebook_id":")" + src.ID + R"(","page_id":")" + page.ID + R"("})",
                           R"({"type":"created","notebook_id":")" + dst.ID + R"(","page_id":")" + page.ID + R"("})"}));
  // The source notebook is touched with the same time as the page, although it only lost
  // something.
  EXPECT_GE(svc_->GetNotebook(ctx_, src.ID)->UpdatedAt, moved->UpdatedAt);

  // An empty target is the root: the page becomes the first there, and its image paths name "root"
  // instead of an id.
  auto out = svc_->MovePage(ctx_, dst.ID, page.ID, "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->SortOrder, 1);
  EXPECT_EQ(out->Body, "<img src=\"" + ImagePath("", img->ID) + "\"><img src=\"" + ImagePath("", img->ID) + "\">");
  EXPECT_TRUE(dir_.Exists("data/notebook-images/root/" + img->ID + ".png"));
}

// The body names an image to copy, one the target already holds, and one that does not exist. The
// missing one stands last, so that a copy has been made by the time the move fails.
TEST_F(Moves, AFailedPageMoveRemovesItsCopies) {
  Notebook src = MakeNotebook("src");
  Notebook dst = MakeNotebook("dst");
  auto one = svc_->Images().Save(ctx_, src.ID, "a.png", PNGBytes());
  auto two = svc_->Images().Save(ctx_, src.ID, "b.png", PNGBytes());
  ASSERT_TRUE(one && two);
  // The second image is already in the target: it stays after the failure.
  std::filesystem::create_directories(dir_.Path("data/notebook-images/" + dst.ID));
  std::filesystem::copy_file(ImageFile(src.ID, two->ID + ".png"), ImageFile(dst.ID, two->ID + ".png"));
  auto page = MakePage(src.ID, "p",
                       ImagePath(src.ID, one->ID) + " " + ImagePath(src.ID, two->ID) + " " +
                           ImagePath(src.ID, "missing"));
  Changes();
  auto r = svc_->MovePage(ctx_, src.ID, page.ID, dst.ID);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrImageNotFound);
  // Only the copy made by this move is removed. The other file was in the target before and may
  // belong to another page.
  EXPECT_FALSE(dir_.Exists("data/notebook-images/" + dst.ID + "/" + one->ID + ".png"));
  EXPECT_TRUE(dir_.Exists("data/notebook-images/" + dst.ID + "/" + two->ID + ".png"));
  // The page keeps its place and its old body, since the failure comes before the write.
  EXPECT_EQ(svc_->GetPage(ctx_, src.ID, page.ID)->Body, page.Body);
  EXPECT_TRUE(Changes().empty());
}

// Either move alone is legal, but both together would make a and b each other's parent. The write
// lock lets the second see the result of the first and refuse. Which thread wins is open, so the
// results are ignored and only the stored parents are checked; twenty rounds with new notebooks
// give the threads more chances to overlap.
TEST_F(Moves, ConcurrentMovesCannotStoreACycle) {
  for (int round = 0; round < 20; ++round) {
    Notebook a = MakeNotebook("a");
    Notebook b = MakeNotebook("b");
    std::thread t1([&] { (void)svc_->MoveNotebook(ctx_, a.ID, b.ID); });
    std::thread t2([&] { (void)svc_->MoveNotebook(ctx_, b.ID, a.ID); });
    t1.join();
    t2.join();
    auto na = svc_->GetNotebook(ctx_, a.ID);
    auto nb = svc_->GetNotebook(ctx_, b.ID);
    ASSERT_TRUE(na && nb);
    EXPECT_FALSE(na->ParentID == b.ID && nb->ParentID == a.ID);
  }
}

}  // namespace
}  // namespace app::note
