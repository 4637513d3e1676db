// The error answers of every workspace route family, status and body, as
// one table per situation: a missing record, a clash with stored state, a
// body or query the route refuses, and a failing store. The store case
// closes the workspace database under a running server, so that every
// family meets the same real store failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/handler/testutil_test.h"
#include "app/store/store.h"

namespace app::handler {
namespace {

namespace tu = testutil;
using testutil::Server;

// Checks error answers from tables: a test starts a server, puts it in the state it needs, and
// hands rows of this type to ExpectAnswers, which sends them in order and compares status and
// error text. Order within a test matters, because rows that expect no archive run before
// UseArchive, and setup must finish before the database is closed. A row sets prefix when the text
// goes on with details it does not pin down; an empty error with prefix checks the status and that
// the answer is an object.
struct Answer {
  std::string method, target, body;  // body sent as is; "" sends none
  int status;
  std::string error;  // the whole error text, or its start when prefix
  bool prefix = false;
};

// Runs the rows against one server, so a row that changed state would affect those after it. A
// failed ASSERT ends this function but not the test that called it.
void ExpectAnswers(Server& s, const std::vector<Answer>& cases) {
  for (const auto& c : cases) {
    auto r = s.Do(c.method, c.target, c.body);
    std::string what = c.method + " " + c.target;
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    kit::JSON j = tu::Parse(r.body);
    // value() below throws on JSON that is not an object, so the loop stops here first.
    ASSERT_TRUE(j.is_object()) << what << ": " << r.body;
    // A missing error member reads as empty text, which fails the comparison unless the row
    // expects just that.
    std::string got = j.value("error", "");
    if (c.prefix) {
      // rfind limited to position 0 means "starts with": "decode json: " matches whatever detail
      // the parser adds after it.
      EXPECT_EQ(got.rfind(c.error, 0), 0u) << what << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << what;
    }
    // The server is still up after every refusal.
    EXPECT_EQ(s.Do("GET", "/api/project/accept").status, 200) << what;
  }
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed call is
// reported and the id may then be empty, so later rows using it fail too.
std::string IDOf(const std::pair<int, kit::JSON>& answer) {
  EXPECT_EQ(answer.first, 200) << answer.second.dump();
  return answer.second.value("id", "");
}

TEST(ErrorAnswers, MissingRecordsAnswer404PerFamily) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  // The id nope was never created, so the family's own lookup has to report it.
  const std::vector<Answer> missing = {
      {"DELETE", "/api/datasources/nope", "", 404, "datasource not found"},
      {"DELETE", "/api/datasource-categories/nope", "", 404, "datasource category not found"},
      {"GET", "/api/archives/entries", "", 404, "archive workspace is not set"},
      {"GET", "/api/project/nodes/nope", "", 404, "knowledge node not found"},
      {"GET", "/api/notebooks/nope", "", 404, "notebook not found"},
      {"GET", "/api/notebooks/root/pages/nope", "", 404, "note not found"},
      {"GET", "/api/notebooks/root/images/nope", "", 404, "notebook image not found"},
      {"GET", "/api/plan/items/nope", "", 404, "plan item not found"},
      {"GET", "/api/kanban/boards/nope", "", 404, "kanban board not found"},
      {"DELETE", "/api/kanban/columns/nope", "", 404, "kanban column not found"},
      {"DELETE", "/api/kanban/items/nope", "", 404, "kanban item not found"},
      {"GET", "/api/briefings", "", 404, "briefing not found"},
      {"DELETE", "/api/discover/follows/nope", "", 404, "discover follow not found"},
      {"POST", "/api/local-path/open", R"({"path":"/nonexistent/halvora-test"})", 404, "文件不存在"},
  };
  // Must run before UseArchive: one row expects "archive workspace is not set", which is no longer
  // true afterwards.
  ExpectAnswers(*server, missing);
  tu::UseArchive(*server);
  // With an archive in place, these lookups get past the workspace check and fail on the unknown
  // id itself.
  const std::vector<Answer> missing_in_library = {
      {"GET", "/api/archives/entries/nope", "", 404, "archive entry not found"},
      {"POST", "/api/archives/trash/nope/restore", "", 404, "archive trash not found"},
      {"POST", "/api/project/trash/nope/restore", "", 404, "knowledge trash not found"},
  };
  ExpectAnswers(*server, missing_in_library);
}

TEST(ErrorAnswers, ClashesAnswer409OrTheFamilysOwnStatus) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  tu::UseArchive(*server);
  ASSERT_EQ(server->Call("POST", "/api/archives/entries/mkdir", kit::JSON{{"name", "d"}}).first, 200);
  // A second folder, e, whose id is kept so that renaming it to d runs into the first.
  std::string other = IDOf(server->Call("POST", "/api/archives/entries/mkdir", kit::JSON{{"name", "e"}}));
  ASSERT_EQ(server->Call("POST", "/api/project/folders", kit::JSON{{"name", "F"}}).first, 200);
  std::string item = IDOf(server->Call("POST", "/api/plan/items", kit::JSON{{"title", "t"}}));
  // The same ref is added here with success and sent again as a row below, so the second one is
  // the clash.
  const kit::JSON ref{{"ref_kind", "lead_board"}, {"ref_id", "b"}};
  ASSERT_EQ(server->Call("POST", "/api/plan/items/" + item + "/refs", ref).first, 200);
  const kit::JSON follow{{"platform", "douyin"}, {"handle", "h"}};
  ASSERT_EQ(server->Call("POST", "/api/discover/follows", follow).first, 200);
  ASSERT_EQ(server->Call("POST", "/api/datasource-categories", kit::JSON{{"name", "资料"}}).first, 200);
  // Each row repeats something the setup created. Rows with prefix accept details after the fixed
  // text, while the plan ref and category texts are compared whole.
  const std::vector<Answer> clashes = {
      {"POST", "/api/archives/entries/" + other + "/rename", R"({"name":"d"})", 409, "archive entry already exists",
       true},
      {"POST", "/api/project/folders", R"({"name":"F"})", 409, "knowledge name already exists", true},
      {"POST", "/api/plan/items/" + item + "/refs", R"({"ref_kind":"lead_board","ref_id":"b"})", 409,
       "plan item ref already exists"},
      {"POST", "/api/discover/follows", R"({"platform":"douyin","handle":"h"})", 409, "discover follow already exists",
       true},
      // A clash the service reports with a message of its own stays a 400.
      {"POST", "/api/datasource-categories", R"({"name":"资料"})", 400,
       "datasource category name \"资料\" already exists"},
  };
  ExpectAnswers(*server, clashes);
}

TEST(ErrorAnswers, RefusedBodiesAndQueriesAnswer400) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  // An object that is never closed: broken as JSON, and no valid form for the upload routes
  // either.
  const std::string bad = "{";
  // The board exists, so the 400 of the restore row cannot come from an unknown id.
  std::string board = IDOf(server->Call("POST", "/api/kanban/boards", kit::JSON{{"title", "B"}}));
  // The limits are tried from both sides: 0 and -1 are too small, 101 is over 100, and abc is not
  // a number. The page nope with "links":5 answers 400 and not 404, so the body is refused before
  // the page is missed. An empty body for a plan item counts as having no fields, hence "title is
  // required", and a model_id of one space counts as empty.
  const std::vector<Answer> refused = {
      {"POST", "/api/local-path/open", bad, 400, "decode json: ", true},
      {"PUT", "/api/welcome-guide", bad, 400, "decode json: ", true},
      {"PUT", "/api/welcome-guide", R"({"done":false})", 400, "welcome guide done must be true"},
      {"POST", "/api/datasource-categories", bad, 400, "decode json: ", true},
      {"POST", "/api/datasources/nope/connect", bad, 400, "decode json: ", true},
      {"PUT", "/api/archives/workspace", bad, 400, "decode json: ", true},
      {"GET", "/api/archives/recent?limit=0", "", 400, "limit must be > 0"},
      {"POST", "/api/archives/entries/import", bad, 400, "", true},
      {"POST", "/api/project/folders", bad, 400, "decode json: ", true},
      {"POST", "/api/project/files", bad, 400, "", true},
      {"POST", "/api/notebooks", bad, 400, "decode json: ", true},
      {"GET", "/api/notebooks/search?limit=101", "", 400, "limit must be <= 100"},
      {"GET", "/api/notebooks/recent-pages?limit=abc", "", 400, "limit: ", true},
      {"PUT", "/api/notebooks/root/pages/nope", R"({"links":5})", 400, "decode json: ", true},
      {"POST", "/api/notebooks/root/images", bad, 400, "image file is required: ", true},
      {"POST", "/api/ai/organize-mindmap", bad, 400, "decode json: ", true},
      {"GET", "/api/plan/items?from=bad&to=x", "", 400, "invalid from: ", true},
      {"POST", "/api/plan/items", R"({"title":"t","start_at":"2025-03-01"})", 400, "invalid start_at: ", true},
      {"POST", "/api/plan/items", "", 400, "title is required"},
      {"GET", "/api/plan/items/search?limit=0", "", 400, "limit must be > 0"},
      {"POST", "/api/kanban/boards", bad, 400, "decode json: ", true},
      {"GET", "/api/kanban/search?limit=-1", "", 400, "limit must be > 0"},
      {"PUT", "/api/kanban/boards/" + board + "/restore", R"({"columns":5})", 400, "", true},
      {"POST", "/api/profile/onboarding", R"({"model_id":" "})", 400, "model_id is required"},
      {"POST", "/api/profile/onboarding", bad, 400, "decode json: ", true},
      {"GET", "/api/graph?hops=x", "", 400, "", true},
      {"POST", "/api/discover/follows", bad, 400, "decode json: ", true},
  };
  ExpectAnswers(*server, refused);
}

// The workspace database closed under the running server: the list reads
// that cannot fail for a caller's reason answer 500, every other service
// failure answers what the family gives store failures.
TEST(ErrorAnswers, StoreFailuresAnswerEachFamilysStatus) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  // Has to come before Close, since choosing the archive needs the open database. The archive rows
  // can then fail for no other reason than the store.
  tu::UseArchive(*server);
  // Closes the store that the running server itself uses, so the next read or write in a family
  // meets the failure.
  ASSERT_TRUE(server->services().app_store->Close());
  // One cause, two statuses: /api/archives/workspace answers 500, while /api/archives/entries,
  // stopped by the same failed read, answers 400. The text before "database is closed" names the
  // step that failed, as in "get notebook x: scan notebook: ", so a change in the order of a
  // service's reads shows up here.
  const std::vector<Answer> store_down = {
      {"GET", "/api/datasources", "", 500, "list datasources: database is closed"},
      {"GET", "/api/datasource-categories", "", 500, "list datasource categories: database is closed"},
      {"DELETE", "/api/datasource-categories/x", "", 400, "get datasource category x: database is closed"},
      {"GET", "/api/archives/workspace", "", 500, "get archive workspace: database is closed"},
      {"GET", "/api/archives/tags", "", 500, "list archive tags: database is closed"},
      {"GET", "/api/archives/entries", "", 400, "get archive workspace: database is closed"},
      {"GET", "/api/project/tree", "", 400, "list knowledge folders: database is closed"},
      {"POST", "/api/project/folders", R"({"name":"F"})", 400, "knowledge name exists /F: database is closed"},
      {"GET", "/api/notebooks", "", 500, "list notebooks: database is closed"},
      {"GET", "/api/notebooks/recent-pages", "", 500, "list recent notebook pages: database is closed"},
      {"GET", "/api/notebooks/x", "", 400, "get notebook x: scan notebook: database is closed"},
      {"POST", "/api/notebooks", R"({"title":"n"})", 400, "create notebook: database is closed"},
      {"GET", "/api/plan/items/x", "", 400, "scan plan item: database is closed"},
      {"GET", "/api/kanban/boards", "", 400, "list kanban boards: database is closed"},
      {"POST", "/api/kanban/boards", R"({"title":"B"})", 400, "create kanban board: database is closed"},
      {"GET", "/api/profile", "", 400, "database is closed"},
      {"DELETE", "/api/profile", "", 400, "begin clear user profile: database is closed"},
      {"POST", "/api/profile/onboarding", R"({"model_id":"m"})", 400, "database is closed"},
      {"GET", "/api/briefings", "", 400, "scan briefing: database is closed"},
      {"GET", "/api/graph", "", 400, "list entity links: database is closed"},
      {"GET", "/api/discover/follows", "", 500, "list discover follows: database is closed"},
      {"GET", "/api/discover/hots", "", 400, "list discover days hot: database is closed"},
      {"POST", "/api/discover/follows", R"({"platform":"douyin","handle":"h"})", 400,
       "create discover follow: database is closed"},
  };
  ExpectAnswers(*server, store_down);
  // The welcome guide keeps its flag in a file, not in the database.
  std::filesystem::create_directories(server->data_dir() + "/welcome_guide_done");
  // A folder now stands where the flag file belongs, so reading and writing it both fail. The PUT
  // sends true, because false would be refused as a bad body before the file is touched.
  const std::vector<Answer> flag_file_down = {
      {"GET", "/api/welcome-guide", "", 500, "read welcome guide: ", true},
      {"PUT", "/api/welcome-guide", R"({"done":true})", 500, "write welcome guide: ", true},
  };
  ExpectAnswers(*server, flag_file_down);
}

}  // namespace
}  // namespace app::handler
