// The route views keep their keys in order (or in byte order where the
// route writes them so), write empty lists as [], unset times as "" where
// a time may be unset, and the stored parts of an analysis as they are.
#include <gtest/gtest.h>

#include <string>

#include "app/view/customerfind.h"
#include "app/view/datasource.h"
#include "app/view/douyin.h"
#include "app/view/note.h"
#include "app/view/view.h"
#include "kit/timefmt.h"

namespace app::view {
namespace {

// One row of a test table: a name printed on failure, the text the view gave and the exact text
// wanted. Since got is a std::string, comparing it with want compares the characters, not the
// pointers.
struct Case {
  const char* name;
  std::string got;
  const char* want;
};

// Reads a fixed time for a test. A text that does not parse marks the test as failed and gives the
// zero time, so the test runs on without reading an empty result.
kit::Time At(std::string_view text) {
  auto t = kit::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : kit::Time{};
}

// Checks the three shapes of KanbanHit as whole texts, so a changed key order fails just as a
// changed value does.
TEST(AppViews, KanbanHitsOfEachKind) {
  port::KanbanHit item{.Kind = "item", .BoardID = "b1", .BoardTitle = "B", .ColumnTitle = "C", .Snippet = "s"};
  item.Item.ID = "i1";
  item.Item.Title = "I";
  // Only the item hit names a field; the other two leave Fields empty to show that it is written
  // as [].
  item.Fields = {"title"};
  port::KanbanHit column{.Kind = "column", .BoardID = "b1", .BoardTitle = "B", .Snippet = "s"};
  column.Column.ID = "c1";
  column.Column.Title = "C";
  port::KanbanHit board{.Kind = "board", .Snippet = "s"};
  board.Board.ID = "b1";
  board.Board.Title = "B";
  // No columns are added to this board, so the 2 in the wanted text can only come from the
  // ColumnCount field.
  board.Board.ColumnCount = 2;
  // The board row has "kind" after the listed board's keys, because that view is written first and
  // the kind is added to it.
  const Case cases[] = {
      {"item", kit::Dump(KanbanHit(item)),
       R"({"kind":"item","id":"i1","board_id":"b1","board_title":"B","column_title":"C","title":"I","snippet":"s",)"
       R"("hit_fields":["title"]})"},
      {"column, no fields as []", kit::Dump(KanbanHit(column)),
       R"({"kind":"column","id":"c1","board_id":"b1","board_title":"B","title":"C","snippet":"s","hit_fields":[]})"},
      {"board as listed, its kind after its keys", kit::Dump(KanbanHit(board)),
       R"({"id":"b1","category_id":"","title":"B","color":"","column_count":2,"arrange_mode":"",)"
       R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z","kind":"board","snippet":"s",)"
       R"("hit_fields":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Covers route views of several records, mostly with fields left at their defaults, so the wanted
// texts also fix how empty strings, zero numbers and zero times are written.
TEST(AppViews, RecordsOfTheRoutes) {
  store::KnowledgeNode node;
  node.ID = "n1";
  node.Kind = "file";
  // The time is given with an offset and a fraction to show that it is written in UTC with the
  // fraction kept: 11:04:05.5 at +08:00 becomes 03:04:05.5Z.
  node.CreatedAt = At("2025-01-02T11:04:05.5+08:00");
  // A copy with one tag beside the untagged node, so the tag list is tested both as [] and filled.
  store::KnowledgeNode tagged = node;
  tagged.Tags.push_back(store::KnowledgeTag{.ID = "t1", .Name = "x"});
  store::NotebookPage page;
  page.ID = "p1";
  // The body is set so that the listed row shows it being left out; with an empty body the full
  // row would prove less.
  page.Body = "body";
  graph::PageLink link{.Kind = "page", .ID = "p2", .Label = "l", .Stale = true};
  store::CustomerFindTask task;
  task.ID = "t1";
  // Text is filled with words that must not turn up: the wanted object has no key for it.
  store::DouyinCopy copy{.AwemeID = "a1", .Title = "t", .FilePath = "f", .Text = "not shown"};
  // Three rows follow one page through its forms: full with a link, full without links, where the
  // key stays as [], and listed, where the key is gone. The task and copy rows have their keys in
  // byte order, unlike the node and page rows.
  const Case cases[] = {
      {"knowledge node, no tags as []", kit::Dump(KnowledgeNode(node)),
       R"({"id":"n1","parent_id":"","kind":"file","name":"","mime_type":"","size":0,"color":"","summary":"",)"
       R"("tags":[],"created_at":"2025-01-02T03:04:05.5Z","updated_at":"0001-01-01T00:00:00Z"})"},
      {"knowledge node with its tag", kit::Dump(KnowledgeNode(tagged)["tags"]),
       R"([{"id":"t1","name":"x","created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"}])"},
      {"page in full with its link", kit::Dump(RoutePage(page, PageForm::kFull, {link})),
       R"({"id":"p1","notebook_id":"","title":"","body":"body","color":"","sort_order":0,)"
       R"("links":[{"kind":"page","id":"p2","aux":"","label":"l","title":"","stale":true}],"accessed_at":"",)"
       R"("notebook_title":"","notebook_color":"","created_at":"0001-01-01T00:00:00Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"})"},
      {"page in full without links", kit::Dump(RoutePage(page, PageForm::kFull)["links"]), "[]"},
      {"page listed, no body and no links", kit::Dump(RoutePage(page, PageForm::kListed)),
       R"({"id":"p1","notebook_id":"","title":"","color":"","sort_order":0,"accessed_at":"","notebook_title":"",)"
       R"("notebook_color":"","created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"},
      {"task in byte order, zero times as \"\"", kit::Dump(CustomerFindTask(task)),
       R"({"created_at":"","customer_demand":"","demand_insight":false,"error":"","found_count":0,"id":"t1",)"
       R"("keyword":"","keyword_expand":false,"keywords":"","links":"","max_comments_per_work":0,)"
       R"("max_works_per_keyword":0,"min_work_comment_count":0,"mode":"","platforms":"","status":"",)"
       R"("target_count":0,"target_region":"","updated_at":""})"},
      {"copy without its text", kit::Dump(DouyinCopy(copy)),
       R"({"aweme_id":"a1","created_at":"0001-01-01T00:00:00Z","file_path":"f","title":"t",)"
       R"("updated_at":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Covers the search hits of the archive and the plan, then the same graph with and without its
// truncated mark.
TEST(AppViews, SearchHitsAndTheGraph) {
  // HitFields is left unset here, which stands for a search without a query and must come out as
  // null.
  port::ArchiveHit without_query;
  without_query.Entry.ID = "e1";
  without_query.Snippet = "s";
  port::ArchiveHit with_query = without_query;
  // Setting an empty vector is not the same as leaving the field unset: this one must come out as
  // [].
  with_query.HitFields = std::vector<std::string>{};
  port::PlanHit plan{.Snippet = "s", .Fields = {"title"}};
  plan.Item.ID = "p1";
  graph::Subgraph g;
  // A reason is set although Truncated is still false, so the first graph row proves that the view
  // hides it.
  g.Reason = "kept from a read that stopped short";
  g.Nodes.push_back(graph::Node{.ID = "n1", .Kind = "page"});
  // Copied after the reason and node are in place, so the two graphs differ in the flag alone and
  // the flag alone must bring the reason out.
  graph::Subgraph cut = g;
  cut.Truncated = true;
  // The entry row compares only the first 13 characters, enough to show that the hit opens with
  // the entry's id and goes on with the next entry key. The graph row in full also fixes "edges"
  // as [].
  const Case cases[] = {
      {"entry hit of a search without a query", kit::Dump(ArchiveHit(without_query)["hit_fields"]), "null"},
      {"entry hit, no fields as []", kit::Dump(ArchiveHit(with_query)["hit_fields"]), "[]"},
      {"entry hit after its entry", kit::Dump(ArchiveHit(with_query)).substr(0, 13), R"({"id":"e1","r)"},
      {"plan hit", kit::Dump(PlanHit(plan)),
       R"({"id":"p1","title":"","notes":"","start_at":"","end_at":"","all_day":false,"status":"","refs":[],)"
       R"("created_at":"","updated_at":"","snippet":"s","hit_fields":["title"]})"},
      {"graph read whole, no reason", kit::Dump(Graph(g)),
       R"({"nodes":[{"id":"n1","kind":"page","ref_id":"","aux":"","title":"","sub":"","stale":false,"degree":0}],)"
       R"("edges":[],"truncated":false,"truncate_reason":""})"},
      {"graph cut short, its reason", kit::Dump(Graph(cut)["truncate_reason"]),
       R"("kept from a read that stopped short")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Two separate checks in one table: header values are masked in a datasource, and a lead's unset
// times are blank.
TEST(AppViews, DatasourceMasksItsHeadersAndLeadKeepsUnsetTimesBlank) {
  datasource::LinkedDatasource d;
  d.ID = "d1";
  // One long value and one empty one: the first must come out as eight stars and its last four
  // characters, 6789, with the name of the header unchanged, and the second must stay "" with no
  // stars.
  d.Headers = {{"Authorization", "Bearer 0123456789"}, {"X-Empty", ""}};
  d.Tools = {{.Name = "search", .Description = "s", .Enabled = true}};
  // This record holds its time as text, which must pass through unchanged, and the unset UpdatedAt
  // stays "". The lead below holds a parsed time instead.
  d.CreatedAt = "2025-01-02T03:04:05Z";
  store::CustomerFindLead lead;
  lead.ID = "l1";
  lead.Platform = "xiaohongshu";
  lead.UserURL = "https://example.test/u";
  // FoundAt is the one time set on the lead, so the row shows a written time beside a blank
  // comment_at.
  lead.FoundAt = At("2025-01-02T03:04:05Z");
  const Case cases[] = {
      {"datasource", kit::Dump(Datasource(d)),
       R"({"id":"d1","code":"","name":"","name_zh":"","description":"","category_id":"","category_name":"",)"
       R"("mcp_url":"","mcp_server_id":"","headers":{"Authorization":"********6789","X-Empty":""},)"
       R"("connected":false,"tools":[{"name":"search","description":"s","enabled":true}],"featured":false,)"
       R"("sort_order":0,"enabled":false,"created_at":"2025-01-02T03:04:05Z","updated_at":""})"},
      {"lead in byte order, its stored link kept", kit::Dump(CustomerFindLead(lead)),
       R"({"comment_at":"","comment_text":"","found_at":"2025-01-02T03:04:05Z","id":"l1","nickname":"",)"
       R"("platform":"xiaohongshu","region":"","task_id":"","user_id":"","user_url":"https://example.test/u",)"
       R"("work_id":"","work_title":"","work_url":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// An analysis keeps some parts as JSON text; the test wants them in the result as JSON values, not
// as quoted strings.
TEST(AppViews, AnalysisEmbedsItsStoredParts) {
  store::DouyinAnalysis a;
  a.ID = "d1";
  // The blanks around the object are deliberate input: the wanted texts have none at either end of
  // "author".
  a.AuthorJSON = R"( {"nickname":"n"} )";
  a.VideosJSON = "[]";
  a.CoreJSON = R"({"empty":true})";
  // Set to 3 while the stored video list is empty, so video_count must come from this field and
  // not from the list's length.
  a.VideoCount = 3;
  // The views' results are compared directly, with no kit::Dump around them as in the other tests.
  // The summary carries the author but neither core nor videos, and the full form writes the parts
  // left unset here, such as fans and details, as null.
  const Case cases[] = {
      {"summary", DouyinAnalysisSummary(a),
       R"({"author":{"nickname":"n"},"created_at":"0001-01-01T00:00:00Z","id":"d1","share_url":"",)"
       R"("updated_at":"0001-01-01T00:00:00Z","video_count":3})"},
      {"full, parts never stored as null", DouyinAnalysis(a),
       R"({"author":{"nickname":"n"},"core":{"empty":true},"created_at":"0001-01-01T00:00:00Z","details":null,)"
       R"("fans":null,"has_more":false,"id":"d1","max_cursor":"","selected_aweme_id":"","share_url":"",)"
       R"("similar":null,"trend_compare":null,"updated_at":"0001-01-01T00:00:00Z","video_count":3,"videos":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace app::view
