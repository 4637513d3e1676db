// The notebook tools over the real notebook service and app.db.
#include "app/tool/note.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/note/service.h"
#include "app/tool/testutil_test.h"

namespace app::tool {
namespace {

// Drives the tools by name with JSON text, as a model would. Ok yields the parsed answer, OkText
// its exact text and Err the error text.
class NoteToolsTest : public tooltest::WorkspaceToolTest {
 protected:
  // The base runs first because the service is built from its store_ and tmp_.
  void SetUp() override {
    WorkspaceToolTest::SetUp();
    auto s = note::Service::New(store_->Notes(), tmp_.Path("notebook-images"));
    // Leaves SetUp on failure, before the result is dereferenced below.
    ASSERT_TRUE(s) << s.error().message();
    notes_ = *s;
    // The tools share this service object with the fixture, so a test can subscribe to notes_ and
    // observe what a tool changes.
    AddApp(NoteTools(notes_), kNoteGroup);
  }
  // The title is spliced into the JSON without escaping, so it must hold no quote or backslash.
  // The same goes for the arguments of NewPage.
  std::string NewNotebook(const std::string& title) {
    kit::JSON nb = Ok("CreateNotebook", R"({"title":")" + title + R"("})");
    return nb["id"];
  }
  std::string NewPage(const std::string& nb, const std::string& title, const std::string& body = "") {
    kit::JSON p = Ok("CreateNotebookPage", R"({"notebook_id":")" + nb + R"(","title":")" + title + R"(","body":")" +
                                               body + R"("})");
    return p["id"];
  }
  std::shared_ptr<note::Service> notes_;
};

TEST_F(NoteToolsTest, NotebooksAreCreatedListedUpdatedAndDeleted) {
  EXPECT_EQ(OkText("ListNotebooks", ""), R"({"items":[]})");
  EXPECT_EQ(OkText("ListNotebooks", "{}"), R"({"items":[]})");
  // rfind from position 0 yields 0 only if the text starts with the prefix, so the decoder's own
  // wording after it stays open.
  EXPECT_EQ(Err("ListNotebooks", "[1]").rfind("tool ListNotebooks execute: decode tool args: ", 0), 0u);

  kit::JSON nb = Ok("CreateNotebook", R"({"title":"读书","description":"d"})");
  EXPECT_EQ(nb["color"], "yellow");
  // A new notebook already holds one page, which is why the first page added in the next test has
  // sort_order 2.
  EXPECT_EQ(nb["page_count"], 1);
  EXPECT_EQ(nb["pinned"], false);
  std::string id = nb["id"];
  EXPECT_EQ(Err("CreateNotebook", R"({"title":"x","color":"red"})"),
            Failure("CreateNotebook", "unknown notebook color \"red\""));
  EXPECT_EQ(Err("CreateNotebook", R"({"title":"  "})"), Failure("CreateNotebook", "notebook title is required"));

  EXPECT_EQ(Err("UpdateNotebook", R"({"notebook_id":")" + id + R"(","title":null})"),
            Failure("UpdateNotebook", "at least one field is required to update"));
  EXPECT_EQ(Err("UpdateNotebook", R"({"notebook_id":" "})"), Failure("UpdateNotebook", "notebook_id is required"));
  // Shows two things at once: keys match regardless of case, and a false value counts as a given
  // field.
  kit::JSON pinned = Ok("UpdateNotebook", R"({"NOTEBOOK_ID":")" + id + R"(","pinned":false})");
  EXPECT_EQ(pinned["title"], "读书");
  kit::JSON cleared = Ok("UpdateNotebook", R"({"notebook_id":")" + id + R"(","description":"","color":"mint"})");
  EXPECT_EQ(cleared["description"], "");
  EXPECT_EQ(cleared["color"], "mint");
  EXPECT_EQ(cleared["title"], "读书");
  EXPECT_EQ(Err("UpdateNotebook", R"({"notebook_id":")" + id + R"(","title":" "})"),
            Failure("UpdateNotebook", "notebook title is required"));
  // The id is real but padded, so it passes the presence check and fails in the lookup.
  EXPECT_EQ(Err("GetNotebook", R"({"notebook_id":" )" + id + R"( "})"), Failure("GetNotebook", "notebook not found"));
  EXPECT_EQ(Ok("GetNotebook", R"({"notebook_id":")" + id + R"("})")["id"], id);
  EXPECT_EQ(Ok("ListNotebooks", "")["items"].size(), 1u);

  EXPECT_EQ(OkText("DeleteNotebook", R"({"notebook_id":")" + id + R"("})"),
            R"({"notebook_id":")" + id + R"(","ok":true})");
  // Deleting again proves the notebook is gone, and that a repeat is an error and not a silent
  // success.
  EXPECT_EQ(Err("DeleteNotebook", R"({"notebook_id":")" + id + R"("})"), Failure("DeleteNotebook", "notebook not found"));
}

// Follows one page through create, read, list, merge and delete, with refusals in between; later
// steps rely on the state left by earlier ones.
TEST_F(NoteToolsTest, PagesKeepTheirHTMLAndMergeOnlyTheGivenFields) {
  std::string nb = NewNotebook("思维");
  // Exists so that a real page can be asked for under the wrong notebook further down.
  std::string other = NewNotebook("别处");
  // Subscribed after both notebooks exist, so the first change in the queue is the page's
  // creation.
  auto [queue, cancel] = notes_->Subscribe();
  kit::JSON page = Ok("CreateNotebookPage", R"({"notebook_id":")" + nb + R"(","title":"中心","body":"<h2>分支</h2>"})");
  std::string pid = page["id"];
  EXPECT_EQ(page["color"], "cloud");
  EXPECT_EQ(page["sort_order"], 2);
  EXPECT_NE(OkText("GetNotebookPage", R"({"notebook_id":")" + nb + R"(","page_id":")" + pid + R"("})")
                .find(R"("body":"\u003ch2\u003e分支\u003c/h2\u003e")"),
            std::string::npos);
  // The change reaches the notebooks' live hub.
  auto change = queue->TryReceive();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->Type, "created");
  EXPECT_EQ(change->ID("page_id"), pid);
  // Ends the subscription before the updates below, whose changes this test does not read.
  cancel();

  // Ids are checked trimmed but passed on as sent.
  EXPECT_EQ(Err("ListNotebookPages", R"({"notebook_id":" )" + nb + R"( "})"),
            Failure("ListNotebookPages", "notebook not found"));
  kit::JSON list = Ok("ListNotebookPages", R"({"notebook_id":")" + nb + R"("})");
  EXPECT_EQ(list["notebook_id"], nb);
  // The list also holds the page the notebook started with, so the loop looks for pid; without
  // this flag a list lacking it would pass.
  bool found = false;
  for (const auto& p : list["items"]) {
    EXPECT_FALSE(p.contains("body"));
    if (p["id"] == pid) {
      found = true;
      // "<h2>分支</h2>": 9 bytes of tags and 6 of the two characters.
      EXPECT_EQ(p["body_len"], 15);
    }
  }
  EXPECT_TRUE(found);

  // The id pair without braces, so that each case can append its own fields.
  std::string ids = R"("notebook_id":")" + nb + R"(","page_id":")" + pid + R"(")";
  EXPECT_EQ(Err("UpdateNotebookPage", "{" + ids + R"(,"title":null})"),
            Failure("UpdateNotebookPage", "title, body or color is required"));
  kit::JSON body_only = Ok("UpdateNotebookPage", "{" + ids + R"(,"body":"<h3>x</h3>"})");
  EXPECT_EQ(body_only["title"], "中心");
  EXPECT_EQ(body_only["body"], "<h3>x</h3>");
  // Empty strings differ by field: the title is cleared, while the color reads cloud and not an
  // empty value.
  kit::JSON kept = Ok("UpdateNotebookPage", "{" + ids + R"(,"title":"","color":""})");
  EXPECT_EQ(kept["title"], "");
  EXPECT_EQ(kept["color"], "cloud");
  EXPECT_EQ(Err("UpdateNotebookPage", "{" + ids + R"(,"color":"plaid"})"),
            Failure("UpdateNotebookPage", "unknown page color \"plaid\""));

  EXPECT_EQ(Err("GetNotebookPage", R"({"notebook_id":")" + other + R"(","page_id":")" + pid + R"("})"),
            Failure("GetNotebookPage", "note not found"));
  EXPECT_EQ(Err("GetNotebookPage", R"({"notebook_id":")" + nb + R"("})"), Failure("GetNotebookPage", "page_id is required"));
  EXPECT_EQ(Err("CreateNotebookPage", R"({"title":"x"})"), Failure("CreateNotebookPage", "notebook_id is required"));
  // "root" is present and so passes the id check, but it must not be accepted as a notebook.
  EXPECT_EQ(Err("CreateNotebookPage", R"({"notebook_id":"root"})"), Failure("CreateNotebookPage", "notebook not found"));

  // The keys come out in alphabetical order, so "ok" stands between the two ids although the tool
  // names both ids together.
  EXPECT_EQ(OkText("DeleteNotebookPage", R"({"notebook_id":")" + nb + R"(","page_id":")" + pid + R"("})"),
            R"({"notebook_id":")" + nb + R"(","ok":true,"page_id":")" + pid + R"("})");
  EXPECT_EQ(Err("DeleteNotebookPage", "{" + ids + "}"), Failure("DeleteNotebookPage", "note not found"));
}

TEST_F(NoteToolsTest, SearchCapsEachGroupAtTheLimit) {
  std::string nb = NewNotebook("alpha book");
  // Makes nine matching pages. The eight notebooks below plus "alpha book" give nine matching
  // notebooks, so both groups exceed a limit of 7 and stay under 40.
  for (int i = 0; i < 9; ++i) NewPage(nb, "alpha " + std::to_string(i));
  for (int i = 0; i < 8; ++i) NewNotebook("alpha " + std::to_string(i));
  auto count = [](const kit::JSON& r, const std::string& kind) {
    int n = 0;
    // Each comparison adds 1 or 0, which counts the items of one kind.
    for (const auto& it : r["items"]) n += it["kind"] == kind;
    return n;
  };
  // Absent, zero, negative and too large limits must all act as 40, so none of the nine in either
  // group is cut.
  for (std::string limit : {"", R"(,"limit":0)", R"(,"limit":-3)", R"(,"limit":100)"}) {
    kit::JSON r = Ok("SearchNotebookContent", R"({"q":"alpha")" + limit + "}");
    EXPECT_EQ(count(r, "page"), 9) << limit;
    EXPECT_EQ(count(r, "notebook"), 9) << limit;
    EXPECT_EQ(r["items"][0]["kind"], "page");
  }
  // The limit applies to each kind on its own: 7 yields seven pages and seven notebooks, 14 items
  // in all.
  kit::JSON seven = Ok("SearchNotebookContent", R"({"q":"alpha","limit":7})");
  EXPECT_EQ(count(seven, "page"), 7);
  EXPECT_EQ(count(seven, "notebook"), 7);
  const kit::JSON& page = seven["items"][0];
  EXPECT_EQ(page["notebook_id"], nb);
  EXPECT_EQ(page["notebook_title"], "alpha book");
  // The pages were made with an empty body, so only the title can match.
  EXPECT_EQ(page["hit_fields"], kit::JSON::array({"title"}));
  EXPECT_EQ(Err("SearchNotebookContent", R"({"q":"  "})"), Failure("SearchNotebookContent", "search query is required"));
}

}  // namespace
}  // namespace app::tool
