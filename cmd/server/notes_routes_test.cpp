// End-to-end: notebooks, pages, images, plans and the relation graph through
// the release server binary and its live socket; the mind-map organising
// route against a fake model endpoint; and the workspace content read back
// unchanged after a restart.
#include <signal.h>

#include <gtest/gtest.h>

#include "cmd/server/devserver_test.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/note/mindmap.h"
#include "kit/json.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/fixtures/rawdb.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"
#include "testing/httptest/websocket.h"
#include "testing/wait/wait.h"

namespace {

using ::testing::wait::WaitUntil;

using namespace std::chrono_literals;
namespace fm = testing::fakemodel;
namespace ht = testing::httptest;

const std::string kNotesToken = "5f4e3d2c1b0a99887766554433221100ffeeddccbbaa00112233445566778899";
// Has to be a string that does not occur in the uploaded bytes, as it marks where the file part
// ends.
constexpr char kNotesBoundary[] = "notes-routes-boundary-41c7";
// The longest wait for a single live frame, and for the first delta of a stream that a test reads
// by hand.
constexpr auto kNotesWait = 20s;

// A PNG signature and some bytes after it.
const std::string kNotesPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');

// Helpers over the shared server fixture. The server is not running when a test begins: each test
// calls Start itself, and one calls Stop and Start again on the same directory to look at what was
// kept.
class NotesRoutes : public cmd::server::DevServerTest {
 protected:
  NotesRoutes() : DevServerTest(kNotesToken) {}

  // SIGTERM, and the server exits with status 0 within 20 seconds.
  void Stop() {
    // The output is still needed for the failure message, so the child is dropped only after the
    // check.
    ASSERT_EQ(Terminate(), 0) << child_->Output();
    child_.reset();
  }

  ht::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + kNotesToken);
    // An empty body goes out without a Content-Type, as in a plain GET or DELETE.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return ht::Do(port_, {method, target, std::move(headers), body});
  }
  std::pair<int, kit::JSON> Call(const std::string& method, const std::string& target,
                                 const kit::JSON& body = nullptr) {
    // A null body becomes an empty one. A reply that is not JSON comes back as null, so a test
    // that needs the exact text calls Do.
    auto r = Do(method, target, body.is_null() ? "" : kit::Dump(body));
    auto parsed = kit::ParseJSON(r.body);
    return {r.status, parsed ? *parsed : kit::JSON()};
  }
  // The answer to an upload of the bytes for the notebook id (or "root").
  ht::Response UploadRaw(const std::string& notebook, const std::string& bytes) {
    std::string b = kNotesBoundary;
    // The empty line ends the headers of the part. The line break before the closing boundary
    // belongs to the boundary and not to the file, so the server receives exactly the given bytes.
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pic.png\"\r\n" +
                       "Content-Type: image/png\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    // Sent past Do, which would add a JSON Content-Type to any request that has a body.
    return ht::Do(port_, {"POST",
                          "/api/notebooks/" + notebook + "/images",
                          {{"Authorization", "Bearer " + kNotesToken},
                           {"Content-Type", "multipart/form-data; boundary=" + b}},
                          body});
  }
  // The upload reply of an image stored for the notebook id (or "root").
  kit::JSON Upload(const std::string& notebook, const std::string& bytes) {
    auto r = UploadRaw(notebook, bytes);
    EXPECT_EQ(r.status, 200) << r.body;
    auto parsed = kit::ParseJSON(r.body);
    return parsed ? *parsed : kit::JSON();
  }
  std::unique_ptr<ht::WebSocketClient> Live(const std::string& target) {
    // A test opens the socket before the changes it wants to see, and after those it wants to
    // leave out.
    auto ws = std::make_unique<ht::WebSocketClient>(
        port_, target, std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + kNotesToken}});
    EXPECT_TRUE(ws->ok()) << ws->handshake().status;
    return ws;
  }
  // The next n frames of a live socket, each waited for.
  static std::vector<std::string> Frames(ht::WebSocketClient& ws, size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto text = ws.ReadText(kNotesWait);
      // Stops at the first frame that fails to arrive, so the caller compares a shorter list and
      // its failure shows which frames did come. Frames beyond n are left for the next call, where
      // an unexpected one would show up.
      if (!text) break;
      out.push_back(*text);
    }
    return out;
  }
  static std::string NotebookChange(const std::string& type, const std::string& notebook, const std::string& page) {
    // The frames are compared as text, so the order of the keys matters.
    return R"({"type":")" + type + R"(","notebook_id":")" + notebook + R"(","page_id":")" + page + "\"}";
  }
  std::string ImageDir(const std::string& notebook) const { return dir_ + "/data/notebook-images/" + notebook; }
  static std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a folder that does not exist gives an empty list and no exception. The
    // order of the entries is not defined, so the tests compare names only where one file is
    // expected.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    return out;
  }
  std::string NewModel() {
    kit::JSON body = cmd::server::FakeModelBody(fake_->base_url());
    // The key and the model name are distinctive so that a test can search the recorded request
    // for them: the name must be there and the key must not.
    body["openai_api_key"] = "sk-notes-secret-987";
    body["openai_model"] = "fake-notes";
    return PostModel(body);
  }
};

// Follows one page P from notebook A to notebook B with everything tied to it: two showings of one
// image, a link from page F and a reference from plan item X. Afterwards the moves that change
// nothing, or are refused, must leave no trace.
TEST_F(NotesRoutes, APageShowingOneImageTwiceMovesWithItsImageLinksAndPlanReference) {
  Start();
  // Opened before the first notebook is made, so the frames checked below begin with its creation.
  auto live = Live("/api/notebooks/live");

  auto [s1, a] = Call("POST", "/api/notebooks", kit::JSON{{"title", "来源"}});
  ASSERT_EQ(s1, 200) << a.dump();
  std::string A = a["id"];
  auto [s2, firstPages] = Call("GET", "/api/notebooks/" + A + "/pages");
  // A notebook made without "bare" comes with one page, which serves here as the page that links
  // to P. The target is made bare, so P will be the only page in it.
  ASSERT_EQ(firstPages.size(), 1u);
  std::string F = firstPages[0]["id"];
  auto [s3, b] = Call("POST", "/api/notebooks", kit::JSON{{"title", "目标"}, {"bare", true}});
  ASSERT_EQ(s3, 200) << b.dump();
  std::string B = b["id"];

  kit::JSON image = Upload(A, kNotesPNG);
  std::string img = image.value("id", "");
  ASSERT_EQ(image["url"], "/api/notebooks/" + A + "/images/" + img);
  std::string url = image["url"];
  // The same address stands twice, to show that each place is rewritten while the file is copied
  // once.
  std::string body = "<p><img src=\"" + url + "\"></p><h2>图</h2><p><img src=\"" + url + "\"></p>";
  auto [s4, page] = Call("POST", "/api/notebooks/" + A + "/pages", kit::JSON{{"title", "带图"}, {"body", body}});
  ASSERT_EQ(s4, 200) << page.dump();
  std::string P = page["id"];

  // The first page links to the moving page; a plan item refers to it.
  auto [s5, linked] = Call("PUT", "/api/notebooks/" + A + "/pages/" + F,
                           kit::JSON{{"title", "目录"}, {"links", {{{"kind", "notebook_page"}, {"id", P}, {"aux", A}, {"label", "见"}}}}});
  ASSERT_EQ(s5, 200) << linked.dump();
  auto [s6, item] = Call("POST", "/api/plan/items", kit::JSON{{"title", "整理图片"}});
  ASSERT_EQ(s6, 200) << item.dump();
  std::string X = item["id"];
  auto [s7, withRef] = Call("POST", "/api/plan/items/" + X + "/refs",
                            kit::JSON{{"ref_kind", "notebook_page"}, {"ref_id", P}, {"ref_aux", A}});
  ASSERT_EQ(s7, 200) << withRef.dump();

  // The spaces around the id are deliberate: the target has to be found after they are trimmed.
  auto [s8, moved] = Call("POST", "/api/notebooks/" + A + "/pages/" + P + "/move", kit::JSON{{"notebook_id", " " + B + " "}});
  ASSERT_EQ(s8, 200) << moved.dump();
  std::string newURL = "/api/notebooks/" + B + "/images/" + img;
  EXPECT_EQ(moved["notebook_id"], B);
  EXPECT_EQ(moved["body"], "<p><img src=\"" + newURL + "\"></p><h2>图</h2><p><img src=\"" + newURL + "\"></p>");
  EXPECT_EQ(moved["sort_order"], 1);
  EXPECT_EQ(moved["title"], "带图");

  // The order is part of the check. A new notebook's first page is told before the notebook
  // itself, and a move is told twice: as "moved" for the old notebook and "created" for the new
  // one. The upload, the plan item and its reference send nothing on this socket.
  EXPECT_EQ(Frames(*live, 7), (std::vector<std::string>{
                                  NotebookChange("created", A, F),
                                  NotebookChange("created", A, ""),
                                  NotebookChange("created", B, ""),
                                  NotebookChange("created", A, P),
                                  NotebookChange("updated", A, F),
                                  NotebookChange("moved", A, P),
                                  NotebookChange("created", B, P),
                              }));

  // One copy in the target folder, the source file left in place, served at
  // the new address.
  EXPECT_EQ(FilesIn(ImageDir(B)), std::vector<std::string>{img + ".png"});
  // The original stays in A, which is why its old address can be used again in the broken page
  // further down.
  EXPECT_EQ(FilesIn(ImageDir(A)), std::vector<std::string>{img + ".png"});
  auto served = Do("GET", newURL);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, kNotesPNG);
  EXPECT_EQ(served.Header("Content-Type").value_or(""), "image/png");

  // The page answers in its new notebook only.
  auto [s9, old] = Call("GET", "/api/notebooks/" + A + "/pages/" + P);
  // The page still exists, but asking for it through the notebook it left counts as not found.
  EXPECT_EQ(s9, 404);
  EXPECT_EQ(old.value("error", ""), "note not found");

  // The link and the plan reference follow the page: nothing is stale.
  auto [s10, first] = Call("GET", "/api/notebooks/" + A + "/pages/" + F);
  ASSERT_EQ(first["links"].size(), 1u) << first.dump();
  // The link was saved with aux A and a label only. Now aux names B, and the title is that of the
  // page it points to.
  EXPECT_EQ(first["links"][0], kit::JSON({{"kind", "notebook_page"},
                                          {"id", P},
                                          {"aux", B},
                                          {"label", "见"},
                                          {"title", "带图"},
                                          {"stale", false}}));
  auto [s11, itemNow] = Call("GET", "/api/plan/items/" + X);
  ASSERT_EQ(itemNow["refs"].size(), 1u) << itemNow.dump();
  EXPECT_EQ(itemNow["refs"][0]["ref_aux"], B);
  auto [s12, graph] = Call("GET", "/api/graph");
  ASSERT_EQ(s12, 200) << graph.dump();
  // The two edges are F to P and X to P, which makes three nodes and gives P a degree of 2. Node
  // ids are the kind and the id joined by a colon.
  EXPECT_EQ(graph["edges"].size(), 2u) << graph.dump();
  std::map<std::string, kit::JSON> nodes;
  for (const auto& n : graph["nodes"]) nodes[n["id"].get<std::string>()] = n;
  ASSERT_EQ(nodes.size(), 3u) << graph.dump();
  EXPECT_EQ(nodes["notebook_page:" + P]["aux"], B);
  EXPECT_EQ(nodes["notebook_page:" + P]["title"], "带图");
  EXPECT_EQ(nodes["notebook_page:" + P]["sub"], "目标");
  EXPECT_EQ(nodes["notebook_page:" + P]["degree"], 2);
  EXPECT_EQ(nodes["plan_item:" + X]["title"], "整理图片");
  for (const auto& [id, n] : nodes) EXPECT_EQ(n["stale"], false) << id;
  auto [s13, seeded] = Call("GET", "/api/graph?seed_kind=notebook_page&seed_id=" + P + "&seed_aux=" + B + "&hops=1");
  ASSERT_EQ(s13, 200) << seeded.dump();
  // One hop from P already reaches both of its neighbours, so the seeded graph has the same three
  // nodes.
  EXPECT_EQ(seeded["nodes"].size(), 3u) << seeded.dump();

  // A move to the page's own notebook changes nothing; a move to a notebook
  // that names nothing is refused.
  auto [s14, same] = Call("POST", "/api/notebooks/" + B + "/pages/" + P + "/move", kit::JSON{{"notebook_id", B}});
  EXPECT_EQ(s14, 200);
  // The unchanged time shows that the page was not written again.
  EXPECT_EQ(same["updated_at"], moved["updated_at"]);
  auto [s15, nowhere] = Call("POST", "/api/notebooks/" + B + "/pages/" + P + "/move", kit::JSON{{"notebook_id", "nope"}});
  EXPECT_EQ(s15, 404);
  EXPECT_EQ(nowhere.value("error", ""), "notebook not found");

  // A page whose body shows a missing image cannot move, and the copy made
  // before the missing one was met is removed again.
  auto [s16, c] = Call("POST", "/api/notebooks", kit::JSON{{"title", "第三"}, {"bare", true}});
  std::string C = c["id"];
  // The first image exists in A and the second does not, so the move has work to undo by the time
  // it fails.
  std::string broken = "<img src=\"" + url + "\"><img src=\"/api/notebooks/" + A + "/images/0000gone\">";
  auto [s17, r] = Call("POST", "/api/notebooks/" + A + "/pages", kit::JSON{{"title", "缺图"}, {"body", broken}});
  std::string R = r["id"];
  auto [s18, refused] = Call("POST", "/api/notebooks/" + A + "/pages/" + R + "/move", kit::JSON{{"notebook_id", C}});
  EXPECT_EQ(s18, 404);
  EXPECT_EQ(refused.value("error", ""), "notebook image not found");
  // Holds whether the folder was removed or only emptied, since FilesIn gives an empty list for
  // both.
  EXPECT_TRUE(FilesIn(ImageDir(C)).empty());
  auto [s19, stayed] = Call("GET", "/api/notebooks/" + A + "/pages/" + R);
  EXPECT_EQ(s19, 200);
  // The addresses still point to A: the refused move has not saved a partly rewritten body.
  EXPECT_EQ(stayed["body"], broken);
  ASSERT_EQ(Call("DELETE", "/api/notebooks/" + A + "/pages/" + R).first, 200);
  // Neither the move to the same place nor the refused moves published:
  // the delete comes next.
  EXPECT_EQ(Frames(*live, 3), (std::vector<std::string>{
                                  NotebookChange("created", C, ""),
                                  NotebookChange("created", A, R),
                                  NotebookChange("deleted", A, R),
                              }));
}

// Builds A with B inside it and C inside B, each with an image of its own, and deletes A. What
// lies below A must go with it, while the image stored under "root" and the plan item that refers
// to C's page must stay.
TEST_F(NotesRoutes, DeletingANestedNotebookTellsLeavesFirstAndRemovesTheirImageFolders) {
  Start();
  kit::JSON rootImage = Upload("root", kNotesPNG);
  auto [s1, a] = Call("POST", "/api/notebooks", kit::JSON{{"title", "A"}, {"bare", true}});
  std::string A = a["id"];
  auto [s2, b] = Call("POST", "/api/notebooks", kit::JSON{{"title", "B"}, {"bare", true}, {"parent_id", A}});
  std::string B = b["id"];
  // Not bare, unlike A and B, so C has the one page that the plan item will refer to.
  auto [s3, c] = Call("POST", "/api/notebooks", kit::JSON{{"title", "C"}, {"parent_id", B}});
  ASSERT_EQ(s3, 200) << c.dump();
  std::string C = c["id"];
  EXPECT_EQ(c["parent_id"], B);
  auto [sp, cPages] = Call("GET", "/api/notebooks/" + C + "/pages");
  ASSERT_EQ(cPages.size(), 1u);
  std::string CP = cPages[0]["id"];
  auto [si, item] = Call("POST", "/api/plan/items", kit::JSON{{"title", "读 C"}});
  std::string X = item["id"];
  ASSERT_EQ(Call("POST", "/api/plan/items/" + X + "/refs",
                 kit::JSON{{"ref_kind", "notebook_page"}, {"ref_id", CP}, {"ref_aux", C}})
                .first,
            200);
  for (const auto& id : {A, B, C}) {
    Upload(id, kNotesPNG);
    // Makes sure that each folder exists first; otherwise its absence after the delete would prove
    // nothing.
    EXPECT_EQ(FilesIn(ImageDir(id)).size(), 1u) << id;
  }

  // Moves that would break the tree or that name nothing: under a grandchild, under a child, under
  // itself, under an unknown parent, and of an unknown notebook. All are refused, so the nesting
  // is intact for the delete below.
  struct MoveCase {
    std::string id, parent;
    int status;
    std::string error;
  } moves[] = {
      {A, C, 400, "notebook cannot move into its child"},
      {A, B, 400, "notebook cannot move into its child"},
      {A, A, 400, "notebook cannot be its own parent"},
      {B, "nope", 404, "notebook not found"},
      {"nope", "", 404, "notebook not found"},
  };
  for (const auto& m : moves) {
    auto [st, body] = Call("POST", "/api/notebooks/" + m.id + "/move", kit::JSON{{"parent_id", m.parent}});
    EXPECT_EQ(st, m.status) << m.id << " under " << m.parent;
    EXPECT_EQ(body.value("error", ""), m.error) << m.id << " under " << m.parent;
  }

  // Opened only now, so that the notebooks created above do not appear among the frames.
  auto live = Live("/api/notebooks/live");
  auto [s4, deleted] = Call("DELETE", "/api/notebooks/" + A);
  ASSERT_EQ(s4, 200) << deleted.dump();
  EXPECT_EQ(deleted, kit::JSON({{"ok", true}}));
  // C, then B, then A: a client that drops them as they come never holds a notebook whose parent
  // is gone. The page removed with C gets no frame of its own.
  EXPECT_EQ(Frames(*live, 3), (std::vector<std::string>{
                                  NotebookChange("deleted", C, ""),
                                  NotebookChange("deleted", B, ""),
                                  NotebookChange("deleted", A, ""),
                              }));
  for (const auto& id : {A, B, C}) EXPECT_FALSE(std::filesystem::exists(ImageDir(id))) << id;
  EXPECT_EQ(FilesIn(ImageDir("root")).size(), 1u);
  // The image under "root" belongs to no notebook in the deleted tree and is still served.
  EXPECT_EQ(Do("GET", rootImage.value("url", "")).status, 200);

  auto [s5, list] = Call("GET", "/api/notebooks");
  EXPECT_EQ(list, kit::JSON::array());
  auto [s6, gone] = Call("GET", "/api/notebooks/" + C + "/pages");
  EXPECT_EQ(s6, 404);
  auto [s7, again] = Call("DELETE", "/api/notebooks/" + A);
  EXPECT_EQ(s7, 404);
  EXPECT_EQ(again.value("error", ""), "notebook not found");
  testing::fixtures::RawDB db(dir_ + "/data/app.db");
  // Read from the database itself, to show that the page rows are gone and not merely left out of
  // the replies.
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM notebook_pages"), 0);

  // The plan reference to a removed page stays and shows as deleted.
  auto [s8, graph] = Call("GET", "/api/graph");
  // One node is the plan item and the other stands in for the removed page, kept because the
  // reference still names it.
  ASSERT_EQ(graph["nodes"].size(), 2u) << graph.dump();
  for (const auto& n : graph["nodes"]) {
    // Skips the plan item, which is not stale.
    if (n["kind"] != "notebook_page") continue;
    EXPECT_EQ(n["id"], "notebook_page:" + CP);
    EXPECT_EQ(n["title"], "已删除的笔记");
    EXPECT_EQ(n["sub"], "");
    EXPECT_EQ(n["stale"], true);
  }
}

// Takes the size limit and the move together: an image of exactly the permitted size is stored,
// copied whole to the new notebook and shown at two places in the moved page.
TEST_F(NotesRoutes, ARootPageMovesIntoANotebookWithAnImageOfTheLargestSize) {
  Start();
  // The filler makes up the difference after the signature bytes, so the total is exactly
  // 20971520. The limit is inclusive: this size passes, and the same data with one byte more is
  // refused below.
  const std::string largest = kNotesPNG + std::string(20971520 - kNotesPNG.size(), 'z');
  kit::JSON image = Upload("root", largest);
  std::string img = image.value("id", "");
  ASSERT_FALSE(img.empty());
  EXPECT_EQ(std::filesystem::file_size(ImageDir("root") + "/" + img + ".png"), 20971520u);
  auto over = UploadRaw("root", largest + "z");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"error":"image must be at most 20971520 bytes"})");
  // The refused upload has left no file behind; the one here is the first image.
  EXPECT_EQ(FilesIn(ImageDir("root")).size(), 1u);

  auto [s1, nb] = Call("POST", "/api/notebooks", kit::JSON{{"title", "归档"}, {"bare", true}});
  std::string N = nb["id"];
  std::string body = "<img src=\"/api/notebooks/root/images/" + img + "\"><p>and again</p><img src=\"/api/notebooks/root/images/" +
                     img + "\">";
  auto [s2, page] = Call("POST", "/api/notebooks/root/pages", kit::JSON{{"title", "散页"}, {"body", body}});
  ASSERT_EQ(s2, 200) << page.dump();
  std::string P = page["id"];
  auto live = Live("/api/notebooks/live");
  // In the path "root" takes the place of a notebook id, for pages that are in no notebook.
  auto [s3, moved] = Call("POST", "/api/notebooks/root/pages/" + P + "/move", kit::JSON{{"notebook_id", N}});
  ASSERT_EQ(s3, 200) << moved.dump();
  std::string want = "<img src=\"/api/notebooks/" + N + "/images/" + img + "\"><p>and again</p><img src=\"/api/notebooks/" + N +
                     "/images/" + img + "\">";
  EXPECT_EQ(moved["body"], want);
  // For a page that was in no notebook the "moved" frame has an empty notebook id, not "root".
  EXPECT_EQ(Frames(*live, 2), (std::vector<std::string>{NotebookChange("moved", "", P), NotebookChange("created", N, P)}));
  EXPECT_EQ(FilesIn(ImageDir(N)), std::vector<std::string>{img + ".png"});
  EXPECT_EQ(std::filesystem::file_size(ImageDir(N) + "/" + img + ".png"), 20971520u);
  auto [s4, nbNow] = Call("GET", "/api/notebooks/" + N);
  // Receiving a page counts as a change to the notebook, so both its page count and its time are
  // new.
  EXPECT_EQ(nbNow["page_count"], 1);
  EXPECT_NE(nbNow["updated_at"], nb["updated_at"]);
}

// Takes the route through its refusals, a streamed answer, a single answer and a failing model.
// The order matters: the refusals run before a model is set up, and the counts of requests and
// history items build on the calls made so far.
TEST_F(NotesRoutes, OrganisesAPageThroughTheModelOnceOrAsAStreamAndRecordsTheCall) {
  Start();
  // Refused before any model is set up, and before any model call.
  struct Refusal {
    std::string target;
    std::string body;
    int status;
    std::string reply;
  } refusals[] = {
      {"/api/ai/organize-mindmap", R"({"title":"周报","body":"<p> &nbsp; </p>"})", 400,
       R"({"error":"笔记正文为空，无法整理"})"},
      {"/api/ai/organize-mindmap", "", 400, R"({"error":"笔记为空，无法整理"})"},
      {"/api/ai/organize-mindmap?stream=1", R"({"title":"周报"})", 200,
       "data: {\"type\":\"error\",\"error\":\"笔记正文为空，无法整理\"}\n\n"},
      {"/api/ai/organize-mindmap", R"({"title":1})", 400, ""},
      {"/api/ai/organize-mindmap?stream=1", R"({"title":"t","body":")" + std::string(50001, 'x') + "\"}", 200,
       "data: {\"type\":\"error\",\"error\":\"body exceeds 50000 characters\"}\n\n"},
  };
  // An empty reply in the table means that only the status is compared. With stream=1 a refusal
  // still has status 200 and arrives as one error frame; without it the status is 400. A body of
  // tags and &nbsp; alone counts as empty, and 50001 characters are one over the limit.
  for (const auto& c : refusals) {
    auto r = Do("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 40);
    }
  }
  EXPECT_EQ(fake_->RequestCount(), 0u);
  {
    // Without a model the call fails with the settings' words, once.
    auto r = Do("POST", "/api/ai/organize-mindmap", R"({"title":"t","body":"<p>x</p>"})");
    EXPECT_EQ(r.status, 400) << r.body;
  }

  std::string model = NewModel();
  ASSERT_FALSE(model.empty());
  // The model wraps its HTML in a code fence and splits it inside the heading. The fence must not
  // reach the client, and each delta carries the whole text so far, not only the new piece: first
  // the open heading, then heading and paragraph. The token counts return in the history below.
  fake_->Enqueue(fm::chat::Answer("m1", {"```html\n<h2>主题", "</h2><p>内容</p>\n```"}, {},
                                  {.input = 11, .output = 5, .total = 16}));
  auto r = Do("POST", "/api/ai/organize-mindmap?stream=1", R"({"title":" 周报 ","body":"<p>本周</p>"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/event-stream");
  // Frames carry JSON as the rest of the API writes it, markup escaped.
  EXPECT_EQ(r.body,
            "data: {\"type\":\"delta\",\"body\":\"\\u003ch2\\u003e主题\"}\n\n"
            "data: {\"type\":\"delta\",\"body\":\"\\u003ch2\\u003e主题\\u003c/h2\\u003e\\u003cp\\u003e内容\\u003c/p\\u003e\"}\n\n"
            "data: {\"type\":\"done\",\"body\":\"\\u003ch2\\u003e主题\\u003c/h2\\u003e\\u003cp\\u003e内容\\u003c/p\\u003e\"}\n\n");

  // The model saw the fixed instructions and the page.
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  auto sent = requests[0].Json();
  // The first message holds the instructions and the second the page, with the spaces around the
  // title trimmed.
  EXPECT_EQ(sent["messages"][0]["content"], std::string(app::note::kMindmapInstructions));
  EXPECT_EQ(sent["messages"][1]["content"], "页面标题：周报\n\n笔记 HTML：\n<p>本周</p>");
  EXPECT_TRUE(sent["tools"].is_null());

  // One "app" instance records the call, its request without the key.
  auto [hs, hist] = Call("GET", "/api/history?role=app");
  ASSERT_EQ(hs, 200) << hist.dump();
  // Exactly one item: neither the refusals nor the call made without a model has left a record.
  ASSERT_EQ(hist["items"].size(), 1u) << hist.dump();
  const auto& session = hist["items"][0];
  EXPECT_EQ(session["role"], "app");
  EXPECT_EQ(session["label"], "organize-mindmap");
  EXPECT_EQ(session["title"], "整理脑图：周报");
  EXPECT_EQ(session["workspace"], "app:ai");
  EXPECT_EQ(session["status"], "completed");
  auto [gs, got] = Call("GET", "/api/history/" + session["instance_id"].get<std::string>());
  ASSERT_EQ(gs, 200) << got.dump();
  std::string request_json;
  // Set once the matching record is met, wherever it stands among the others.
  bool user_text = false;
  for (const auto& rec : got["records"]) {
    if (rec["kind"] == "step") {
      // The list leaves the request out; the step's own route gives it.
      EXPECT_EQ(rec["request_json"], "");
      auto req = Do("GET", "/api/history/" + session["instance_id"].get<std::string>() + "/records/" +
                               rec["id"].get<std::string>() + "/request");
      EXPECT_EQ(req.status, 200) << req.body;
      request_json = req.body;
      EXPECT_EQ(rec["stop_reason"], "end_turn");
      // The count that the fake model reported with its answer.
      EXPECT_EQ(rec["input_tokens"], 11);
    }
    if (rec["kind"] == "message" && rec["role"] == "user") user_text = rec["content"] == "页面标题：周报\n\n笔记 HTML：\n<p>本周</p>";
  }
  EXPECT_TRUE(user_text) << got.dump();
  auto req = kit::ParseJSON(request_json);
  ASSERT_TRUE(req) << request_json;
  // The exact number of keys rules out any extra field, such as one that holds the API key.
  EXPECT_EQ(req->size(), 6u) << request_json;
  // The six keys stand in alphabetical order in the stored text.
  size_t at = 0;
  // Each search begins just after the previous match, so a key that stood earlier in the text than
  // the one before it would not be found.
  for (const char* key : {"chat_mode", "instructions", "model", "model_id", "task", "user_text"}) {
    size_t found = request_json.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " " << request_json;
    at = found + 1;
  }
  EXPECT_EQ((*req)["chat_mode"], "completions");
  EXPECT_EQ((*req)["user_text"], "页面标题：周报\n\n笔记 HTML：\n<p>本周</p>");
  EXPECT_EQ((*req)["model"], "fake-notes");
  EXPECT_EQ((*req)["model_id"], model);
  EXPECT_EQ((*req)["task"], "organize-mindmap");
  EXPECT_EQ((*req)["instructions"], std::string(app::note::kMindmapInstructions));
  // Searches the whole stored text for the beginning of the key, so it would be noticed inside a
  // longer value too.
  EXPECT_EQ(request_json.find("sk-notes-secret"), std::string::npos);

  // Answered once: the cleaned HTML under its one key.
  fake_->Enqueue(fm::chat::Answer("m2", {"  <h2>A</h2>", "<p>b</p>\n"}));
  // The title may be empty, unlike the body. The outer spaces and the final line break of the
  // model's text are removed, and its two pieces are joined.
  auto once = Do("POST", "/api/ai/organize-mindmap", R"({"title":"","body":"<p>b</p>"})");
  EXPECT_EQ(once.status, 200);
  EXPECT_EQ(once.body, R"({"body":"\u003ch2\u003eA\u003c/h2\u003e\u003cp\u003eb\u003c/p\u003e"})");
  EXPECT_EQ(fake_->Requests()[1].Json()["messages"][1]["content"], "页面标题：\n\n笔记 HTML：\n<p>b</p>");

  // A model that refuses: the stream tells it in one error frame, and the
  // call is recorded as failed.
  auto failed = Do("POST", "/api/ai/organize-mindmap", R"({"title":"x","body":"<p>y</p>"})",
                   {{"Accept", "text/event-stream"}});
  // The stream is chosen here by the Accept header and not by stream=1. No answer was queued for
  // this call, so it fails at the model.
  EXPECT_EQ(failed.status, 200);
  EXPECT_TRUE(failed.body.starts_with("data: {\"type\":\"error\",\"error\":\"")) << failed.body;
  EXPECT_EQ(failed.body.find("\"type\":\"done\""), std::string::npos) << failed.body;
  auto [ls, apps] = Call("GET", "/api/history?role=app");
  ASSERT_EQ(apps["items"].size(), 3u) << apps.dump();
  std::multiset<std::string> statuses;
  for (const auto& s : apps["items"]) statuses.insert(s["status"].get<std::string>());
  // Compared as a multiset, because the order in which the history lists the three calls is not at
  // issue.
  EXPECT_EQ(statuses, (std::multiset<std::string>{"completed", "completed", "failed"}));
}

TEST_F(NotesRoutes, AClientThatLeavesTheStreamEndsTheModelCall) {
  Start();
  ASSERT_FALSE(NewModel().empty());
  // The model sends its first words, waits for the gate, then goes on
  // writing for a while.
  std::vector<std::string> words{"<h2>一半"};
  // 200 pieces with a delay of 5 ms each keep the model writing for about a second after the gate
  // opens, which gives the server time to find that its client has left.
  for (int i = 0; i < 200; ++i) words.push_back("<p>" + std::to_string(i) + "</p>");
  auto reply = fm::chat::Answer("h1", words);
  auto gate = std::make_shared<fm::Gate>();
  bool gated = false;
  for (auto& piece : reply.pieces) {
    // The gate sits on the second piece. The first words pass at once and become the delta that
    // the client waits for; from the gated piece on, each piece is also delayed.
    if (piece.bytes.find("<p>0</p>") != std::string::npos) {
      piece.gate = gate;
      gated = true;
    }
    if (gated) piece.delay = 5ms;
  }
  // If no piece had matched, the model would answer without stopping and the test would not show
  // what it is meant to.
  ASSERT_TRUE(gated);
  fake_->Enqueue(reply);
  {
    // The connection is closed when this block ends. The request is written by hand because ht::Do
    // returns a complete response and so cannot leave in the middle of one.
    ht::Conn conn(port_);
    ASSERT_TRUE(conn.ok());
    std::string payload = R"({"title":"t","body":"<p>x</p>"})";
    ASSERT_TRUE(conn.SendRaw("POST /api/ai/organize-mindmap?stream=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nAuthorization: Bearer " + kNotesToken +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
                             "\r\n\r\n" + payload));
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + kNotesWait;
    // Reads until a delta has arrived, so the client leaves a stream that is known to be running.
    // The deadline keeps a silent server from holding the test forever.
    while (got.find("\"type\":\"delta\"") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (auto some = conn.ReadSome(1000)) got += *some;
    }
    ASSERT_NE(got.find("\"type\":\"delta\""), std::string::npos) << got;
  }
  // The connection is gone: the next frames cannot be written, the call
  // ends early and its record says so.
  gate->Open();
  // Kept outside the poll so that the check after it reports the last status seen, even when the
  // wait runs out.
  std::string status;
  WaitUntil([&] {
    auto [st, apps] = Call("GET", "/api/history?role=app");
    status = apps["items"].empty() ? "" : apps["items"][0].value("status", "");
    return status == "failed";
  });
  EXPECT_EQ(status, "failed") << child_->Output();
}

// Creates content of each kind, records the replies of a list of GET routes, restarts the server
// on the same directory and expects the same bytes. Between the two runs the database is opened
// directly, to compare its schema and seeded rows and to add a row that the next start must leave
// alone.
TEST_F(NotesRoutes, WorkspaceContentReadsBackUnchangedAfterARestart) {
  Start();
  std::string model = NewModel();
  ASSERT_FALSE(model.empty());

  // Notebooks with pages, a touched page, an image and a link between pages.
  auto [s1, nb] = Call("POST", "/api/notebooks",
                       kit::JSON{{"title", "旅行"}, {"description", "2025 行程"}, {"color", "sky"}, {"pinned", true}});
  ASSERT_EQ(s1, 200) << nb.dump();
  std::string N = nb["id"];
  auto [s2, child] = Call("POST", "/api/notebooks", kit::JSON{{"title", "子本"}, {"parent_id", N}, {"bare", true}});
  std::string K = child["id"];
  // The colour is changed through its own route, so the replies compared later include a change
  // made after creation.
  ASSERT_EQ(Call("PUT", "/api/notebooks/" + K + "/color", kit::JSON{{"color", "green"}}).first, 200);
  kit::JSON image = Upload(N, kNotesPNG);
  auto [s3, p1] = Call("POST", "/api/notebooks/" + N + "/pages",
                       kit::JSON{{"title", "京都"}, {"body", "<h2>寺院</h2><img src=\"" + image.value("url", "") + "\">"},
                                 {"color", "mint"}});
  ASSERT_EQ(s3, 200) << p1.dump();
  std::string P1 = p1["id"];
  auto [s4, p2] = Call("POST", "/api/notebooks/" + K + "/pages", kit::JSON{{"title", "大阪"}, {"body", "<p>美食</p>"}});
  std::string P2 = p2["id"];
  ASSERT_EQ(Call("POST", "/api/notebooks/" + N + "/pages/" + P1 + "/touch").first, 200);

  // A plan item with a reference to a page, times with a fraction.
  auto [s5, item] = Call("POST", "/api/plan/items",
                         kit::JSON{{"title", "订酒店"}, {"notes", "两晚"}, {"start_at", "2025-03-01T09:30:00.500+08:00"},
                                   {"end_at", "2025-03-02T10:00:00Z"}, {"status", "doing"}});
  ASSERT_EQ(s5, 200) << item.dump();
  // The time is turned into UTC, 09:30 at +08:00 becoming 01:30, and the fraction .500 loses its
  // trailing zeros.
  EXPECT_EQ(item["start_at"], "2025-03-01T01:30:00.5Z");
  std::string X = item["id"];
  ASSERT_EQ(Call("POST", "/api/plan/items/" + X + "/refs",
                 kit::JSON{{"ref_kind", "notebook_page"}, {"ref_id", P1}, {"ref_aux", N}})
                .first,
            200);
  // A file of the library, scanned in.
  std::filesystem::create_directories(dir_ + "/library/docs");
  { std::ofstream(dir_ + "/library/docs/行程.md") << "day one"; }
  // The root has to be set before the scan, which then finds the file written just above.
  ASSERT_EQ(Call("PUT", "/api/archives/workspace", kit::JSON{{"root_path", dir_ + "/library"}}).first, 200);
  ASSERT_EQ(Call("POST", "/api/archives/scan").first, 200);
  std::string E;
  // The scan gives the entry its id, so the test looks it up by file name. Binding the loop to a
  // member of the returned pair keeps that temporary alive until the loop ends.
  for (const auto& e : Call("GET", "/api/archives/entries?dir=docs").second) {
    if (e.value("name", "") == "行程.md") E = e.value("id", "");
  }
  ASSERT_FALSE(E.empty());
  auto [s6, linked] = Call("PUT", "/api/notebooks/" + N + "/pages/" + P1,
                           kit::JSON{{"title", "京都"},
                                     {"body", p1["body"]},
                                     {"links", {{{"kind", "notebook_page"}, {"id", P2}, {"aux", K}, {"label", "下一站"}},
                                                {{"kind", "plan_item"}, {"id", X}},
                                                {{"kind", "archive_entry"}, {"id", E}, {"label", "行程"}}}}});
  ASSERT_EQ(s6, 200) << linked.dump();
  // One link of each kind: a page in another notebook, a plan item and a library file. None may be
  // stale, and the file link shows the file's name as its title.
  ASSERT_EQ(linked["links"].size(), 3u);
  for (const auto& l : linked["links"]) {
    EXPECT_EQ(l["stale"], false) << l.dump();
    if (l["kind"] == "archive_entry") {
      EXPECT_EQ(l["title"], "行程.md");
    }
  }

  // A kanban board with columns and cards.
  auto [s7, board] = Call("POST", "/api/kanban/boards", kit::JSON{{"title", "行李"}});
  ASSERT_EQ(s7, 200) << board.dump();
  std::string KB = board["id"];
  // A new board already has columns; the cards go into the first of them.
  std::string col = board["columns"][0]["id"];
  for (const char* t : {"护照", "充电器"}) {
    ASSERT_EQ(Call("POST", "/api/kanban/columns/" + col + "/items", kit::JSON{{"title", t}, {"color", "sky"}}).first, 200);
  }
  auto [s8, extra] = Call("POST", "/api/kanban/boards/" + KB + "/columns", kit::JSON{{"title", "已打包"}, {"color", "mint"}});
  ASSERT_EQ(s8, 200) << extra.dump();

  // The profile, as an agent saves it through its tool.
  fake_->Enqueue(fm::chat::Answer(
      "p1", {},
      {{"c_profile", "SaveUserProfile",
        R"({"display_name":"小林","summary":"爱旅行的设计师","items":[{"kind":"interest","title":"旅行","content":"喜欢日本"}]})"}}));
  fake_->Enqueue(fm::chat::Answer("p2", {"记住了。"}));
  // The two queued answers serve this run: the first saves the profile through the tool, and the
  // second ends the conversation.
  auto [s9, inst] = Call("POST", "/api/instances", kit::JSON{{"workspace", dir_ + "/ws"}, {"model_id", model}});
  ASSERT_EQ(s9, 200) << inst.dump();
  std::string I = inst["id"];
  ASSERT_EQ(Call("POST", "/api/instances/" + I + "/messages", kit::JSON{{"content", "记住我"}}).first, 202);
  std::string status;
  // The profile is written during the run, so the replies may be recorded only once it has ended.
  WaitUntil([&] {
    status = Call("GET", "/api/instances/" + I).second["instance"].value("status", "");
    return status == "completed" || status == "failed";
  });
  ASSERT_EQ(status, "completed") << child_->Output();

  // The routes whose replies are compared before and after the restart. They include lists, single
  // items, searches and the graph, so a change in stored order would show as well as a lost value.
  const std::vector<std::string> reads = {
      "/api/notebooks",
      "/api/notebooks/" + N,
      "/api/notebooks/" + N + "/pages",
      "/api/notebooks/" + K + "/pages",
      "/api/notebooks/recent-pages",
      "/api/notebooks/search?q=" + std::string("%E5%AF%BA"),  // 寺
      "/api/plan/items/" + X,
      "/api/plan/items?from=2025-03-01T00:00:00Z&to=2025-03-03T00:00:00Z&unscheduled=1",
      "/api/kanban/boards/" + KB,
      "/api/kanban/boards",
      "/api/kanban/search?q=" + std::string("%E6%8A%A4%E7%85%A7"),  // 护照
      "/api/profile",
      "/api/graph",
  };
  std::map<std::string, std::string> before;
  for (const auto& target : reads) {
    auto got = Do("GET", target);
    ASSERT_EQ(got.status, 200) << target << " " << got.body;
    // Kept as the raw text, so that key order and number format count in the comparison too.
    before[target] = got.body;
  }
  auto profile = kit::ParseJSON(before["/api/profile"]);
  ASSERT_TRUE(profile);
  EXPECT_EQ((*profile)["display_name"], "小林");
  EXPECT_EQ((*profile)["items"].size(), 1u);
  auto cards = kit::ParseJSON(before["/api/kanban/search?q=%E6%8A%A4%E7%85%A7"]);
  ASSERT_TRUE(cards);
  // Two cards were made, but only the one whose title holds the search words may be found.
  ASSERT_EQ(cards->size(), 1u) << cards->dump();
  EXPECT_EQ((*cards)[0]["kind"], "item");
  EXPECT_EQ((*cards)[0]["board_id"], KB);
  auto graph = kit::ParseJSON(before["/api/graph"]);
  ASSERT_TRUE(graph);
  // The plan item's reference to the first page is one edge and that page's three links are the
  // others. The page and the plan item point at each other, and this counts as two edges.
  EXPECT_EQ((*graph)["edges"].size(), 4u) << graph->dump();
  for (const auto& n : (*graph)["nodes"]) {
    EXPECT_EQ(n["stale"], false) << n.dump();
    if (n["kind"] == "archive_entry") {
      EXPECT_EQ(n["title"], "行程.md");
      EXPECT_EQ(n["sub"], "docs");
    }
  }

  // The server must have exited before the row is inserted by hand below, so that no other process
  // is using the database.
  Stop();
  // Between the starts: the schema and the seeds as the first start left
  // them, and a legacy row put in by hand.
  std::vector<std::string> schema;
  std::string profileCreated, followSeeds;
  // The subquery sorts the rows before they are joined, so that two reads of equal rows give the
  // same text. The creation time is included to reveal seeds that were deleted and inserted again.
  const char* kFollowSeeds = "SELECT group_concat(id || ' ' || handle || ' ' || created_at, ';') FROM "
                             "(SELECT * FROM discover_follows ORDER BY id)";
  {
    testing::fixtures::RawDB db(dir_ + "/data/app.db");
    // SQLite keeps no SQL text for the indexes it makes itself, and joining a NULL would turn the
    // whole line into NULL, hence the IFNULL.
    schema = db.Column("SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master ORDER BY name");
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM discover_follows"), 20);
    followSeeds = db.Text(kFollowSeeds);
    // WAL mode is stored in the database file, so this separate connection sees what the server
    // has set.
    EXPECT_EQ(db.Text("PRAGMA journal_mode"), "wal");
    profileCreated = db.Text("SELECT created_at FROM user_profiles WHERE id = 'default'");
    db.Exec("INSERT INTO lead_boards (id, title, viewport_x, viewport_y, viewport_zoom, created_at, updated_at) "
            "VALUES ('legacy', 'by hand', 0, 0, 1, '2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z')");
  }

  Start();
  for (const auto& target : reads) {
    auto got = Do("GET", target);
    ASSERT_EQ(got.status, 200) << target << " " << got.body;
    // Compares the new reply with the recorded one byte for byte, times included, so a start that
    // rewrote a row's time would fail here.
    EXPECT_EQ(got.body, before[target]) << target;
  }
  auto served = Do("GET", image.value("url", ""));
  EXPECT_EQ(served.body, kNotesPNG);
  Stop();
  testing::fixtures::RawDB db(dir_ + "/data/app.db");
  // The second start has neither added nor altered a table or an index.
  EXPECT_EQ(db.Column("SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(db.Text(kFollowSeeds), followSeeds);
  // The same creation time shows that the default profile row was kept and not made anew.
  EXPECT_EQ(db.Text("SELECT created_at FROM user_profiles WHERE id = 'default'"), profileCreated);
  EXPECT_EQ(db.Text("SELECT title FROM lead_boards WHERE id = 'legacy'"), "by hand");
}

}  // namespace
