// The frame of the workspace API: the checks of New, the status of service
// errors, the query limit, body decoding through a real route, and the
// token guard in front of every workspace route.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/archive/service.h"
#include "app/datasource/service.h"
#include "app/handler/handler.h"
#include "app/handler/http.h"
#include "app/handler/testutil_test.h"
#include "app/knowledge/service.h"
#include "app/localpath/localpath.h"
#include "app/note/service.h"
#include "app/store/briefing.h"
#include "app/store/discover.h"
#include "app/store/errors.h"
#include "app/store/graph.h"
#include "app/store/kanban.h"
#include "app/store/notes.h"
#include "app/store/plans.h"
#include "app/store/profile.h"
#include "internal/httpx/request.h"
#include "internal/platform/syserror.h"
#include "internal/sqlite/conn.h"
#include "testing/httptest/client.h"

namespace app::handler {
namespace {

using testutil::Server;

// Starts from a Deps that New accepts and knocks out a tail of its members, so every case but the
// last has several gaps at once. A New that checked in another order would then name the wrong
// one.
TEST(HandlerNew, NamesTheFirstMissingServiceInOrder) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  // A reference into the running server, which therefore has to live until the end of the test.
  auto& s = server->services();
  // The composed handler passed these checks already; each case removes one
  // dependency and the ones after it, so that the first missing one is named.
  Deps full{s.datasources, s.archive,   s.knowledge, s.notes,       s.plans,
            s.kanban,      s.profile,   s.discover,  s.briefings,   s.graph,
            s.local_paths, std::make_shared<testutil::NoOnboarding>(), s.text_ai, server->data_dir()};
  // The untouched set must pass first; otherwise a failure below could come from the fixture
  // rather than from the member a step removed. New takes its argument by value, so full stays
  // whole for the copies made later.
  ASSERT_TRUE(Handler::New(full));
  // The rows stand in the order in which New checks its members, and the loop below relies on
  // that. A new required member needs its row at the same position as its check. The last step
  // empties a string, since data_dir has no null state.
  const std::vector<std::pair<std::function<void(Deps&)>, std::string>> steps = {
      {[](Deps& d) { d.datasources = nullptr; }, "datasource service is required"},
      {[](Deps& d) { d.archive = nullptr; }, "archive service is required"},
      {[](Deps& d) { d.knowledge = nullptr; }, "knowledge service is required"},
      {[](Deps& d) { d.notes = nullptr; }, "note service is required"},
      {[](Deps& d) { d.plans = nullptr; }, "plan service is required"},
      {[](Deps& d) { d.kanban = nullptr; }, "kanban service is required"},
      {[](Deps& d) { d.profiles = nullptr; }, "profile service is required"},
      {[](Deps& d) { d.discovers = nullptr; }, "discover service is required"},
      {[](Deps& d) { d.briefings = nullptr; }, "briefing service is required"},
      {[](Deps& d) { d.graph = nullptr; }, "graph service is required"},
      {[](Deps& d) { d.local_paths = nullptr; }, "local path service is required"},
      {[](Deps& d) { d.onboarding = nullptr; }, "onboarding sessions is required"},
      {[](Deps& d) { d.text_ai = nullptr; }, "text AI is required"},
      {[](Deps& d) { d.data_dir = ""; }, "data dir is required"},
  };
  // Round i clears members i to the end and expects the message of row i. With i = 11 the
  // onboarding sessions, the text AI and the data dir are all missing, and New must name the
  // onboarding sessions.
  for (size_t i = 0; i < steps.size(); ++i) {
    // A fresh copy each round, because the steps change it in place; without it the members
    // cleared in round 0 would stay missing and every round would name the datasource service.
    Deps d = full;
    for (size_t k = i; k < steps.size(); ++k) steps[k].first(d);
    auto h = Handler::New(d);
    // The fatal form ends the test here, so that error() below is not read from a result that
    // holds a handler.
    ASSERT_FALSE(h) << steps[i].second;
    EXPECT_EQ(h.error().message(), steps[i].second);
  }
}

// The table has to find a fixed value whether it comes bare, under a wrapping prefix, or as the
// attached cause of an error with a text of its own. An error that carries no listed value falls
// through to 400, however much its message resembles one.
TEST(AppStatuses, MatchesFixedValuesThroughWrappingAndElseAnswers400) {
  // Built on the spot, so it shares only its words with the store's value. Its row expects 400
  // where the wrapped store value gets 404, which fails as soon as matching goes by message.
  kit::Error same_text("datasource category not found");
  struct Case {
    kit::Error err;
    int want;
  } cases[] = {
      {store::ErrArchiveWorkspaceNotSet, 404},
      {kit::Wrap(store::ErrArchiveEntryExists, "a.txt"), 409},
      {kit::Error("archive content index: content index is not configured", {archive::ErrContentIndex}), 503},
      {kit::Wrap(store::ErrDatasourceCategoryNotFound, "datasource category x"), 404},
      {kit::Error("datasource category hub still has 2 sources: datasource category still has sources",
                  {store::ErrDatasourceCategoryInUse}),
       409},
      {kit::Wrap(datasource::ErrGatewayServerNotFound, "delete"), 404},
      {store::ErrKnowledgeNameExists, 409},
      {store::ErrKanbanItemNotFound, 404},
      {store::ErrPlanItemRefExists, 409},
      {same_text, 400},  // the same text without the value
      {kit::Error("kanban category abc not found"), 400},
      {kit::Error("datasource code \"x\" already exists"), 400},
  };
  // Number turns the status into a plain int, so it can be compared with the literals in the
  // table. The message is printed on failure because the rows have no other label.
  for (const auto& c : cases) EXPECT_EQ(internal::httpx::Number(kAppStatuses.For(c.err)), c.want) << c.err.message();
}

// Every fixed error value of the workspace stores and services answers the
// status it had when the routes matched values by identity; a failing
// statement or a closed database is a 400, as every other service failure.
TEST(AppStatuses, EveryFixedValueKeepsItsStatus) {
  // Holds pointers to the fixed values themselves, which lets one row serve several status tables
  // below. A new value that the routes should answer with something other than 400 needs a row
  // here as well as in kAppStatuses.
  struct Case {
    const kit::Error* err;
    int want;
  } cases[] = {
      {&store::ErrArchiveWorkspaceNotSet, 404},
      {&store::ErrArchiveEntryNotFound, 404},
      {&store::ErrArchiveTrashNotFound, 404},
      {&store::ErrArchiveTagNotFound, 404},
      {&store::ErrArchiveEntryExists, 409},
      {&archive::ErrContentIndex, 503},
      {&store::ErrDatasourceNotFound, 404},
      {&store::ErrDatasourceCategoryNotFound, 404},
      {&store::ErrNoteNotFound, 404},
      {&store::ErrNotebookNotFound, 404},
      {&store::ErrUserProfileNotFound, 404},
      {&store::ErrPlanItemNotFound, 404},
      {&store::ErrPlanItemRefNotFound, 404},
      {&store::ErrEntityLinkNotFound, 404},
      {&store::ErrDiscoverFollowNotFound, 404},
      {&store::ErrDiscoverHotNotFound, 404},
      {&store::ErrDiscoverNewsNotFound, 404},
      {&store::ErrDiscoverFollowPostNotFound, 404},
      {&store::ErrBriefingNotFound, 404},
      {&store::ErrKanbanBoardNotFound, 404},
      {&store::ErrKanbanColumnNotFound, 404},
      {&store::ErrKanbanItemNotFound, 404},
      {&store::ErrKnowledgeNodeNotFound, 404},
      {&store::ErrKnowledgeTagNotFound, 404},
      {&store::ErrKnowledgeTrashNotFound, 404},
      {&datasource::ErrGatewayServerNotFound, 404},
      {&note::ErrImageNotFound, 404},
      {&store::ErrDatasourceCategoryInUse, 409},
      {&store::ErrPlanItemRefExists, 409},
      {&store::ErrEntityLinkExists, 409},
      {&store::ErrDiscoverFollowExists, 409},
      {&store::ErrKnowledgeNameExists, 409},
      {&store::ErrUserProfileHasData, 409},
      // Values outside the table stay the caller's 400.
      {&store::ErrEntityLinkSelf, 400},
      {&datasource::ErrNotConnected, 400},
      {&internal::sqlite::ErrClosed, 400},
  };
  // Each value runs through three tables: kAppStatuses must tell the values apart, while kRefused
  // and kFailed must give one answer for all of them.
  for (const auto& c : cases) {
    EXPECT_EQ(internal::httpx::Number(kAppStatuses.For(*c.err)), c.want) << c.err->message();
    // Wrapping adds context to the text and must not change the status. For the 400 rows this also
    // shows that a prefix does not pull an unlisted value into the table.
    EXPECT_EQ(internal::httpx::Number(kAppStatuses.For(kit::Wrap(*c.err, "context"))), c.want) << c.err->message();
    // The route's own refusals and its fault reads keep their one status.
    EXPECT_EQ(internal::httpx::Number(kRefused.For(*c.err)), 400) << c.err->message();
    // kFailed has to stay at 500 even for values such as store::ErrNoteNotFound, which
    // kAppStatuses answers with 404.
    EXPECT_EQ(internal::httpx::Number(kFailed.For(*c.err)), 500) << c.err->message();
  }
  // Opening a local path: a missing path is the only 404.
  EXPECT_EQ(internal::httpx::Number(
                kRecord.For(kit::Error(kit::ErrorKind::kNotFound, "文件不存在", {internal::platform::ErrNotExist}))),
            404);
  // The same platform cause as above, but wrapped without the kNotFound kind, gives 400. The cause
  // alone is thus not enough for a 404 here; the code that opens a path has to set the kind
  // itself.
  EXPECT_EQ(internal::httpx::Number(kRecord.For(kit::Wrap(internal::platform::ErrNotExist, "open x"))), 400);
  // The index error that is 503 in kAppStatuses and 500 in kArchiveStatuses has no special place
  // in kRecord. The status depends on the table a route passes, not on the error alone.
  EXPECT_EQ(internal::httpx::Number(kRecord.For(archive::ErrContentIndex)), 400);
  // The file library's content index, missing or failing, is our fault on
  // its own routes; elsewhere "unavailable" is a service the server runs
  // without.
  EXPECT_EQ(internal::httpx::Number(kArchiveStatuses.For(archive::ErrContentIndex)), 500);
  // The archive table must also see through a wrapping prefix, or a failed search would be
  // answered differently from the bare index error.
  EXPECT_EQ(internal::httpx::Number(kArchiveStatuses.For(kit::Wrap(archive::ErrContentIndex, "search"))), 500);
  // This error is made on the spot and carries no fixed value, so the 503 comes from its kind.
  EXPECT_EQ(internal::httpx::Number(kAppStatuses.For(kit::Error::Unavailable("NODE_API_BASE is required"))), 503);
}

// Covers the three outcomes of queryLimit: the default for an absent or blank limit, the parsed
// number from 1 to 100, and an error that says which bound was missed or that the text is no
// usable number.
TEST(QueryLimit, TrimsDefaultsAndRefusesOutOfRange) {
  struct Case {
    std::string query;
    int want;        // 0: an error
    std::string err;  // its text, or its beginning
  } cases[] = {
      {"", 80, ""},
      {"limit=", 80, ""},
      {"limit=%207%20", 7, ""},
      {"limit=100", 100, ""},
      {"limit=0", 0, "limit must be > 0"},
      {"limit=-3", 0, "limit must be > 0"},
      {"limit=101", 0, "limit must be <= 100"},
      {"limit=abc", 0, "limit: "},
      {"limit=99999999999999999999", 0, "limit: "},
  };
  // In the row limit=%207%20 the value has to be unescaped to a 7 between two spaces and then
  // trimmed before it is parsed. The row with twenty digits overflows and must end as a parse
  // error, not as a wrapped or clamped number.
  for (const auto& c : cases) {
    // Only the raw query string is filled in; the helper reads nothing else, so no server is
    // needed.
    internal::httpx::Request req;
    req.query = c.query;
    // The 80 is this caller's default. The upper bound of 100 is not passed in, so it belongs to
    // queryLimit itself.
    auto got = queryLimit(req, 80);
    // Zero can mark the error rows because a limit of 0 is itself refused and can never be a
    // wanted result.
    if (c.want) {
      ASSERT_TRUE(got) << c.query << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.query;
    } else {
      ASSERT_FALSE(got) << c.query;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The parse failures give just "limit: " as their beginning, which leaves the rest of the
      // text to the number parser.
      EXPECT_EQ(got.error().message().rfind(c.err, 0), 0u) << c.query << ": " << got.error().message();
    }
  }
}

// The input is 09:30 at eight hours ahead of UTC, so the text must read 01:30 with a Z. The
// fraction .500 is shortened to .5.
TEST(TimeText, DropsTrailingZerosAndLeavesUnsetTimesEmpty) {
  auto t = kit::ParseRFC3339("2025-03-01T09:30:00.500+08:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatTime(*t), "2025-03-01T01:30:00.5Z");
  // A default-made Time counts as unset and becomes an empty string, not a formatted zero date.
  // The line after it shows that a set time comes out the same as from formatTime.
  EXPECT_EQ(formatOptionalTime(kit::Time{}), "");
  EXPECT_EQ(formatOptionalTime(*t), "2025-03-01T01:30:00.5Z");
}

// Sends two bad bodies to the welcome guide route, so the decoder, the status and the error reply
// are tested together. The first is broken syntax, the second well-formed JSON with a string where
// a bool belongs.
TEST(DecodeJSON, ABodyThatIsNoJSONOrOfTheWrongTypeAnswers400) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  // The body breaks off inside the word true, so the parser fails at the end of the input.
  auto r = server->Do("PUT", "/api/welcome-guide", "{\"done\": tru");
  EXPECT_EQ(r.status, 400);
  auto body = testutil::Parse(r.body);
  // A reply without an error field fails here too: the default is an empty string, in which the
  // prefix is not found.
  EXPECT_EQ(body.value("error", "").rfind("decode json: ", 0), 0u) << r.body;
  EXPECT_EQ(body.value("error", "").find("tru"), std::string::npos) << "the body is not quoted: " << r.body;

  // This body parses, so the refusal comes from the type check. The whole message is compared,
  // since it has to name the field and both types.
  r = server->Do("PUT", "/api/welcome-guide", "{\"done\": \"yes\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(testutil::Parse(r.body).value("error", ""),
            "decode json: json: cannot unmarshal string into field done of type bool");
}

// Every workspace route that the router binds, with a path that matches it.
struct BoundRoute {
  // The method and a concrete path. Segments such as x, p, i and r fill the path parameters and
  // need not name an existing object, because the test looks only at whether a route is bound.
  const char* method;
  const char* path;
  // Answers with a desktop dialog; not called with the token here.
  bool dialog = false;
};
// Both passes of the test below run over this table. It is kept by hand: a route missing here is
// checked neither for the token guard nor for its binding. The third value marks the routes that
// the pass with the token leaves out.
const BoundRoute kWorkspaceRoutes[] = {
    {"POST", "/api/local-path/open"},
    {"GET", "/api/welcome-guide"},
    {"PUT", "/api/welcome-guide"},
    {"GET", "/api/datasources"},
    {"POST", "/api/datasources"},
    {"PUT", "/api/datasources/x"},
    {"DELETE", "/api/datasources/x"},
    {"POST", "/api/datasources/x/connect"},
    {"POST", "/api/datasources/x/disconnect"},
    {"GET", "/api/datasource-categories"},
    {"POST", "/api/datasource-categories"},
    {"PUT", "/api/datasource-categories/x"},
    {"DELETE", "/api/datasource-categories/x"},
    {"GET", "/api/archives/live"},
    {"GET", "/api/archives/workspace"},
    {"PUT", "/api/archives/workspace"},
    {"POST", "/api/archives/workspace/pick", true},
    {"POST", "/api/archives/scan"},
    {"GET", "/api/archives/entries"},
    {"GET", "/api/archives/search"},
    {"GET", "/api/archives/recent"},
    {"GET", "/api/archives/entries/x"},
    {"POST", "/api/archives/entries/import", true},
    {"POST", "/api/archives/entries/import-folder", true},
    {"POST", "/api/archives/entries/ingest"},
    {"POST", "/api/archives/entries/mkdir"},
    {"POST", "/api/archives/entries/x/open"},
    {"POST", "/api/archives/entries/x/reveal"},
    {"POST", "/api/archives/entries/x/rename"},
    {"POST", "/api/archives/entries/x/copy"},
    {"POST", "/api/archives/entries/x/move"},
    {"DELETE", "/api/archives/entries/x"},
    {"POST", "/api/archives/trash/x/restore"},
    {"GET", "/api/archives/entries/x/file"},
    {"PUT", "/api/archives/entries/x"},
    {"PUT", "/api/archives/entries/x/color"},
    {"GET", "/api/archives/tags"},
    {"GET", "/api/project/tree"},
    {"GET", "/api/project/count"},
    {"GET", "/api/project/tags"},
    {"GET", "/api/project/nodes"},
    {"GET", "/api/project/accept"},
    {"GET", "/api/project/workspace"},
    {"POST", "/api/project/folders"},
    {"POST", "/api/project/files"},
    {"POST", "/api/project/from-archive"},
    {"GET", "/api/project/nodes/x"},
    {"PUT", "/api/project/nodes/x"},
    {"PUT", "/api/project/nodes/x/meta"},
    {"PUT", "/api/project/nodes/x/color"},
    {"POST", "/api/project/nodes/x/move"},
    {"POST", "/api/project/nodes/x/copy"},
    {"DELETE", "/api/project/nodes/x"},
    {"POST", "/api/project/trash/x/restore"},
    {"GET", "/api/project/nodes/x/file"},
    {"POST", "/api/ai/organize-mindmap"},
    {"GET", "/api/notebooks"},
    {"POST", "/api/notebooks"},
    {"GET", "/api/notebooks/search"},
    {"GET", "/api/notebooks/recent-pages"},
    {"GET", "/api/notebooks/live"},
    {"GET", "/api/notebooks/x"},
    {"PUT", "/api/notebooks/x"},
    {"POST", "/api/notebooks/x/move"},
    {"PUT", "/api/notebooks/x/color"},
    {"DELETE", "/api/notebooks/x"},
    {"GET", "/api/notebooks/x/pages"},
    {"POST", "/api/notebooks/x/pages"},
    {"GET", "/api/notebooks/x/pages/p"},
    {"PUT", "/api/notebooks/x/pages/p"},
    {"POST", "/api/notebooks/x/pages/p/move"},
    {"POST", "/api/notebooks/x/pages/p/touch"},
    {"DELETE", "/api/notebooks/x/pages/p"},
    {"POST", "/api/notebooks/x/images"},
    {"GET", "/api/notebooks/x/images/i"},
    {"GET", "/api/profile"},
    {"DELETE", "/api/profile"},
    {"POST", "/api/profile/onboarding"},
    {"GET", "/api/plan/live"},
    {"GET", "/api/plan/items"},
    {"GET", "/api/plan/items/search"},
    {"POST", "/api/plan/items"},
    {"GET", "/api/plan/items/x"},
    {"PATCH", "/api/plan/items/x"},
    {"DELETE", "/api/plan/items/x"},
    {"POST", "/api/plan/items/x/refs"},
    {"DELETE", "/api/plan/items/x/refs/r"},
    {"GET", "/api/kanban/live"},
    {"GET", "/api/kanban/search"},
    {"GET", "/api/kanban/categories"},
    {"POST", "/api/kanban/categories"},
    {"PATCH", "/api/kanban/categories/x"},
    {"PUT", "/api/kanban/categories/x/color"},
    {"POST", "/api/kanban/categories/x/move"},
    {"DELETE", "/api/kanban/categories/x"},
    {"GET", "/api/kanban/boards"},
    {"POST", "/api/kanban/boards"},
    {"POST", "/api/kanban/boards/x/move"},
    {"GET", "/api/kanban/boards/x"},
    {"PATCH", "/api/kanban/boards/x"},
    {"PUT", "/api/kanban/boards/x/color"},
    {"DELETE", "/api/kanban/boards/x"},
    {"PATCH", "/api/kanban/boards/x/viewport"},
    {"PATCH", "/api/kanban/boards/x/arrange"},
    {"PUT", "/api/kanban/boards/x/restore"},
    {"POST", "/api/kanban/boards/x/columns"},
    {"PATCH", "/api/kanban/columns/x"},
    {"DELETE", "/api/kanban/columns/x"},
    {"POST", "/api/kanban/columns/x/items"},
    {"PATCH", "/api/kanban/items/x"},
    {"POST", "/api/kanban/items/x/move"},
    {"DELETE", "/api/kanban/items/x"},
    {"GET", "/api/briefings"},
    {"GET", "/api/graph"},
    {"GET", "/api/discover/hots"},
    {"GET", "/api/discover/news"},
    {"GET", "/api/discover/follows"},
    {"POST", "/api/discover/follows"},
    {"DELETE", "/api/discover/follows/x"},
    {"GET", "/api/discover/follow-posts"},
};

// Goes through the table twice, first without the token and then with it. The first pass shows
// that the guard answers before any handler runs, the second that each path, apart from the dialog
// routes, reaches a route.
TEST(WorkspaceRoutes, AnswerUnauthorizedWithoutTheTokenAndAreBoundWithIt) {
  // Adding or removing a row means changing this number too, so the table cannot shrink unnoticed.
  EXPECT_EQ(std::size(kWorkspaceRoutes), 120u);
  auto server = Server::Start();
  ASSERT_TRUE(server);
  // The free Do sends the request without the token, unlike the Do of the server object below.
  // Dialog routes are included, since a refused request must not get as far as opening one.
  for (const auto& r : kWorkspaceRoutes) {
    // A write the handler would make shows whether it ran.
    auto refused = testing::httptest::Do(server->port(), {r.method, r.path, {}, "{\"done\":true}"});
    EXPECT_EQ(refused.status, 401) << r.method << " " << r.path;
    EXPECT_EQ(testutil::Parse(refused.body).value("error", ""), "unauthorized") << r.path;
  }
  // The body sent above would make PUT /api/welcome-guide write this flag file. The check stands
  // between the two passes, so only a request that was refused can have created it.
  EXPECT_FALSE(std::filesystem::exists(kit::JoinPath(server->data_dir(), "welcome_guide_done")));
  // No body is sent now, and any status is accepted but the router's own 404. A 400 for missing
  // input still proves that the route exists.
  for (const auto& r : kWorkspaceRoutes) {
    if (r.dialog) continue;
    auto answered = server->Do(r.method, r.path);
    auto body = testutil::Parse(answered.body);
    // A handler may also answer 404 because x does not exist, so the status alone proves nothing.
    // Only the router's reply has the exact error Not Found together with a path field. The
    // is_object test comes first so that fields are looked up only in a JSON object.
    bool not_found = answered.status == 404 && body.is_object() && body.value("error", "") == "Not Found" &&
                     body.contains("path");
    // The non-fatal form lets the loop go on, so one run lists every unbound route.
    EXPECT_FALSE(not_found) << r.method << " " << r.path << " is not bound";
  }
}

}  // namespace
}  // namespace app::handler
