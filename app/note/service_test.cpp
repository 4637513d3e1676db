// The notebook service over a real app.db: input rules, the first page, the
// publish moments, page places, recent pages and search.
#include "app/note/service.h"

#include <gtest/gtest.h>

#include <string>

#include "app/note/testutil_test.h"
#include "app/store/store.h"
#include "kit/clock.h"
#include "kit/text.h"
#include "kit/version.h"
#include "testing/fixtures/logcapture.h"

namespace app::note {
namespace {

// Repeats the whole string, not a byte, so the count is in characters even for multi-byte text. A
// count of 0 or less gives "".
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NoteNew, RefusesMissingParts) {
  testing::fixtures::TempDir dir("note-new");
  EXPECT_EQ(Service::New(nullptr, dir.path()).error().message(), "note repository is required");
  auto s = store::Open("sqlite", dir.Path("app.db"));
  ASSERT_TRUE(s);
  // The ideographic space counts as white space for TrimSpace, so this folder name is empty once
  // trimmed.
  EXPECT_EQ(Service::New((*s)->Notes(), " \u3000").error().message(), "note image dir is required");
  // A plain file stands where a parent folder would be needed, which makes creating "file/images"
  // fail on disk.
  dir.Write("file", "x");
  auto bad = Service::New((*s)->Notes(), dir.Path("file/images"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("mkdir note image dir: "));
  // The path is given with spaces around it and neither level exists yet, so this covers both the
  // trimming and the creation of nested folders.
  auto ok = Service::New((*s)->Notes(), "  " + dir.Path("a/b") + " ");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(dir.IsDir("a/b"));
  (void)(*s)->Close();
}

using NotebookRules = NoteTest;

// The real notebook storage, with CreatePage and DeleteNotebook failing on
// demand.
class FailingPages : public store::NoteRepository {
 public:
  explicit FailingPages(std::shared_ptr<store::NoteRepository> in) : in_(std::move(in)) {}
  // Read at each call, so a test can let the first rollback succeed and then make the next one
  // fail on the same object.
  bool failDelete = false;
  // Passes through to the real storage, so the notebook row really exists by the time the page
  // fails and the rollback has something to remove.
  kit::Status CreateNotebook(const kit::Context& c, const Notebook& nb) override { return in_->CreateNotebook(c, nb); }
  // Fails before reaching the real storage, so no page row is written.
  kit::Status CreatePage(const kit::Context&, const NotebookPage&) override { return kit::Fail("disk full"); }
  kit::Status DeleteNotebook(const kit::Context& c, std::string_view id) override {
    if (failDelete) return kit::Fail("locked");
    return in_->DeleteNotebook(c, id);
  }
  kit::Status DeletePage(const kit::Context& c, std::string_view id) override { return in_->DeletePage(c, id); }
  kit::Result<Notebook> GetNotebook(const kit::Context& c, std::string_view id) override {
    return in_->GetNotebook(c, id);
  }
  kit::Result<NotebookPage> GetPage(const kit::Context& c, std::string_view id) override { return in_->GetPage(c, id); }
  kit::Result<std::vector<Notebook>> ListNotebooks(const kit::Context& c) override { return in_->ListNotebooks(c); }
  kit::Result<std::vector<NotebookPage>> ListPages(const kit::Context& c, std::string_view id) override {
    return in_->ListPages(c, id);
  }
  kit::Result<std::vector<NotebookPage>> ListRecentPages(const kit::Context& c, int64_t n) override {
    return in_->ListRecentPages(c, n);
  }
  kit::Status MovePage(const kit::Context& c, std::string_view id, std::string_view nb, std::string_view body,
                       int64_t order, const kit::Time& at) override {
    return in_->MovePage(c, id, nb, body, order, at);
  }
  kit::Result<int64_t> NextPageSortOrder(const kit::Context& c, std::string_view nb) override {
    return in_->NextPageSortOrder(c, nb);
  }
  kit::Result<std::vector<Notebook>> SearchNotebooks(const kit::Context& c, std::string_view q, int64_t n) override {
    return in_->SearchNotebooks(c, q, n);
  }
  kit::Result<std::vector<NotebookPage>> SearchPages(const kit::Context& c, std::string_view q, int64_t n) override {
    return in_->SearchPages(c, q, n);
  }
  kit::Status SetMarkColor(const kit::Context& c, std::string_view id, std::string_view m) override {
    return in_->SetMarkColor(c, id, m);
  }
  kit::Status SetParent(const kit::Context& c, std::string_view id, std::string_view p, const kit::Time& at) override {
    return in_->SetParent(c, id, p, at);
  }
  kit::Status TouchNotebook(const kit::Context& c, std::string_view id, const kit::Time& at) override {
    return in_->TouchNotebook(c, id, at);
  }
  kit::Status TouchPage(const kit::Context& c, std::string_view id, const kit::Time& at) override {
    return in_->TouchPage(c, id, at);
  }
  kit::Status UpdateNotebook(const kit::Context& c, const Notebook& nb) override { return in_->UpdateNotebook(c, nb); }
  kit::Status UpdatePage(const kit::Context& c, const NotebookPage& p) override { return in_->UpdatePage(c, p); }

 private:
  // The repository that does the work; the calls not made to fail are forwarded to it with their
  // arguments unchanged.
  std::shared_ptr<store::NoteRepository> in_;
};

// Runs the creation twice, first with a working rollback and then with one that fails as well. In
// both cases the caller must see the page error, and nothing may be announced.
TEST_F(NotebookRules, AFailedFirstPageTakesTheNotebookBack) {
  auto repo = std::make_shared<FailingPages>(store_->Notes());
  auto svc = *Service::New(repo, dir_.Path("data/notebook-images"));
  auto [q, cancel] = svc->Subscribe();
  testing::fixtures::LogCapture log;
  auto r = svc->CreateNotebook(ctx_, NotebookInput{.Title = "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create default notebook page: disk full");
  // The count is taken on the database itself, so it shows that the row is gone and not merely
  // hidden by the service.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM notebooks"), 0);
  EXPECT_TRUE(log.HasPart("create default notebook page for "));
  repo->failDelete = true;
  auto kept = svc->CreateNotebook(ctx_, NotebookInput{.Title = "y"});
  ASSERT_FALSE(kept);
  // The failed delete appears in the log alone; the returned message is the same as in the first
  // run.
  EXPECT_EQ(kept.error().message(), "create default notebook page: disk full");
  EXPECT_TRUE(log.HasPart("after default page failed: locked"));
  // Covers both attempts at once, since the queue was subscribed before the first and has not been
  // read until now.
  EXPECT_FALSE(q->TryReceive());
  cancel();
}

TEST_F(NotebookRules, InputRules) {
  struct Case {
    NotebookInput in;
    bool creating;
    std::string err;  // "" accepted
  };
  // Eighty characters of three bytes each, 240 bytes in all. A limit that counted bytes would
  // refuse this title, so the first case proves that characters are counted.
  const std::string t80 = Repeat("笔", 80);
  const Case cases[] = {
      {{.Title = t80}, true, ""},
      {{.Title = t80 + "记"}, true, "notebook title must be at most 80 characters"},
      {{.Title = " \u00a0\u3000\t"}, true, "notebook title is required"},
      {{.Title = "t", .Description = Repeat("d", 200)}, true, ""},
      {{.Title = "t", .Description = Repeat("d", 201)}, true, "notebook description must be at most 200 characters"},
      {{.Title = "t", .Color = "red"}, true, "unknown notebook color \"red\""},
      {{.Title = "t", .Color = " cloud "}, true, ""},
      {{.Title = "t", .Color = "Cloud"}, true, "unknown notebook color \"Cloud\""},
      {{.Title = "t"}, false, "notebook color is required"},
      {{.Title = "t", .Color = "amber"}, false, ""},
  };
  // The update cases need an existing notebook, because UpdateNotebook looks up the id before it
  // checks the input and would otherwise report a missing notebook.
  Notebook target = MakeNotebook("target");
  for (const auto& c : cases) {
    auto r = c.creating ? svc_->CreateNotebook(ctx_, c.in) : svc_->UpdateNotebook(ctx_, target.ID, c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.in.Title << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.in.Title;
      EXPECT_EQ(r.error().message(), c.err);
      // A refused input is a plain error with no wrapped cause, unlike the failures that New and
      // CreateNotebook wrap.
      EXPECT_TRUE(r.error().causes().empty());
    }
  }
}

// Follows one creation from untrimmed input to stored values, then compares it with a bare one
// that gets no page.
TEST_F(NotebookRules, CreateTrimsDefaultsAndMakesTheFirstPage) {
  auto nb = svc_->CreateNotebook(ctx_, NotebookInput{.Title = "  计划 \u3000", .Description = " d ", .Pinned = true});
  ASSERT_TRUE(nb) << nb.error().message();
  EXPECT_EQ(nb->Title, "计划");
  EXPECT_EQ(nb->Description, "d");
  EXPECT_EQ(nb->Color, "yellow");
  EXPECT_TRUE(nb->Pinned);
  // The count is right only because the notebook is read again after its first page was stored.
  EXPECT_EQ(nb->PageCount, 1);
  auto pages = svc_->ListPages(ctx_, nb->ID);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 1u);
  const auto& p = (*pages)[0];
  EXPECT_EQ(p.Title, "新的一页");
  EXPECT_EQ(p.Body, "<p>准备好写点什么了吗？</p>");
  EXPECT_EQ(p.Color, "cloud");
  EXPECT_EQ(p.SortOrder, 1);
  // The page's message comes before the notebook's, since CreatePage publishes by itself before
  // CreateNotebook does. The notebook's message has an empty page_id.
  EXPECT_EQ(Changes(), (std::vector<std::string>{
                           R"({"type":"created","notebook_id":")" + nb->ID + R"(","page_id":")" + p.ID + R"("})",
                           R"({"type":"created","notebook_id":")" + nb->ID + R"(","page_id":""})"}));

  // The spaces around the parent id check that it is trimmed before the lookup and before it is
  // stored.
  auto bare = svc_->CreateNotebook(ctx_, NotebookInput{.Title = "bare", .ParentID = " " + nb->ID + " ", .Bare = true});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->PageCount, 0);
  EXPECT_EQ(bare->ParentID, nb->ID);
  // The earlier Changes() call took the two messages above, so the single one left belongs to the
  // bare notebook; no page was announced.
  EXPECT_EQ(Changes().size(), 1u);
}

TEST_F(NotebookRules, AMissingParentStoresNothing) {
  auto r = svc_->CreateNotebook(ctx_, NotebookInput{.Title = "x", .ParentID = "nope"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == store::ErrNotebookNotFound);
  // The parent is looked up before the notebook is written, so there is no row to roll back here.
  EXPECT_EQ(raw_.Count("SELECT COUNT(*) FROM notebooks"), 0);
  EXPECT_TRUE(Changes().empty());
}

TEST_F(NotebookRules, UpdateReplacesPinnedAndMarkLeavesUpdatedAt) {
  auto nb = svc_->CreateNotebook(ctx_, NotebookInput{.Title = "a", .Pinned = true, .Bare = true});
  ASSERT_TRUE(nb);
  // Takes the creation message off the queue, so that the count near the end starts with the
  // update.
  Changes();
  // Pinned is left out on purpose: the notebook was created pinned, and an update that merged
  // fields would keep it so.
  auto up = svc_->UpdateNotebook(ctx_, nb->ID, NotebookInput{.Title = "b", .Color = "mint"});
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->Pinned);
  EXPECT_EQ(up->Title, "b");
  EXPECT_EQ(up->CreatedAt, nb->CreatedAt);
  // The input is empty too, so the message shows that the id is checked before the title.
  EXPECT_EQ(svc_->UpdateNotebook(ctx_, "", {}).error().message(), "notebook id is required");
  EXPECT_TRUE(svc_->UpdateNotebook(ctx_, "nope", {.Title = "x", .Color = "mint"}).error() ==
              store::ErrNotebookNotFound);

  struct {
    std::string color;
    std::string err;
  } marks[] = {{"red", ""},
               {" ", ""},
               {"cloud", "unknown notebook mark color cloud"},
               {"Blue", "unknown notebook mark color Blue"},
               {" gray ", ""}};
  for (const auto& m : marks) {
    auto r = svc_->SetMarkColor(ctx_, nb->ID, m.color);
    if (m.err.empty()) {
      ASSERT_TRUE(r) << m.color;
      EXPECT_EQ(r->MarkColor, std::string(kit::TrimSpace(m.color)));
      // Marking a notebook must not count as editing it, so the time still equals that of the
      // update above.
      EXPECT_EQ(r->UpdatedAt, up->UpdatedAt);
    } else {
      EXPECT_EQ(r.error().message(), m.err);
    }
  }
  auto ch = Changes();
  // The two refused colours publish nothing, so five attempts add three messages to the one from
  // the update.
  EXPECT_EQ(ch.size(), 4u);  // the update and three marks
  EXPECT_EQ(ch[0], R"({"type":"updated","notebook_id":")" + nb->ID + R"(","page_id":""})");
}

using PageRules = NoteTest;

TEST_F(PageRules, InputRules) {
  struct Case {
    PageInput in;
    std::string err;
    std::string color;  // stored colour when accepted
  };
  // The first case has no fields at all and is accepted, since a page needs neither title nor
  // body. The body cases sit on both sides of the limit: surrounding spaces are not counted, while
  // 50001 invalid bytes count as one character each and are refused.
  const Case cases[] = {
      {{}, "", "cloud"},
      {{.Title = Repeat("页", 80), .Body = Repeat("b", 50000)}, "", "cloud"},
      {{.Title = Repeat("页", 81)}, "page title must be at most 80 characters", ""},
      {{.Body = " " + Repeat("文", 50001) + " "}, "page body must be at most 50000 characters", ""},
      {{.Body = Repeat("\xff", 50001)}, "page body must be at most 50000 characters", ""},
      {{.Color = " mist "}, "", "mist"},
      {{.Color = "red"}, "unknown page color \"red\"", ""},
  };
  Notebook nb = MakeNotebook("n");
  for (const auto& c : cases) {
    auto r = svc_->CreatePage(ctx_, nb.ID, c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Color, c.color);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  auto p = MakePage(nb.ID, "x");
  auto kept = svc_->UpdatePage(ctx_, nb.ID, p.ID, PageInput{.Title = " y ", .Body = " <p>b</p> ", .Color = "teal"});
  ASSERT_TRUE(kept);
  // Names no colour, so the page must keep the "teal" of the save before and not drop to the
  // default "cloud". Neither save names a version, and both are accepted.
  auto again = svc_->UpdatePage(ctx_, nb.ID, p.ID, PageInput{.Title = "z"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Color, "teal");
  EXPECT_EQ(kept->Title, "y");
  EXPECT_EQ(kept->Body, "<p>b</p>");
  // The place and the creation time are not part of the input, so UpdatePage has to carry them
  // over from the stored page.
  EXPECT_EQ(again->SortOrder, p.SortOrder);
  EXPECT_EQ(again->CreatedAt, p.CreatedAt);
}

// Saves in one tick of a clock that does not move still get versions of
// their own, so a save that names the version before the first is refused.
TEST_F(NoteTest, SavesInOneClockTickAreToldApartByTheirVersions) {
  // This clock stands still until Advance is called, so without a forced step the page and its
  // saves would all carry the same time.
  auto clock = std::make_shared<kit::ManualClock>();
  auto svc = Service::New(store_->Notes(), dir_.Path("data/tick-images"), clock);
  ASSERT_TRUE(svc) << svc.error().message();
  auto p = (*svc)->CreatePage(ctx_, "", PageInput{.Title = "t", .Body = "<p>0</p>"});
  ASSERT_TRUE(p);
  auto a = (*svc)->UpdatePage(ctx_, "", p->ID, PageInput{.Title = "t", .Body = "<p>a</p>", .Version = p->UpdatedAt});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_GT(a->UpdatedAt, p->UpdatedAt);
  // Names the version from creation, which the save before has already replaced. It must be
  // refused although no clock time has passed between the two.
  auto b = (*svc)->UpdatePage(ctx_, "", p->ID, PageInput{.Title = "t", .Body = "<p>b</p>", .Version = p->UpdatedAt});
  ASSERT_FALSE(b);
  EXPECT_TRUE(kit::Is(b.error(), kit::ErrStaleVersion));
  // The same kind of save goes through once it names the version that the first save returned, so
  // the refused one left the stored version unchanged.
  auto c = (*svc)->UpdatePage(ctx_, "", p->ID, PageInput{.Title = "t", .Body = "<p>c</p>", .Version = a->UpdatedAt});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Body, "<p>c</p>");
  // A clock set back never gives an earlier version back.
  clock->Advance(-std::chrono::hours(1));
  // No version is named here, so the save is not checked; what counts is that its stamp still
  // comes after the last one although the clock now reads an hour less.
  auto d = (*svc)->UpdatePage(ctx_, "", p->ID, PageInput{.Title = "t", .Body = "<p>d</p>"});
  ASSERT_TRUE(d);
  EXPECT_GT(d->UpdatedAt, c->UpdatedAt);
}

// Naming the wrong place is refused in each direction: another notebook, no notebook for a page
// that has one, and a notebook for a page that has none.
TEST_F(PageRules, PagesLiveInTheirPlace) {
  Notebook a = MakeNotebook("a");
  Notebook b = MakeNotebook("b");
  auto inA = MakePage(a.ID, "in a");
  auto loose = MakePage("", "loose");
  EXPECT_EQ(loose.NotebookID, "");
  EXPECT_TRUE(svc_->GetPage(ctx_, b.ID, inA.ID).error() == store::ErrNoteNotFound);
  EXPECT_TRUE(svc_->GetPage(ctx_, "", inA.ID).error() == store::ErrNoteNotFound);
  EXPECT_TRUE(svc_->GetPage(ctx_, "", loose.ID));
  EXPECT_TRUE(svc_->GetPage(ctx_, a.ID, loose.ID).error() == store::ErrNoteNotFound);
  EXPECT_EQ(svc_->GetPage(ctx_, a.ID, "").error().message(), "page id is required");
  EXPECT_TRUE(svc_->CreatePage(ctx_, "nope", {}).error() == store::ErrNotebookNotFound);
  // The refused delete must leave the page in storage, since it is touched and then deleted
  // further down.
  EXPECT_TRUE(svc_->DeletePage(ctx_, b.ID, inA.ID).error() == store::ErrNoteNotFound);
  Changes();

  auto touched = svc_->TouchPage(ctx_, a.ID, inA.ID);
  ASSERT_TRUE(touched);
  EXPECT_FALSE(touched->AccessedAt.IsZero());
  // Touching sets the access time and leaves the update time, so a version read before the page
  // was opened still matches.
  EXPECT_EQ(touched->UpdatedAt, inA.UpdatedAt);
  EXPECT_TRUE(Changes().empty());

  ASSERT_TRUE(svc_->UpdatePage(ctx_, "", loose.ID, PageInput{.Title = "l2"}));
  ASSERT_TRUE(svc_->DeletePage(ctx_, a.ID, inA.ID));
  // A page outside any notebook is announced with an empty notebook_id instead of being left out
  // of the messages.
  EXPECT_EQ(Changes(), (std::vector<std::string>{
                           R"({"type":"updated","notebook_id":"","page_id":")" + loose.ID + R"("})",
                           R"({"type":"deleted","notebook_id":")" + a.ID + R"(","page_id":")" + inA.ID + R"("})"}));
}

TEST_F(PageRules, RecentPagesLimit) {
  EXPECT_EQ(svc_->ListRecentPages(ctx_, 0).error().message(), "limit must be > 0");
  EXPECT_EQ(svc_->ListRecentPages(ctx_, 101).error().message(), "limit must be <= 100");
  Notebook a = MakeNotebook("a");
  auto p = MakePage(a.ID, "p");
  // The page is opened once before the list is read, so that it has an access time.
  ASSERT_TRUE(svc_->TouchPage(ctx_, a.ID, p.ID));
  auto recent = svc_->ListRecentPages(ctx_, 100);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 1u);
  // The title belongs to the notebook and not to the page's own input, so the listing has to
  // supply it.
  EXPECT_EQ((*recent)[0].NotebookTitle, "a");
}

TEST_F(PageRules, SearchGivesPagesThenNotebooks) {
  EXPECT_EQ(svc_->Search(ctx_, " \u3000", 0).error().message(), "search query is required");
  auto nb = svc_->CreateNotebook(ctx_, NotebookInput{.Title = "Alpha book", .Description = "about alpha", .Bare = true});
  ASSERT_TRUE(nb);
  auto p = MakePage(nb->ID, "alpha title", "<p>the ALPHA body</p>");
  // Here the word occurs only inside a link attribute. Storage still finds the page, but the
  // visible text has no match, so its fields and its snippet are expected to be empty.
  MakePage(nb->ID, "other", "<a href=\"alpha\">x</a>");
  // The limit of 0 becomes 80, and the spaces around the word are trimmed before the search.
  auto hits = svc_->Search(ctx_, " alpha ", 0);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].Kind, "page");
  EXPECT_EQ((*hits)[1].Kind, "page");
  EXPECT_EQ((*hits)[2].Kind, "notebook");
  for (const auto& h : *hits) {
    // Holds for notebook hits as well, where the page part was never filled in.
    EXPECT_TRUE(h.Page.Body.empty());
    if (h.Page.ID == p.ID) {
      EXPECT_EQ(h.Fields, (std::vector<std::string>{"title", "content"}));
      EXPECT_EQ(h.Snippet, "「alpha」 title");
    } else if (h.Kind == "page") {
      EXPECT_TRUE(h.Fields.empty());
      EXPECT_EQ(h.Snippet, "");
    }
  }
  EXPECT_EQ((*hits)[2].Fields, (std::vector<std::string>{"title", "description"}));
  EXPECT_EQ((*hits)[2].Notebook.ID, nb->ID);

  // With the two pages from above this makes 87 matching pages, and the next line brings the
  // notebooks to 83, so both kinds exceed the default limit of 80.
  for (int i = 0; i < 85; ++i) MakePage(nb->ID, "alpha " + std::to_string(i));
  for (int i = 0; i < 82; ++i) ASSERT_TRUE(svc_->CreateNotebook(ctx_, {.Title = "alpha nb", .Bare = true}));
  auto many = svc_->Search(ctx_, "alpha", 0);
  ASSERT_TRUE(many);
  // Each kind is cut at 80 on its own, giving 160 in total. Index 79 is therefore the last page
  // and index 80 the first notebook.
  EXPECT_EQ(many->size(), 160u);
  EXPECT_EQ((*many)[79].Kind, "page");
  EXPECT_EQ((*many)[80].Kind, "notebook");
}

}  // namespace
}  // namespace app::note
