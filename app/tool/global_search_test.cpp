#include "app/tool/global_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/tool/archive.h"
#include "app/tool/testutil_test.h"

namespace app::tool {
namespace {

// Sources that answer what a test sets and note how they were asked.
template <typename Hit>
struct ScriptedSource {
  // Returned by copy, so repeated calls in one test keep getting the same hits.
  std::vector<Hit> hits;
  bool fail = false;
  int calls = 0;
  int64_t last_limit = 0;
  std::string last_query;
  kit::Result<std::vector<Hit>> answer(std::string_view q, int64_t limit) {
    // The call is recorded before the failure check, so a failing source still counts as asked.
    ++calls;
    last_query = std::string(q);
    last_limit = limit;
    if (fail) return kit::Fail("source broke");
    return hits;
  }
};
using FakeNotes = ScriptedSource<port::NoteHit>;
using FakePlans = ScriptedSource<port::PlanHit>;
using FakeKanban = ScriptedSource<port::KanbanHit>;
// A scripted source as the search function the tool asks.
template <typename Hit>
auto searchOf(std::shared_ptr<ScriptedSource<Hit>> s) {
  // The lambda holds the shared pointer, not a copy of the source, which is why hits set later by
  // a test reach the tool.
  return [s](const kit::Context&, std::string_view q, int64_t limit) { return s->answer(q, limit); };
}
// Sessions are an interface and not a function, so this fake joins that interface to the same
// scripted answer.
struct FakeSessions : GlobalSessions, ScriptedSource<GlobalSession> {
  kit::Result<std::vector<GlobalSession>> Search(const kit::Context&, std::string_view q, int limit) override {
    return answer(q, limit);
  }
};

class SearchGlobalTest : public tooltest::WorkspaceToolTest {
 protected:
  void SetUp() override {
    // The base runs first, and then the tools are built on archives_, which this class does not
    // set itself.
    WorkspaceToolTest::SetUp();
    AddBuiltin(NewSearchGlobal(archiveSearch(), searchOf(notes_), searchOf(plans_), searchOf(kanban_), sessions_));
    // The archive tools let tests create library entries through CreateArchiveEntry, over the same
    // archives_ that the search reads.
    AddApp(ArchiveTools(std::make_shared<archive::Tools>(archives_)), kArchiveGroup);
  }

  GlobalArchiveSearch archiveSearch() {
    // Binding the shared pointer as the object keeps the catalog alive as long as the function,
    // leaving context, filter and mode as its parameters.
    return std::bind_front(&archive::Catalog::SearchWithContent, std::make_shared<archive::Catalog>(archives_));
  }
  // The snippet is the same whatever the title, so a test can tell that the tool passes it through
  // and does not rebuild it.
  port::NoteHit Page(std::string id, std::string title) {
    port::NoteHit h;
    h.Kind = "page";
    h.Page.ID = std::move(id);
    h.Page.NotebookID = "nb-1";
    h.Page.NotebookTitle = "读书";
    h.Page.Title = std::move(title);
    h.Snippet = "…「x」…";
    h.Fields = {"title"};
    return h;
  }

  std::shared_ptr<FakeNotes> notes_ = std::make_shared<FakeNotes>();
  std::shared_ptr<FakePlans> plans_ = std::make_shared<FakePlans>();
  std::shared_ptr<FakeKanban> kanban_ = std::make_shared<FakeKanban>();
  std::shared_ptr<FakeSessions> sessions_ = std::make_shared<FakeSessions>();
};

TEST_F(SearchGlobalTest, ChecksTheArgumentsBeforeAnySourceIsAsked) {
  struct Case {
    std::string args;
    std::string error;
  };
  // Empty arguments decode without error and then fail on the missing query. The case with both
  // numbers negative pins the limit check as the first of the two.
  std::vector<Case> cases = {
      {"", "search query is required"},
      {R"({"q":"   "})", "search query is required"},
      {R"({"q":"x","limit":-1})", "limit must be >= 0"},
      {R"({"q":"x","limit":-1,"offset":-1})", "limit must be >= 0"},
      {R"({"q":"x","offset":-1})", "offset must be >= 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Err("SearchGlobal", c.args), Failure("SearchGlobal", c.error)) << c.args;
  // Only the four scripted sources count their calls, so this sum says nothing about the library.
  EXPECT_EQ(notes_->calls + kanban_->calls + plans_->calls + sessions_->calls, 0);
  // A fraction fails while decoding, before the range checks. Only the start of the message is
  // compared, leaving the decoder's own wording free.
  EXPECT_EQ(Err("SearchGlobal", R"({"q":"x","limit":1.5})").rfind("tool SearchGlobal execute: decode tool args: ", 0),
            0u);
}

// UseLibrary is not called here, so the library reports that no folder is set and adds nothing:
// two pages and one session make the total of 3.
TEST_F(SearchGlobalTest, WithoutALibraryFolderTheOtherSourcesStillAnswer) {
  notes_->hits = {Page("p1", "第一页"), Page("p2", "第二页")};
  sessions_->hits = {{"inst-9", "旧对话", "…「x」…"}};
  // The capital Q shows that the key is matched without regard to case, and the blanks around x
  // that the query is trimmed.
  kit::JSON r = Ok("SearchGlobal", R"({"Q":"  x  "})");
  EXPECT_EQ(r["q"], "x");
  EXPECT_EQ(r["total"], 3);
  EXPECT_EQ(r["limit"], 50);
  EXPECT_EQ(r["offset"], 0);
  EXPECT_EQ(notes_->last_query, "x");
  // The sources see the large source limit and not the page limit of 50, since paging comes after
  // the merge.
  EXPECT_EQ(notes_->last_limit, kGlobalSourceLimit);
  EXPECT_EQ(kanban_->last_limit, kGlobalSourceLimit);
  EXPECT_EQ(plans_->last_limit, kGlobalSourceLimit);
  EXPECT_EQ(sessions_->last_limit, kGlobalSourceLimit);
  ASSERT_EQ(r["items"].size(), 3u);
  EXPECT_EQ(r["items"][0], kit::JSON({{"source", "notebook"},
                                      {"kind", "page"},
                                      {"id", "p1"},
                                      {"title", "第一页"},
                                      {"snippet", "…「x」…"},
                                      {"notebook_id", "nb-1"},
                                      {"notebook_title", "读书"},
                                      {"hit_fields", {"title"}}}));
  // Comparing the whole object also proves that a session has no hit_fields key.
  EXPECT_EQ(r["items"][2], kit::JSON({{"source", "session"},
                                      {"kind", "session"},
                                      {"id", "inst-9"},
                                      {"title", "旧对话"},
                                      {"snippet", "…「x」…"}}));
}

TEST_F(SearchGlobalTest, MergesTheSourcesInTheirFixedOrderAndPages) {
  UseLibrary();
  // This one call yields the folder project-x, which matches by name. The file inside is not a
  // hit, as neither its name nor its content "r" contains x.
  ASSERT_TRUE(Ok("CreateArchiveEntry", R"({"path":"project-x/readme.md","content":"r"})").is_object());
  ASSERT_TRUE(Ok("CreateArchiveEntry", R"({"path":"z-notes.md","summary":"about x"})").is_object());
  notes_->hits = {Page("p1", "x one"), Page("p2", "x two")};
  port::NoteHit nb;
  nb.Kind = "notebook";
  nb.Notebook.ID = "nb-2";
  nb.Notebook.Title = "x book";
  nb.Fields = {"title"};
  notes_->hits.push_back(nb);
  // One hit of each kanban kind, so that all three branches of the tool run. Fields and Snippet
  // stay empty on purpose of the checks below.
  port::KanbanHit item, column, board;
  item.Kind = "item";
  item.Item.ID = "it-1";
  item.Item.ColumnID = "col-1";
  item.Item.Title = "x task";
  item.BoardID = "b-1";
  item.BoardTitle = "Board";
  item.ColumnTitle = "Doing";
  column.Kind = "column";
  column.Column.ID = "col-2";
  column.Column.Title = "x col";
  column.BoardID = "b-1";
  column.BoardTitle = "Board";
  board.Kind = "board";
  board.Board.ID = "b-2";
  board.Board.Title = "x board";
  kanban_->hits = {item, column, board};
  port::PlanHit plan;
  plan.Item.ID = "pl-1";
  plan.Item.Title = "x plan";
  plan.Fields = {"title", "notes"};
  plans_->hits = {plan};
  sessions_->hits = {{"inst-1", "x chat", ""}};

  // The limit of 80 is cut to 50. The total is 2 library, 3 notebook, 3 kanban, 1 plan and 1
  // session hits, which makes 10.
  kit::JSON r = Ok("SearchGlobal", R"({"q":"x","limit":80})");
  EXPECT_EQ(r["limit"], 50);
  EXPECT_EQ(r["total"], 10);
  std::vector<std::string> order;
  for (const auto& it : r["items"]) order.push_back(it["source"].get<std::string>() + ":" + it["kind"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"archive:dir", "archive:file", "notebook:page", "notebook:page",
                                             "notebook:notebook", "kanban:item", "kanban:column", "kanban:board",
                                             "plan:item", "session:session"}));
  // The folder matched by name, with an excerpt of its name.
  const kit::JSON& dir = r["items"][0];
  EXPECT_EQ(dir["rel_path"], "project-x");
  EXPECT_EQ(dir["parent_path"], "");
  EXPECT_EQ(dir["snippet"], "project-「x」");
  EXPECT_EQ(dir["hit_fields"], kit::JSON::array({"name"}));
  // The empty snippet stays empty and the empty field list becomes [], with the board and column
  // keys added.
  EXPECT_EQ(r["items"][5], kit::JSON({{"source", "kanban"},
                                      {"kind", "item"},
                                      {"id", "it-1"},
                                      {"title", "x task"},
                                      {"snippet", ""},
                                      {"board_id", "b-1"},
                                      {"board_title", "Board"},
                                      {"column_id", "col-1"},
                                      {"column_title", "Doing"},
                                      {"hit_fields", kit::JSON::array()}}));
  EXPECT_EQ(r["items"][1]["snippet"], "about 「x」");
  EXPECT_EQ(r["items"][1]["hit_fields"], kit::JSON::array({"summary"}));
  EXPECT_EQ(r["items"][6]["board_id"], "b-1");
  // A board is its own item, so it must not name a parent board.
  EXPECT_FALSE(r["items"][7].contains("board_id"));

  // Offset 8 skips 2 library, 3 notebook and 3 kanban items, leaving the plan and the session: two
  // items although three were asked for.
  kit::JSON page = Ok("SearchGlobal", R"({"q":"x","limit":3,"offset":8})");
  EXPECT_EQ(page["total"], 10);
  ASSERT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["id"], "pl-1");
  EXPECT_EQ(page["offset"], 8);
  // 10 is the first offset past the end, and the last value is the int64 maximum, which would
  // overflow if the limit were added to it. All give an empty array and the full total.
  for (std::string offset : {"10", "11", "9223372036854775807"}) {
    kit::JSON beyond = Ok("SearchGlobal", R"({"q":"x","offset":)" + offset + "}");
    EXPECT_EQ(beyond["items"], kit::JSON::array());
    EXPECT_EQ(beyond["total"], 10);
  }
  // Keys of the answer in byte order.
  std::string text = OkText("SearchGlobal", R"({"q":"x","limit":1})");
  // The text is checked in two pieces, its start and its tail, so the content of the single item
  // does not matter.
  EXPECT_EQ(text.rfind("{\"items\":[", 0), 0u) << text;
  EXPECT_NE(text.find("],\"limit\":1,\"offset\":0,\"q\":\"x\",\"total\":10}"), std::string::npos) << text;
}

TEST_F(SearchGlobalTest, AFailingSourceEndsTheCallWithItsName) {
  UseLibrary();
  notes_->hits = {Page("p1", "x")};
  kanban_->fail = true;
  EXPECT_EQ(Err("SearchGlobal", R"({"q":"x"})"), Failure("SearchGlobal", "search global kanban: source broke"));
  EXPECT_TRUE(log_.Has("search global kanban: source broke"));
  // Plans come after kanban, so the failure must end the call before they are asked.
  EXPECT_EQ(plans_->calls, 0);
  // Each flag is cleared before the next call, because a source that fails earlier in the order
  // would hide a later one.
  kanban_->fail = false;
  plans_->fail = true;
  EXPECT_EQ(Err("SearchGlobal", R"({"q":"x"})"), Failure("SearchGlobal", "search global plan: source broke"));
  plans_->fail = false;
  sessions_->fail = true;
  EXPECT_EQ(Err("SearchGlobal", R"({"q":"x"})"), Failure("SearchGlobal", "search global session: source broke"));
  sessions_->fail = false;
  notes_->fail = true;
  EXPECT_EQ(Err("SearchGlobal", R"({"q":"x"})"), Failure("SearchGlobal", "search global notebook: source broke"));
  notes_->fail = false;
  // A library failure other than the missing folder stays fatal.
  {
    // The inner scope releases the index mutex before the next search runs.
    std::lock_guard l(index_->mu);
    index_->fail = true;
  }
  EXPECT_EQ(Err("SearchGlobal", R"({"q":"x"})"),
            Failure("SearchGlobal", "search global archive: archive content index: index broke"));
}

TEST_F(SearchGlobalTest, AMissingSourceIsReportedAsNotConfigured) {
  // A separate registry is needed because the fixture has already registered a tool with all its
  // sources.
  auto reg = harness::tool::NewRegistry();
  ASSERT_TRUE(reg->Register(NewSearchGlobal(archiveSearch(), searchOf(notes_), nullptr, searchOf(kanban_), sessions_)));
  harness::tool::Runner runner(reg);
  auto r = runner.Run(ctx_, harness::core::ToolCall{"", "c", "SearchGlobal", R"({"q":"x"})"});
  // The run itself succeeds; the tool's failure arrives as text in Output.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, Failure("SearchGlobal", "global search is not configured"));
}

}  // namespace
}  // namespace app::tool
