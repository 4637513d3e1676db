// The notebook, image, mind-map and graph routes against the real server:
// "root" on the page routes only, the first page of a new notebook and its
// live changes, a bad link list that changes nothing, images by their first
// bytes, the stream of an empty page, and the graph's query checks.
#include <gtest/gtest.h>

#include <string>

#include "app/handler/testutil_test.h"
#include "app/store/store.h"
#include "internal/sqlite/conn.h"
#include "testing/httptest/websocket.h"

namespace app::handler {
namespace {

using testutil::Server;
namespace tu = testutil;

// googletest builds a new fixture for each test, so every test starts its own server and none sees
// the notebooks of another.
class NotebookRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server::Start();
    // A fatal failure in SetUp skips the test body, so the tests can use server_ without checking
    // it.
    ASSERT_TRUE(server_);
  }
  std::unique_ptr<Server> server_;
};

TEST_F(NotebookRoutes, ANewNotebookGetsItsFirstPageAndTellsTheLiveSocketInOrder) {
  // The socket is opened before the first notebook is made. The route subscribes before it answers
  // the handshake, so once the client is connected neither of the two changes below can be missed.
  testing::httptest::WebSocketClient ws(server_->port(), "/api/notebooks/live",
                                        {{"Authorization", "Bearer " + testutil::kToken}});
  ASSERT_TRUE(ws.ok()) << ws.handshake().status;
  // The blanks around the title are there to show that it is stored trimmed.
  auto [status, nb] = server_->Call("POST", "/api/notebooks", kit::JSON{{"title", " 读书 "}});
  ASSERT_EQ(status, 200) << nb.dump();
  std::string id = nb.value("id", "");
  EXPECT_EQ(nb["title"], "读书");
  EXPECT_EQ(nb["color"], "yellow");
  EXPECT_EQ(nb["page_count"], 1);
  auto [st, pages] = server_->Call("GET", "/api/notebooks/" + id + "/pages");
  ASSERT_EQ(st, 200);
  ASSERT_EQ(pages.size(), 1u);
  std::string page = pages[0].value("id", "");
  EXPECT_EQ(pages[0]["title"], "新的一页");
  EXPECT_EQ(pages[0]["color"], "cloud");
  EXPECT_EQ(pages[0]["links"], kit::JSON::array());
  // Listing the pages does not count as opening one, so the time of the last access is still
  // empty.
  EXPECT_EQ(pages[0]["accessed_at"], "");
  // The frames are compared as whole texts, which fixes the order of the keys too. The first page
  // is announced before its notebook, and the notebook's own record has an empty page_id.
  EXPECT_EQ(ws.ReadText(tu::kWait).value_or(""),
            "{\"type\":\"created\",\"notebook_id\":\"" + id + "\",\"page_id\":\"" + page + "\"}");
  EXPECT_EQ(ws.ReadText(tu::kWait).value_or(""),
            "{\"type\":\"created\",\"notebook_id\":\"" + id + "\",\"page_id\":\"\"}");

  // "bare" leaves out the first page that a notebook otherwise gets, so the count is 0 instead of
  // 1.
  std::tie(status, nb) = server_->Call("POST", "/api/notebooks", kit::JSON{{"title", "空"}, {"bare", true}});
  EXPECT_EQ(nb["page_count"], 0);
  std::tie(status, nb) = server_->Call("POST", "/api/notebooks", kit::JSON{{"title", "x"}, {"parent_id", "nope"}});
  EXPECT_EQ(status, 404);
  // "red" is no notebook colour, yet the next call accepts it as a mark colour: the two have
  // separate sets of names.
  std::tie(status, nb) = server_->Call("PUT", "/api/notebooks/" + id, kit::JSON{{"title", "t"}, {"color", "red"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(nb.value("error", ""), "unknown notebook color \"red\"");
  std::tie(status, nb) = server_->Call("PUT", "/api/notebooks/" + id + "/color", kit::JSON{{"color", "red"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(nb["mark_color"], "red");
}

TEST_F(NotebookRoutes, ThePageListViewSendsWhatAListShowsWithoutBodies) {
  auto [status, nb] = server_->Call("POST", "/api/notebooks", kit::JSON{{"title", "长笔记"}, {"bare", true}});
  ASSERT_EQ(status, 200) << nb.dump();
  const std::string id = nb.value("id", "");
  // Each body is 5007 characters long, so two pages with bodies come to more than 10000. The limit
  // of 1000 below can therefore hold only if the bodies are left out.
  const std::string body = "<p>" + std::string(5000, 'x') + "</p>";
  for (const char* title : {"一", "二"}) {
    auto [st, page] = server_->Call("POST", "/api/notebooks/" + id + "/pages",
                                    kit::JSON{{"title", title}, {"body", body}, {"color", "mint"}});
    ASSERT_EQ(st, 200) << page.dump();
  }
  auto [full_status, full] = server_->Call("GET", "/api/notebooks/" + id + "/pages");
  ASSERT_EQ(full_status, 200);
  // Do gives the raw answer, whose size is needed here, where Call gives parsed JSON.
  auto res = server_->Do("GET", "/api/notebooks/" + id + "/pages?view=list");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_LT(res.body.size(), 1000u) << "no bodies";
  auto listed = kit::ParseJSON(res.body);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The pages are compared by position, so a list view that sorted differently would fail as well.
  for (size_t i = 0; i < 2; ++i) {
    const auto& l = (*listed)[i];
    EXPECT_FALSE(l.contains("body"));
    EXPECT_FALSE(l.contains("links"));
    // The same pages in the same order, each key as the full view has it.
    for (const char* key : {"id", "notebook_id", "title", "color", "sort_order", "accessed_at", "created_at",
                            "updated_at"}) {
      EXPECT_EQ(l[key], full[i][key]) << key;
    }
  }
  EXPECT_EQ(full[0]["body"], body) << "without the view the list stays whole";
  auto [bad, err] = server_->Call("GET", "/api/notebooks/" + id + "/pages?view=all");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(err.value("error", ""), "unknown page view \"all\"");
  // A known view does not hide an unknown notebook: the pages are looked up first.
  auto [missing, none] = server_->Call("GET", "/api/notebooks/nope/pages?view=list");
  EXPECT_EQ(missing, 404) << none.dump();
}

TEST_F(NotebookRoutes, RootReachesThePagesOfNoNotebookOnPageRoutesOnly) {
  // The notebook route takes "root" literally and finds nothing, while the page routes below
  // accept it.
  auto [status, body] = server_->Call("GET", "/api/notebooks/root");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body.value("error", ""), "notebook not found");
  std::tie(status, body) = server_->Call("GET", "/api/notebooks/root/pages");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, kit::JSON::array());
  // An empty object is a complete body: the title stays empty and the colour falls back to
  // "cloud". Unlike a notebook's first page, this one gets no default title.
  std::tie(status, body) = server_->Call("POST", "/api/notebooks/root/pages", kit::JSON::object());
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["notebook_id"], "");
  EXPECT_EQ(body["title"], "");
  EXPECT_EQ(body["color"], "cloud");
  std::string page = body.value("id", "");
  // Touching sets the access time, which would make the page a candidate for the recent list read
  // next.
  std::tie(status, body) = server_->Call("POST", "/api/notebooks/root/pages/" + page + "/touch");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body["accessed_at"], "");
  std::tie(status, body) = server_->Call("GET", "/api/notebooks/recent-pages");
  EXPECT_EQ(body, kit::JSON::array());  // root pages are never listed there
  std::tie(status, body) = server_->Call("GET", "/api/notebooks/recent-pages?limit=0");
  EXPECT_EQ(status, 400);
}

TEST_F(NotebookRoutes, ABadLinkListChangesNothingAndAGoodOneIsReadBack) {
  auto [status, nb] = server_->Call("POST", "/api/notebooks", kit::JSON{{"title", "n"}});
  std::string id = nb.value("id", "");
  auto [st, pages] = server_->Call("GET", "/api/notebooks/" + id + "/pages");
  std::string page = pages[0].value("id", "");
  std::string target = "/api/notebooks/" + id + "/pages/" + page;

  // The page links to itself, with its own notebook in "aux". This and the two lists after it are
  // well formed, so it is the graph's check that refuses them, not the decoding.
  kit::JSON self = {{"title", "changed"}, {"links", {{{"kind", "notebook_page"}, {"id", page}, {"aux", id}}}}};
  auto [s1, b1] = server_->Call("PUT", target, self);
  EXPECT_EQ(s1, 400) << b1.dump();
  // The same target appears twice in one list.
  kit::JSON dup = {{"title", "changed"},
                   {"links", {{{"kind", "plan_item"}, {"id", "p1"}}, {{"kind", "plan_item"}, {"id", "p1"}}}}};
  auto [s2, b2] = server_->Call("PUT", target, dup);
  EXPECT_EQ(s2, 400) << b2.dump();
  auto [s3, b3] = server_->Call("PUT", target, kit::JSON{{"title", "changed"}, {"links", {{{"kind", "x"}, {"id", "1"}}}}});
  EXPECT_EQ(s3, 400);
  // All three refused requests carried a new title. Finding the old one shows that the links are
  // checked before the page is stored.
  auto [s4, kept] = server_->Call("GET", target);
  EXPECT_EQ(kept["title"], "新的一页") << "a refused link list must not store the page";

  // Only links are sent, so the update empties the title and the colour falls back to its default.
  auto [s5, linked] = server_->Call("PUT", target, kit::JSON{{"links", {{{"kind", "plan_item"}, {"id", "p1"}, {"label", "l"}}}}});
  ASSERT_EQ(s5, 200) << linked.dump();
  EXPECT_EQ(linked["title"], "");
  EXPECT_EQ(linked["color"], "cloud");
  ASSERT_EQ(linked["links"].size(), 1u);
  EXPECT_EQ(linked["links"][0]["kind"], "plan_item");
  // No plan item "p1" was ever made. The link is stored all the same and marked as stale, not
  // refused.
  EXPECT_EQ(linked["links"][0]["stale"], true);
  auto [s6, unchanged] = server_->Call("PUT", target, kit::JSON{{"title", "t"}});
  EXPECT_EQ(unchanged["links"].size(), 1u);  // no links key leaves them
  // An empty list, unlike an absent one, removes the links.
  auto [s7, cleared] = server_->Call("PUT", target, kit::JSON{{"title", "t"}, {"links", kit::JSON::array()}});
  EXPECT_EQ(cleared["links"], kit::JSON::array());

  // The blanks have to be trimmed before "root" is recognised, or it would be looked up as a
  // notebook id.
  auto [s8, moved] = server_->Call("POST", target + "/move", kit::JSON{{"notebook_id", " root "}});
  EXPECT_EQ(s8, 200) << moved.dump();
  EXPECT_EQ(moved["notebook_id"], "");
}

// A page whose stored links no longer read is listed without them and with
// its refusal; the other pages of the notebook are listed as always.
TEST_F(NotebookRoutes, APageWhoseLinksDoNotReadIsListedBesideTheOthers) {
  auto [status, nb] = server_->Call("POST", "/api/notebooks", kit::JSON{{"title", "n"}});
  ASSERT_EQ(status, 200) << nb.dump();
  const std::string id = nb.value("id", "");
  // The notebook already has its automatic first page, so this one makes two: one with a link and
  // one without.
  auto [pst, second] = server_->Call("POST", "/api/notebooks/" + id + "/pages", kit::JSON{{"title", "second"}});
  ASSERT_EQ(pst, 200) << second.dump();
  const std::string page = second.value("id", "");
  auto [lst, linked] = server_->Call("PUT", "/api/notebooks/" + id + "/pages/" + page,
                                     kit::JSON{{"title", "second"}, {"links", {{{"kind", "plan_item"}, {"id", "p1"}}}}});
  ASSERT_EQ(lst, 200) << linked.dump();
  // Written straight into the database, since the routes offer no way to store such a time. It
  // changes every link there is, but only the second page has one, so only that page fails to
  // read.
  ASSERT_TRUE(server_->services().app_store->DB()->Exec(kit::Context::Background(),
                                                          "UPDATE entity_links SET created_at = 'not a time'", {}));

  auto [st, pages] = server_->Call("GET", "/api/notebooks/" + id + "/pages");
  ASSERT_EQ(st, 200) << pages.dump();
  ASSERT_EQ(pages.size(), 2u) << pages.dump();
  // The list is searched by id, so the test does not depend on the order of the two pages.
  for (const auto& p : pages) {
    if (p.value("id", "") != page) {
      EXPECT_FALSE(p.contains("refused")) << p.dump();
      continue;
    }
    EXPECT_EQ(p["title"], "second");
    EXPECT_EQ(p["links"], kit::JSON::array()) << p.dump();
    // "path" holds the page's id, and the message has to name the column that did not parse.
    EXPECT_EQ(p["refused"]["path"], page) << p.dump();
    EXPECT_NE(p["refused"]["error"].get<std::string>().find("entity link created_at"), std::string::npos) << p.dump();
  }
}

TEST_F(NotebookRoutes, ImagesAreTypedByTheirBytesAndServedBack) {
  // The name says PNG while the first bytes are those of a JPEG, so the type in the answer shows
  // which of the two was believed.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(60, 'j');
  auto r = tu::PostForm(*server_, "/api/notebooks/root/images", {{"file", "x.png", jpeg}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = tu::Parse(r.body);
  EXPECT_EQ(body["mime"], "image/jpeg");
  EXPECT_EQ(body["filename"], "x.png");
  std::string id = body.value("id", "");
  EXPECT_EQ(body["url"], "/api/notebooks/root/images/" + id);
  // The address is taken from the answer, so this also proves that the URL handed out can be
  // fetched.
  auto got = server_->Do("GET", body.value("url", ""));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, jpeg);
  EXPECT_EQ(got.Header("Content-Type").value_or(""), "image/jpeg");
  // nosniff keeps a browser from guessing another type than the one sent.
  EXPECT_EQ(got.Header("X-Content-Type-Options").value_or(""), "nosniff");

  r = tu::PostForm(*server_, "/api/notebooks/root/images", {{"file", "a.svg", "<svg/>"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(tu::Parse(r.body).value("error", ""), "unsupported image type");
  r = tu::PostForm(*server_, "/api/notebooks/nope/images", {{"file", "a.jpg", jpeg}});
  EXPECT_EQ(r.status, 404);
  r = tu::PostForm(*server_, "/api/notebooks/root/images", {});
  EXPECT_EQ(r.status, 400);
  // rfind with position 0 tests for a prefix: the rest of the message is left open.
  EXPECT_EQ(tu::Parse(r.body).value("error", "").rfind("image file is required: ", 0), 0u) << r.body;
  // The image exists, but under "root"; asking for it through another notebook id finds nothing.
  auto other = server_->Do("GET", "/api/notebooks/abc/images/" + id);
  EXPECT_EQ(other.status, 404);
  // "a.b" is refused for its form with 400, where the well-formed but unknown "abc" gives 404.
  auto bad = server_->Do("GET", "/api/notebooks/a.b/images/" + id);
  EXPECT_EQ(bad.status, 400);
}

TEST_F(NotebookRoutes, AnEmptyPageIsRefusedOnceOrWithOneErrorFrame) {
  // With a blank title and no body the whole note counts as empty; the next call has a title, and
  // its body holds only a non-breaking space, so the message speaks of the body alone.
  auto [status, body] = server_->Call("POST", "/api/ai/organize-mindmap", kit::JSON{{"title", " "}, {"body", ""}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", ""), "笔记为空，无法整理");
  std::tie(status, body) =
      server_->Call("POST", "/api/ai/organize-mindmap", kit::JSON{{"title", "T"}, {"body", "<p>&nbsp;</p>"}});
  EXPECT_EQ(body.value("error", ""), "笔记正文为空，无法整理");

  // "TRUE" tests the lowering and "%201%20", which decodes to " 1 ", the trimming.
  for (const char* target : {"/api/ai/organize-mindmap?stream=TRUE", "/api/ai/organize-mindmap?stream=%201%20"}) {
    auto r = server_->Do("POST", target, "{}");
    // The stream starts before the note is examined, so the status is 200 although the request
    // fails. The body is exactly one error frame, with no "done" after it.
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/event-stream");
    EXPECT_EQ(r.Header("Cache-Control").value_or(""), "no-cache");
    EXPECT_EQ(r.Header("X-Accel-Buffering").value_or(""), "no");
    EXPECT_EQ(r.body, "data: {\"type\":\"error\",\"error\":\"笔记为空，无法整理\"}\n\n") << target;
  }
  // "yes" does not ask for a stream, so it is the Accept header that does, second in its list and
  // in mixed case.
  auto r = server_->Do("POST", "/api/ai/organize-mindmap?stream=yes", "{}", {{"Accept", "application/json, TEXT/Event-Stream"}});
  EXPECT_EQ(r.body, "data: {\"type\":\"error\",\"error\":\"笔记为空，无法整理\"}\n\n");
  // With neither the query nor the header asking, the same failure comes back as a plain 400.
  r = server_->Do("POST", "/api/ai/organize-mindmap?stream=0", "{}");
  EXPECT_EQ(r.status, 400);
}

TEST_F(NotebookRoutes, TheGraphChecksItsQuery) {
  auto [status, body] = server_->Call("GET", "/api/graph");
  ASSERT_EQ(status, 200) << body.dump();
  // The whole object is compared, so a new key in the answer has to be added here.
  EXPECT_EQ(body, kit::JSON({{"nodes", kit::JSON::array()},
                             {"edges", kit::JSON::array()},
                             {"truncated", false},
                             {"truncate_reason", ""}}));
  // An empty error means that only the status is checked for that query.
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"hops=abc", 400, ""},
      {"hops=99999999999999999999", 400, ""},
      {"hops=9", 200, ""},
      {"hops=9&seed_kind=plan_item&seed_id=p", 400, "hops must be at most 3"},
      {"seed_id=p", 400, "unsupported node kind \"\""},
      {"seed_kind=notebook_page", 400, "seed_id is required"},
      {"seed_kind=plan_item&seed_id=p&kinds=%20,,archive_entry,%20", 200, ""},
  };
  // The number with twenty nines does not fit in 64 bits and is refused like "abc". Nine hops pass
  // without a seed but exceed the limit of 3 with one. Blank entries in "kinds" are tolerated
  // beside a real kind.
  for (const auto& c : cases) {
    std::tie(status, body) = server_->Call("GET", "/api/graph?" + c.query);
    EXPECT_EQ(status, c.status) << c.query << " " << body.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(body.value("error", ""), c.error) << c.query;
    }
  }
  // The seed itself was never stored, yet it comes back as a single node without edges, its id
  // made of kind and id joined by a colon.
  std::tie(status, body) = server_->Call("GET", "/api/graph?seed_kind=plan_item&seed_id=p");
  ASSERT_EQ(body["nodes"].size(), 1u);
  EXPECT_EQ(body["nodes"][0]["id"], "plan_item:p");
  EXPECT_EQ(body["nodes"][0]["degree"], 0);
}

}  // namespace
}  // namespace app::handler
