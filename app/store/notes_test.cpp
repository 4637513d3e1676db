// Notebook and page storage on a real app.db: list orders and their
// tie-breaks, page counts, the fixed not-found values, the columns each write
// leaves alone, literal LIKE searches, and the all-or-nothing delete.
#include "app/store/notes.h"

#include <gtest/gtest.h>

#include "app/store/testutil_test.h"

namespace app::store {
namespace {

// Writes notebooks and pages through NoteRepository, mostly with the helpers Book and Page, and
// reads them back through the same interface. raw_ serves for what that interface cannot show or
// cause: the stored text of a time, a delete that fails halfway, a time that does not parse. At(n)
// gives a later time for a larger n, and the expected orders rest on that. Several tests fill
// fields that a write must ignore and then check that the stored value did not move.
class NotesTest : public AppStoreTest {
 protected:
  // store_ is inherited, so the base SetUp runs before notes_ is taken from it.
  void SetUp() override {
    AppStoreTest::SetUp();
    notes_ = store_->Notes();
  }
  // Uses EXPECT_TRUE because gtest's ASSERT macros need a void function. The returned value is
  // what was passed in, not what was stored, and without a title id "a" becomes "book a".
  Notebook Book(const std::string& id, int at, const std::string& title = "") {
    Notebook nb{.ID = id, .Title = title.empty() ? "book " + id : title, .Description = "", .Color = "blue",
                .Pinned = false, .CreatedAt = At(at), .UpdatedAt = At(at)};
    EXPECT_TRUE(notes_->CreateNotebook(ctx_, nb));
    return nb;
  }
  // The notebook id may be "" or name no notebook; the store takes it as given, and tests use that
  // for loose and orphaned pages.
  NotebookPage Page(const std::string& id, const std::string& nb, int at, int64_t sort = 1,
                    const std::string& body = "") {
    NotebookPage p{.ID = id, .NotebookID = nb, .Title = "page " + id, .Body = body, .Color = "green",
                   .SortOrder = sort, .CreatedAt = At(at), .UpdatedAt = At(at)};
    EXPECT_TRUE(notes_->CreatePage(ctx_, p));
    return p;
  }
  // Takes notebooks and pages alike, as both have an ID, and keeps their order so that comparisons
  // check the sorting.
  static std::vector<std::string> IDs(const auto& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.ID);
    return out;
  }
  std::shared_ptr<NoteRepository> notes_;
};

TEST_F(NotesTest, NotebooksListNewestFirstWithTheirPageCounts) {
  auto empty = notes_->ListNotebooks(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  Book("a", 1);
  Book("b", 1);  // same instant: id descending
  Book("c", 0);
  Page("p1", "a", 2);
  Page("p2", "a", 3);
  // Belongs to no notebook and so must not raise any count.
  Page("p3", "", 3);
  auto list = notes_->ListNotebooks(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  // a and b share an instant, so the larger id leads; c is older and comes last. Index 1 below is
  // therefore a, with its two pages, and index 0 is b, with none.
  EXPECT_EQ(IDs(*list), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ((*list)[1].PageCount, 2);
  EXPECT_EQ((*list)[0].PageCount, 0);
  auto got = notes_->GetNotebook(ctx_, "a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->PageCount, 2);
  EXPECT_EQ(got->CreatedAt, At(1));
  EXPECT_EQ(got->Color, "blue");
}

TEST_F(NotesTest, MissingNotebooksGiveTheBareValue) {
  auto g = notes_->GetNotebook(ctx_, "nope");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), ErrNotebookNotFound);
  Notebook nb{.ID = "nope", .Title = "x"};
  // The five writes have all run by the time the loop checks the first status. Each must give the
  // fixed value itself, without a prefix naming the operation or the id.
  for (const auto& st : {notes_->UpdateNotebook(ctx_, nb), notes_->SetMarkColor(ctx_, "nope", "red"),
                         notes_->SetParent(ctx_, "nope", "", At(1)), notes_->TouchNotebook(ctx_, "nope", At(1)),
                         notes_->DeleteNotebook(ctx_, "nope")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrNotebookNotFound);
  }
}

TEST_F(NotesTest, EachWriteLeavesTheOtherColumnsAlone) {
  // The mark colour is set on the local copy only; the row of a has none until SetMarkColor below.
  Notebook nb = Book("a", 1);
  nb.MarkColor = "red";
  Notebook with_mark = nb;
  with_mark.ID = "m";
  ASSERT_TRUE(notes_->CreateNotebook(ctx_, with_mark));
  EXPECT_EQ(notes_->GetNotebook(ctx_, "m")->MarkColor, "");  // never written on create

  ASSERT_TRUE(notes_->SetParent(ctx_, "a", "a", At(2)));  // its own id is stored as given
  ASSERT_TRUE(notes_->SetMarkColor(ctx_, "a", "purple"));
  auto g = notes_->GetNotebook(ctx_, "a");
  EXPECT_EQ(g->ParentID, "a");
  EXPECT_EQ(g->MarkColor, "purple");
  EXPECT_EQ(g->UpdatedAt, At(2));  // the mark colour keeps updated_at

  // ParentID, MarkColor and CreatedAt hold values that differ from the row, so the checks below
  // can tell that UpdateNotebook leaves these three columns alone. They change only through their
  // own calls, or not at all.
  Notebook upd{.ID = "a", .ParentID = "zzz", .Title = "new", .Description = "d", .Color = "red",
               .MarkColor = "", .Pinned = true, .CreatedAt = At(50), .UpdatedAt = At(9)};
  ASSERT_TRUE(notes_->UpdateNotebook(ctx_, upd));
  ASSERT_TRUE(notes_->UpdateNotebook(ctx_, upd));  // unchanged values still find the row
  g = notes_->GetNotebook(ctx_, "a");
  EXPECT_EQ(g->Title, "new");
  EXPECT_TRUE(g->Pinned);
  EXPECT_EQ(g->ParentID, "a");
  EXPECT_EQ(g->MarkColor, "purple");
  EXPECT_EQ(g->CreatedAt, At(1));
  EXPECT_EQ(g->UpdatedAt, At(9));
  ASSERT_TRUE(notes_->TouchNotebook(ctx_, "a", At(11)));
  EXPECT_EQ(notes_->GetNotebook(ctx_, "a")->UpdatedAt, At(11));
  // An empty parent id moves the notebook back to the top level.
  ASSERT_TRUE(notes_->SetParent(ctx_, "a", "", At(12)));
  EXPECT_EQ(notes_->GetNotebook(ctx_, "a")->ParentID, "");
}

TEST_F(NotesTest, DeletingANotebookTakesItsPagesAndNothingElse) {
  Book("a", 1);
  Book("child", 2);
  ASSERT_TRUE(notes_->SetParent(ctx_, "child", "a", At(3)));
  Page("p1", "a", 1);
  Page("p2", "a", 2);
  // A page whose notebook has no row, kept for the second half of the test.
  Page("orphan", "ghost", 2);
  ASSERT_TRUE(notes_->DeleteNotebook(ctx_, "a"));
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM notebook_pages WHERE notebook_id = 'a'"), 0);
  // Notebooks below the deleted one are not removed or moved up: child still names a as its
  // parent.
  EXPECT_EQ(notes_->GetNotebook(ctx_, "child")->ParentID, "a");
  // No notebook row: the pages that name it stay.
  auto st = notes_->DeleteNotebook(ctx_, "ghost");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrNotebookNotFound);
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM notebook_pages WHERE notebook_id = 'ghost'"), 1);
}

TEST_F(NotesTest, AFailedNotebookDeleteRollsThePagesBack) {
  Book("a", 1);
  Page("p1", "a", 1);
  // The two triggers cover both orders of work. If the pages go first, this one fires with them
  // already deleted; if the notebook goes first, the second one does. Either way the rows must be
  // back afterwards, which only a shared transaction gives.
  raw_.Exec("CREATE TRIGGER fail_nb BEFORE DELETE ON notebooks BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
  auto st = notes_->DeleteNotebook(ctx_, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "delete notebook a: injected fault");
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM notebook_pages WHERE notebook_id = 'a'"), 1);
  // Has to go before the second round, or it could stop the delete in place of the new trigger.
  raw_.Exec("DROP TRIGGER fail_nb");
  raw_.Exec("CREATE TRIGGER fail_pg BEFORE DELETE ON notebook_pages BEGIN SELECT RAISE(ABORT, 'pages gone'); END");
  st = notes_->DeleteNotebook(ctx_, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "delete notebook pages a: pages gone");
  EXPECT_TRUE(notes_->GetNotebook(ctx_, "a"));
}

TEST_F(NotesTest, SearchesMatchLiterallyAndABlankQueryRunsNothing) {
  // The titles hold the characters that LIKE treats specially. Each has a neighbour that an
  // unescaped search would also find: "500 off" for "50%" and "abc" for "a_c".
  Book("pct", 1, "50% off");
  Book("five", 2, "500 off");
  Book("us", 3, "a_c");
  Book("abc", 4, "abc");
  Book("bs", 5, "back\\slash");
  Notebook d{.ID = "desc", .Title = "plain", .Description = "Has NEEDLE inside", .CreatedAt = At(6),
             .UpdatedAt = At(6)};
  ASSERT_TRUE(notes_->CreateNotebook(ctx_, d));
  Page("pg1", "pct", 1, 1, "<p>50% body</p>");
  Page("pg2", "five", 2, 1, "500 body");
  Page("pg3", "", 3, 1, "50% but no notebook");
  struct Case {
    std::string q;
    std::vector<std::string> want;
  };
  // "needle" is found in a description and in another case. "  OFF " is trimmed first, then finds
  // both titles, the newer five ahead of pct.
  for (const auto& c : std::vector<Case>{{"50%", {"pct"}},
                                         {"a_c", {"us"}},
                                         {"\\", {"bs"}},
                                         {"needle", {"desc"}},
                                         {"  OFF ", {"five", "pct"}}}) {
    auto got = notes_->SearchNotebooks(ctx_, c.q, 0);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(IDs(*got), c.want) << c.q;
  }
  // pg2 reads "500 body" and would turn up if the percent sign were a wildcard. The notebook's
  // title and colour are filled in on the hit.
  auto pages = notes_->SearchPages(ctx_, "50%", 10);
  ASSERT_TRUE(pages);
  ASSERT_EQ(IDs(*pages), (std::vector<std::string>{"pg1"}));  // the page of no notebook is never found
  EXPECT_EQ((*pages)[0].NotebookTitle, "50% off");
  EXPECT_EQ((*pages)[0].NotebookColor, "blue");

  ASSERT_TRUE(store_->Close());  // any statement would now fail
  // The ideographic space U+3000 counts as blank like the space and the tab. Success on a closed
  // store proves that no statement was run.
  auto blank = notes_->SearchNotebooks(ctx_, " \t\u3000", 5);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  auto blank_pages = notes_->SearchPages(ctx_, "", 5);
  ASSERT_TRUE(blank_pages);
  EXPECT_TRUE(blank_pages->empty());
}

TEST_F(NotesTest, ASearchLimitBelowOneIsEighty) {
  // 85 matches are more than the default of 80, so the cut is visible. The ids n00 to n84 grow
  // along with the times.
  for (int i = 0; i < 85; ++i) Book(fmt::format("n{:02}", i), i, "same title");
  for (int64_t limit : {0, -5}) EXPECT_EQ(notes_->SearchNotebooks(ctx_, "same", limit)->size(), 80u);
  EXPECT_EQ(notes_->SearchNotebooks(ctx_, "same", 3)->size(), 3u);
  auto top = notes_->SearchNotebooks(ctx_, "same", 2);
  EXPECT_EQ(IDs(*top), (std::vector<std::string>{"n84", "n83"}));  // newest updated first
}

TEST_F(NotesTest, PagesListNewestFirstAndRecentPagesNeedAnOpeningAndANotebook) {
  Book("a", 0);
  // The sort orders 9, 1 and 5 disagree with the creation times, which shows that ListPages does
  // not go by them. p2 and p3 share an instant, so p3 leads by its larger id.
  Page("p1", "a", 1, 9);
  Page("p2", "a", 2, 1);
  Page("p3", "a", 2, 5);
  Page("loose", "", 3);
  auto list = notes_->ListPages(ctx_, "a");
  ASSERT_TRUE(list);
  EXPECT_EQ(IDs(*list), (std::vector<std::string>{"p3", "p2", "p1"}));
  EXPECT_EQ((*list)[0].NotebookTitle, "");
  // An empty notebook id is a real filter: it lists the pages that belong to no notebook, not all
  // pages.
  EXPECT_EQ(IDs(*notes_->ListPages(ctx_, "")), (std::vector<std::string>{"loose"}));
  EXPECT_TRUE(notes_->ListPages(ctx_, "ghost")->empty());

  // A limit below one is an error here, whereas the searches fall back to their default.
  for (int64_t limit : {0, -1}) {
    auto r = notes_->ListRecentPages(ctx_, limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "limit must be > 0");
  }
  EXPECT_TRUE(notes_->ListRecentPages(ctx_, 10)->empty());
  ASSERT_TRUE(notes_->TouchPage(ctx_, "p1", At(20)));
  ASSERT_TRUE(notes_->TouchPage(ctx_, "p2", At(30)));
  // Opened last of all, yet absent from the recent pages because it has no notebook.
  ASSERT_TRUE(notes_->TouchPage(ctx_, "loose", At(40)));
  auto recent = notes_->ListRecentPages(ctx_, 10);
  ASSERT_TRUE(recent);
  EXPECT_EQ(IDs(*recent), (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ((*recent)[0].NotebookTitle, "book a");
  EXPECT_EQ((*recent)[0].AccessedAt, At(30));
  // The limit applies after the sorting, so the one page left is the last opened.
  EXPECT_EQ(IDs(*notes_->ListRecentPages(ctx_, 1)), (std::vector<std::string>{"p2"}));
}

TEST_F(NotesTest, PageWritesKeepWhatTheyDoNotName) {
  Book("a", 0);
  Book("b", 0);
  // AccessedAt is filled in but CreatePage does not store it: the column holds "" and reads back
  // as the zero time, which stands for never opened.
  NotebookPage p{.ID = "p", .NotebookID = "a", .Title = "t", .Body = "b", .Color = "red", .SortOrder = 3,
                 .AccessedAt = At(99), .CreatedAt = At(1), .UpdatedAt = At(1)};
  ASSERT_TRUE(notes_->CreatePage(ctx_, p));
  EXPECT_EQ(raw_.Text("SELECT accessed_at FROM notebook_pages WHERE id = 'p'"), "");
  auto g = notes_->GetPage(ctx_, "p");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->AccessedAt.IsZero());

  // Refused, so a touch cannot turn an opened page back into one that was never opened.
  auto zero = notes_->TouchPage(ctx_, "p", kit::Time{});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "notebook page accessed_at is required");
  ASSERT_TRUE(notes_->TouchPage(ctx_, "p", At(5)));
  EXPECT_EQ(notes_->GetPage(ctx_, "p")->UpdatedAt, At(1));

  // The copy still carries AccessedAt of At(99) from p, besides a new notebook and creation time.
  // UpdatePage ignores all three, so the row keeps "a", At(1) and the At(5) of the touch.
  NotebookPage upd = p;
  upd.NotebookID = "b";
  upd.Title = "t2";
  upd.UpdatedAt = At(7);
  upd.CreatedAt = At(70);
  ASSERT_TRUE(notes_->UpdatePage(ctx_, upd));
  g = notes_->GetPage(ctx_, "p");
  EXPECT_EQ(g->NotebookID, "a");
  EXPECT_EQ(g->Title, "t2");
  EXPECT_EQ(g->CreatedAt, At(1));
  EXPECT_EQ(g->AccessedAt, At(5));

  // Moving is the call that changes the notebook. It also writes the body, sort order and updated
  // time, and keeps the title and the time of opening.
  ASSERT_TRUE(notes_->MovePage(ctx_, "p", "b", "moved body", 4, At(8)));
  g = notes_->GetPage(ctx_, "p");
  EXPECT_EQ(g->NotebookID, "b");
  EXPECT_EQ(g->Body, "moved body");
  EXPECT_EQ(g->SortOrder, 4);
  EXPECT_EQ(g->Title, "t2");
  EXPECT_EQ(g->AccessedAt, At(5));
  EXPECT_EQ(g->UpdatedAt, At(8));

  auto missing = notes_->GetPage(ctx_, "ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrNoteNotFound);
  NotebookPage ghost{.ID = "ghost"};
  for (const auto& st : {notes_->UpdatePage(ctx_, ghost), notes_->MovePage(ctx_, "ghost", "a", "", 1, At(1)),
                         notes_->DeletePage(ctx_, "ghost"), notes_->TouchPage(ctx_, "ghost", At(1))}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrNoteNotFound);
  }
  ASSERT_TRUE(notes_->DeletePage(ctx_, "p"));
  EXPECT_FALSE(notes_->GetPage(ctx_, "p"));
}

TEST_F(NotesTest, NextSortOrderIsTheLargestPlusOne) {
  EXPECT_EQ(*notes_->NextPageSortOrder(ctx_, "a"), 1);
  Page("p1", "a", 1, 2);
  // Orders 2 and 40 give 41, so gaps are not filled and the number of pages does not matter. The
  // 100 of p3 belongs to b and has no influence on a.
  Page("p2", "a", 2, 40);
  Page("p3", "b", 2, 100);
  EXPECT_EQ(*notes_->NextPageSortOrder(ctx_, "a"), 41);
  EXPECT_EQ(*notes_->NextPageSortOrder(ctx_, "a"), 41);  // reserves nothing
  EXPECT_EQ(*notes_->NextPageSortOrder(ctx_, "ghost"), 1);
}

TEST_F(NotesTest, AStoredTimeThatDoesNotParseFailsTheRead) {
  Book("a", 1);
  Page("p", "a", 1);
  // Written through raw_, because the interface takes only kit::Time values and cannot store such
  // text.
  raw_.Exec("UPDATE notebooks SET created_at = 'yesterday' WHERE id = 'a'");
  auto g = notes_->GetNotebook(ctx_, "a");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().message().starts_with("get notebook a: parse notebook created_at \"yesterday\": "))
      << g.error().message();
  // One unreadable row fails the whole list. The list passes the parse error on as it is, while
  // GetNotebook puts its own prefix with the id in front.
  auto l = notes_->ListNotebooks(ctx_);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message().starts_with("parse notebook created_at \"yesterday\": "));
  raw_.Exec("UPDATE notebook_pages SET accessed_at = 'soon' WHERE id = 'p'");
  auto p = notes_->GetPage(ctx_, "p");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("get notebook page p: parse notebook page accessed_at \"soon\": "))
      << p.error().message();
}

TEST_F(NotesTest, AZeroTimeIsStoredSoThatTheRowStaysReadable) {
  // Neither creation time is set. Unlike accessed_at, which is left empty, created_at gets the
  // zero time as full text, so that it parses again on reading.
  ASSERT_TRUE(notes_->CreateNotebook(ctx_, Notebook{.ID = "z", .Title = "t"}));
  ASSERT_TRUE(notes_->CreatePage(ctx_, NotebookPage{.ID = "p", .NotebookID = "z", .Title = "t"}));
  EXPECT_EQ(raw_.Text("SELECT created_at FROM notebooks"), "0001-01-01T00:00:00Z");
  auto nb = notes_->GetNotebook(ctx_, "z");
  ASSERT_TRUE(nb) << nb.error().message();
  EXPECT_TRUE(nb->CreatedAt.IsZero());
  EXPECT_EQ(notes_->ListPages(ctx_, "z")->size(), 1u);
}

TEST_F(NotesTest, TimesWithAnOffsetReadBackInUTC) {
  auto t = kit::ParseRFC3339("2024-05-01T17:30:00.25+08:00");
  Notebook nb{.ID = "a", .Title = "t", .CreatedAt = *t, .UpdatedAt = *t};
  ASSERT_TRUE(notes_->CreateNotebook(ctx_, nb));
  // 17:30 at +08:00 is 09:30 in UTC, and the fraction stays ".25" without padding zeros.
  EXPECT_EQ(raw_.Text("SELECT created_at FROM notebooks"), "2024-05-01T09:30:00.25Z");
  auto g = notes_->GetNotebook(ctx_, "a");
  EXPECT_EQ(g->CreatedAt, *t);
  EXPECT_EQ(g->CreatedAt.offset_sec, 0);
}

}  // namespace
}  // namespace app::store
