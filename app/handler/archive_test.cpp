// The file library routes against the real server, a real library folder
// and real files: the workspace view, listings, searches, uploads, the
// trash, moves, colours, summaries, the file route and the live socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/handler/testutil_test.h"
#include "kit/path.h"
#include "testing/fixtures/folderswap.h"
#include "testing/httptest/websocket.h"

namespace app::handler {
namespace {

using testutil::Server;
namespace tu = testutil;

// Every test gets a fixture of its own and with it a new server and library folder, so nothing
// carries over between tests. A test first calls UseArchive to set the workspace, then Files to
// put content on disk and scan it, and then finds ids with Entry, because most routes take an id
// and not a path. Tests of an unset workspace skip UseArchive.
class ArchiveRoutes : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test uses an empty server
  // pointer.
  void SetUp() override {
    server_ = Server::Start();
    ASSERT_TRUE(server_);
  }
  // Only joins the path to the library folder; nothing is created or checked.
  std::string Lib(const std::string& rel) { return kit::JoinPath(server_->archive_dir(), rel); }
  // Writes files, then scans them into the library.
  void Files(std::initializer_list<std::pair<std::string, std::string>> files) {
    // The files go straight to disk, past the routes, so the library does not know them until the
    // scan below. An empty list therefore means just a scan.
    for (const auto& [rel, content] : files) tu::WriteFile(Lib(rel), content);
    auto [status, body] = server_->Call("POST", "/api/archives/scan");
    // A failed assertion leaves only this helper; the calling test goes on, and its later failures
    // may come from here.
    ASSERT_EQ(status, 200) << body.dump();
  }
  // The entry at a relative path.
  kit::JSON Entry(const std::string& rel) {
    // A search without filters returns every file at any depth but no folders, so files are found
    // in this first step.
    auto [status, list] = server_->Call("GET", "/api/archives/search");
    for (const auto& e : list) {
      if (e.value("rel_path", "") == rel) return e;
    }
    // Folders are looked up in the listing of their parent. For "f" the parent comes out as "."
    // and is turned into "", the top of the library; for "f/sub" it is "f".
    std::string dir = kit::DirName(rel) == "." ? "" : kit::DirName(rel);
    auto [st2, entries] = server_->Call("GET", "/api/archives/entries?dir=" + dir);
    for (const auto& e : entries) {
      if (e.value("rel_path", "") == rel) return e;
    }
    // Found in neither place, the entry is a null value.
    return kit::JSON();
  }
  // Goes away with the fixture, which ends the server after each test.
  std::unique_ptr<Server> server_;
};

TEST_F(ArchiveRoutes, WithoutAWorkspaceTheViewIsEmptyAndTheRecentListToo) {
  auto [status, body] = server_->Call("GET", "/api/archives/workspace");
  ASSERT_EQ(status, 200);
  // The whole object is compared, so a field added to or dropped from the view fails here as well
  // as a wrong value.
  EXPECT_EQ(body, kit::JSON({{"root_path", ""},
                             {"last_scanned_at", ""},
                             {"last_scan_error", ""},
                             {"entry_count", 0},
                             {"total_size", 0},
                             {"scanning", false},
                             {"updated_at", ""}}));
  // The recent list is empty without a workspace, while the folder listing at the end of this test
  // answers 404.
  std::tie(status, body) = server_->Call("GET", "/api/archives/recent");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, kit::JSON::array());
  // Just outside both ends of the allowed range, 1 to 100.
  struct Case {
    std::string query, error;
  } cases[] = {{"limit=0", "limit must be > 0"}, {"limit=101", "limit must be <= 100"}};
  for (const auto& c : cases) {
    std::tie(status, body) = server_->Call("GET", "/api/archives/recent?" + c.query);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body.value("error", ""), c.error);
  }
  std::tie(status, body) = server_->Call("GET", "/api/archives/entries");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body.value("error", ""), "archive workspace is not set");
}

TEST_F(ArchiveRoutes, ListsAndSearchesByNameScopeAndPattern) {
  tu::UseArchive(*server_);
  // Three entries at the top, b.txt, a.pdf and the folder docs, and four files in all. docs holds
  // a folder of its own, which has_dir_child must show.
  Files({{"b.txt", "beta"}, {"a.pdf", "%PDF-1.4"}, {"docs/report", "r"}, {"docs/sub/c.txt", "c"}});

  // The upper-case value checks that the switch ignores letter case.
  auto [status, body] = server_->Call("GET", "/api/archives/entries?dirs_only=TRUE");
  ASSERT_EQ(status, 200) << body.dump();
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["name"], "docs");
  EXPECT_EQ(body[0]["has_dir_child"], true);
  // %20 decodes to a space, and " 1" is not "1": the switch stays off and the files are listed
  // too.
  std::tie(status, body) = server_->Call("GET", "/api/archives/entries?dirs_only=%201");
  EXPECT_EQ(body.size(), 3u);  // folders first, then files
  EXPECT_EQ(body[0]["name"], "docs");
  EXPECT_EQ(body[1]["name"], "a.pdf");
  // Without tags the field is an empty array and not null, and a file not opened yet has an empty
  // access time.
  EXPECT_EQ(body[1]["tags"], kit::JSON::array());
  EXPECT_EQ(body[1]["accessed_at"], "");

  std::tie(status, body) = server_->Call("GET", "/api/archives/search");
  ASSERT_EQ(status, 200);
  // The folders docs and docs/sub are not among the hits.
  ASSERT_EQ(body.size(), 4u);  // every file, by name
  EXPECT_EQ(body[0]["name"], "a.pdf");
  EXPECT_EQ(body[0]["snippet"], "");
  // With no query there is nothing that could have matched, so the field is null.
  EXPECT_TRUE(body[0]["hit_fields"].is_null());

  // The name is a pattern that ignores letter case: *.PDF finds a.pdf, and a plain word finds the
  // file of that name. Between slashes it is a regular expression on the name, so /^c/ finds
  // docs/sub/c.txt, and one that does not compile gives 400. A blank content query finds nothing
  // without being an error, an unknown scope gives 400 and an unknown tag 404.
  struct Case {
    std::string query;
    int status;
    size_t hits;
  } cases[] = {
      {"name=*.PDF", 200, 1},       {"name=report", 200, 1},     {"name=REPORT", 200, 1},
      {"name=/^c/", 200, 1},        {"scope=CONTENT&q=%20", 200, 0}, {"scope=title", 400, 0},
      {"name=/[/", 400, 0},         {"tag_id=nope", 404, 0},
  };
  for (const auto& c : cases) {
    std::tie(status, body) = server_->Call("GET", "/api/archives/search?" + c.query);
    EXPECT_EQ(status, c.status) << c.query << " " << body.dump();
    // Error answers are objects, so their size says nothing about hits.
    if (status == 200) {
      EXPECT_EQ(body.size(), c.hits) << c.query;
    }
  }
  std::tie(status, body) = server_->Call("GET", "/api/archives/search?scope=title");
  EXPECT_EQ(body.value("error", ""), "search scope must be meta, content, or all");
}

TEST_F(ArchiveRoutes, UploadsNeverOverwriteAndRefuseHiddenNames) {
  tu::UseArchive(*server_);
  std::vector<std::string> names;
  // The backslashes of a Windows path, escaped as a quoted file name needs.
  for (const char* client : {"a.txt", "a.txt", "C:\\\\docs\\\\a.txt"}) {
    // The same name arrives three times. The third client name is a full Windows path, of which
    // only the last part, a.txt, is kept, so it collides with the first two.
    auto r = tu::PostForm(*server_, "/api/archives/entries/ingest", {{"files", client, "hello"}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = tu::Parse(r.body);
    ASSERT_EQ(body["entries"].size(), 1u);
    names.push_back(body["entries"][0]["name"]);
  }
  // The first keeps its name, the second gets a suffix before the extension, and from the third on
  // a number is added, starting at 2.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "a - 副本.txt", "a - 副本 (2).txt"}));
  EXPECT_EQ(tu::ReadFile(Lib("a - 副本 (2).txt")), "hello");

  // A name that starts with a dot is refused. The check with rfind at position 0 tests how the
  // message starts, as the rest depends on the path.
  auto r = tu::PostForm(*server_, "/api/archives/entries/ingest", {{"files", ".env", "K=V"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(tu::Parse(r.body).value("error", "").rfind("archive path is not allowed: ", 0), 0u) << r.body;
  // A proper form that has a field but no file.
  r = tu::PostForm(*server_, "/api/archives/entries/ingest", {}, {{"dest_dir", ""}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(tu::Parse(r.body).value("error", ""), "ingest files are required");
  // A JSON body instead of a form fails earlier, while it is parsed, and so gives a different
  // message.
  r = server_->Do("POST", "/api/archives/entries/ingest", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(tu::Parse(r.body).value("error", "").rfind("parse archive ingest form: ", 0), 0u) << r.body;

  // Into a folder, several at once, in order.
  auto [status, dir] = server_->Call("POST", "/api/archives/entries/mkdir", kit::JSON{{"name", "in"}});
  ASSERT_EQ(status, 200) << dir.dump();
  // Two parts with the same field name make one batch. The folder is a form field of its own,
  // relative to the library.
  r = tu::PostForm(*server_, "/api/archives/entries/ingest", {{"files", "x.md", "x"}, {"files", "y.md", "y"}},
                   {{"dest_dir", "in"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = tu::Parse(r.body);
  ASSERT_EQ(body["entries"].size(), 2u);
  EXPECT_EQ(body["entries"][0]["rel_path"], "in/x.md");
  EXPECT_EQ(body["entries"][1]["rel_path"], "in/y.md");
}

// A file larger than the server keeps in memory: its body goes to disk as it
// arrives, its part to a temporary file, and the stored file and the file
// route give back every byte.
TEST_F(ArchiveRoutes, LargeUploadRoundTripsByteForByte) {
  tu::UseArchive(*server_);
  // 70 MiB, above the 64 MiB an upload form keeps in memory, so part of the upload has to go
  // through a temporary file. A size below that limit would not test this path.
  std::string data(70u << 20, '\0');
  // A xorshift generator with a fixed start gives the same bytes on every run. The start must not
  // be zero, or every value would be zero. Varied bytes make a lost, repeated or swapped block
  // show up, which a constant fill would hide.
  uint32_t x = 2463534242u;
  for (auto& c : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  auto r = tu::PostForm(*server_, "/api/archives/entries/ingest", {{"files", "big.bin", data}});
  // Only the start of the body is printed if the upload fails.
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  auto body = tu::Parse(r.body);
  ASSERT_EQ(body["entries"].size(), 1u);
  EXPECT_EQ(body["entries"][0].value("size", 0), int64_t(data.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 70 MiB strings.
  EXPECT_TRUE(tu::ReadFile(Lib("big.bin")) == data);
  auto got = server_->Do("GET", "/api/archives/entries/" + body["entries"][0].value("id", "") + "/file");
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == data) << "got " << got.body.size() << " bytes";
}


TEST_F(ArchiveRoutes, TrashMoveRenameColourAndSummary) {
  tu::UseArchive(*server_);
  Files({{"f/one.txt", "1"}, {"f/sub/two.txt", "2"}, {"a.txt", "a"}});
  // The ids are taken once and used to the end of the test, through the rename, the move and the
  // restore: they must stay the same throughout.
  std::string folder = Entry("f").value("id", "");
  std::string file = Entry("a.txt").value("id", "");
  ASSERT_FALSE(folder.empty());
  ASSERT_FALSE(file.empty());

  // f/sub lies inside f, so the move would put the folder beneath itself.
  auto [status, body] = server_->Call("POST", "/api/archives/entries/" + folder + "/move", kit::JSON{{"dest_dir", "f/sub"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", ""), "cannot move archive entry into itself: f");
  // A move to the folder the file is already in succeeds and changes nothing; in particular the
  // file does not collide with itself and get a suffix.
  std::tie(status, body) = server_->Call("POST", "/api/archives/entries/" + file + "/move", kit::JSON{{"dest_dir", ""}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["rel_path"], "a.txt");
  // Only the letter case changes. Where a file system ignores case, the new name already seems to
  // exist, yet it is the same file.
  std::tie(status, body) = server_->Call("POST", "/api/archives/entries/" + file + "/rename", kit::JSON{{"name", "A.txt"}});
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["name"], "A.txt");

  // Spaces around the colour are dropped, but its letter case counts: "blue" is known and "Blue"
  // is not.
  std::tie(status, body) = server_->Call("PUT", "/api/archives/entries/" + file + "/color", kit::JSON{{"color", " blue "}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["color"], "blue");
  std::tie(status, body) = server_->Call("PUT", "/api/archives/entries/" + file + "/color", kit::JSON{{"color", "Blue"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", ""), "unknown archive color Blue");

  // The summary is trimmed, the repeated tag counts once and the blank one is dropped, which
  // leaves a single tag.
  std::tie(status, body) = server_->Call("PUT", "/api/archives/entries/" + file,
                                         kit::JSON{{"summary", " s "}, {"tag_names", {"x", "x", " "}}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["summary"], "s");
  ASSERT_EQ(body["tags"].size(), 1u);
  std::tie(status, body) = server_->Call("GET", "/api/archives/tags");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.size(), 1u);
  // Fields left out are cleared and not kept.
  std::tie(status, body) = server_->Call("PUT", "/api/archives/entries/" + file, kit::JSON::object());
  EXPECT_EQ(body["summary"], "");
  EXPECT_EQ(body["tags"], kit::JSON::array());

  std::tie(status, body) = server_->Call("DELETE", "/api/archives/entries/" + folder);
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["ok"], true);
  std::string trash = body.value("trash_id", "");
  ASSERT_FALSE(trash.empty());
  // The folder has left its place on disk, not just the listing.
  EXPECT_FALSE(std::filesystem::exists(Lib("f")));
  std::tie(status, body) = server_->Call("POST", "/api/archives/trash/" + trash + "/restore");
  EXPECT_EQ(status, 200) << body.dump();
  // Restoring gives back the same entry with its old id, and the file two levels down returns with
  // it.
  EXPECT_EQ(body["id"], folder);
  EXPECT_TRUE(std::filesystem::exists(Lib("f/sub/two.txt")));
  // A trash record can be used once; the second attempt finds nothing.
  std::tie(status, body) = server_->Call("POST", "/api/archives/trash/" + trash + "/restore");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body.value("error", ""), "archive trash not found");

  // A place taken again meanwhile is a conflict.
  std::tie(status, body) = server_->Call("DELETE", "/api/archives/entries/" + folder);
  // The second removal has a trash id of its own, since the first one is used up.
  trash = body.value("trash_id", "");
  // A new folder now stands at f, so the restore has to refuse rather than replace or merge it.
  std::tie(status, body) = server_->Call("POST", "/api/archives/entries/mkdir", kit::JSON{{"name", "f"}});
  ASSERT_EQ(status, 200);
  std::tie(status, body) = server_->Call("POST", "/api/archives/trash/" + trash + "/restore");
  EXPECT_EQ(status, 409) << body.dump();
}

TEST_F(ArchiveRoutes, MovesAndRestoresThroughAFolderSwappedForALinkAnswerAnErrorAndTouchNothingOutside) {
  // The moves race with the swapping, and one move may miss the critical moment, so many files are
  // tried.
  constexpr int kFiles = 200;
  const std::string outside = kit::JoinPath(server_->dir(), "outside");
  tu::WriteFile(kit::JoinPath(outside, "secret.txt"), "secret");
  // The folder outside must hold exactly its one file. This catches a file that landed there as
  // well as one that was taken away.
  auto expect_outside_untouched = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(outside)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
  };
  tu::UseArchive(*server_);
  // These are written without a scan; the Files call below scans them together with last.txt and
  // the empty folder dst.
  for (int i = 0; i < kFiles; ++i) tu::WriteFile(Lib("docs/f" + std::to_string(i) + ".txt"), "f");
  std::filesystem::create_directories(Lib("dst"));
  Files({{"last.txt", "l"}});
  auto [status, body] = server_->Call("GET", "/api/archives/entries?dir=docs");
  ASSERT_EQ(status, 200);
  std::vector<std::string> ids;
  for (const auto& e : body) ids.push_back(e.value("id", ""));
  // Fails early if the listing is short, since the loop below would then make fewer attempts than
  // intended.
  ASSERT_EQ(ids.size(), size_t(kFiles));

  // Every answer is a success or an error with its text; none moves a
  // file outside.
  auto expect_answer = [](int status, const kit::JSON& body) {
    if (status == 200) return;
    EXPECT_GE(status, 400) << body.dump();
    EXPECT_NE(body.value("error", ""), "") << body.dump();
  };
  {
    // Swaps dst while the moves run. It is stopped before the folder outside is examined, so that
    // check does not race with it.
    testing::fixtures::FolderSwapper swapper(Lib("dst"), outside);
    for (const std::string& id : ids) {
      std::tie(status, body) = server_->Call("POST", "/api/archives/entries/" + id + "/move", kit::JSON{{"dest_dir", "dst"}});
      expect_answer(status, body);
    }
    swapper.Stop();
  }
  expect_outside_untouched();

  // Back out of the trash into a folder swapped the same way.
  std::vector<std::string> trash;
  // A new folder is used because the files of docs may by now be in dst, depending on how the race
  // went.
  for (int i = 0; i < kFiles / 2; ++i) tu::WriteFile(Lib("again/g" + std::to_string(i) + ".txt"), "g");
  Files({});
  std::tie(status, body) = server_->Call("GET", "/api/archives/entries?dir=again");
  ASSERT_EQ(status, 200);
  for (const auto& e : body) {
    auto [st, del] = server_->Call("DELETE", "/api/archives/entries/" + e.value("id", ""));
    // Nothing is swapped during the removals, so each of them must succeed and give a trash id.
    ASSERT_EQ(st, 200) << del.dump();
    trash.push_back(del.value("trash_id", ""));
  }
  {
    // A restore puts a file back where it came from, so this time the original folder is the one
    // being swapped.
    testing::fixtures::FolderSwapper swapper(Lib("again"), outside);
    for (const std::string& id : trash) {
      std::tie(status, body) = server_->Call("POST", "/api/archives/trash/" + id + "/restore");
      expect_answer(status, body);
    }
    swapper.Stop();
  }
  expect_outside_untouched();

  // A destination that stays a link is refused with its reason, and the
  // server goes on answering.
  std::filesystem::remove_all(Lib("dst"));
  // The old dst is removed first, as a link cannot be made where something already stands. With
  // the link in place for good there is no race, and the exact status and text can be checked.
  std::filesystem::create_directory_symlink(outside, Lib("dst"));
  std::tie(status, body) =
      server_->Call("POST", "/api/archives/entries/" + Entry("last.txt").value("id", "") + "/move", kit::JSON{{"dest_dir", "dst"}});
  EXPECT_EQ(status, 400) << body.dump();
  EXPECT_EQ(body.value("error", ""), "archive path escapes workspace: dst");
  expect_outside_untouched();
  std::tie(status, body) = server_->Call("GET", "/api/archives/workspace");
  EXPECT_EQ(status, 200);
}

TEST_F(ArchiveRoutes, TheFileRouteServesRangesTypesAndNoFolders) {
  tu::UseArchive(*server_);
  Files({{"x.PDF", "%PDF-1.4 body"}, {"plain", "0123456789"}, {"page.html", "<script>1</script>"}, {"d/e.txt", "e"}});
  // Looks the id up on each call, so a test can name files by path; extra request headers are
  // passed on.
  auto get = [&](const std::string& rel, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return server_->Do("GET", "/api/archives/entries/" + Entry(rel).value("id", "") + "/file", "", std::move(headers));
  };
  // A folder has an entry and an id like a file, but no bytes to serve.
  auto r = get("d");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(tu::Parse(r.body).value("error", ""), "cannot preview a directory");

  // The upper-case extension still gives the PDF type. Without a Content-Disposition header the
  // browser may show the file in place instead of saving it.
  r = get("x.PDF");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/pdf");
  EXPECT_EQ(r.Header("X-Content-Type-Options").value_or(""), "nosniff");
  EXPECT_TRUE(r.Header("Last-Modified").has_value());
  EXPECT_FALSE(r.Header("Content-Disposition").has_value());

  // Both ends of a byte range are included: 2-4 of "0123456789" is "234", three bytes. The file
  // has no extension, hence the general binary type.
  r = get("plain", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "234");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/octet-stream");

  // The bare sandbox policy makes a browser show the page without running its scripts, so a stored
  // page cannot act as part of the application.
  r = get("page.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Security-Policy").value_or(""), "sandbox");

  // A link inside the library that leads out of it is refused.
  tu::WriteFile(kit::JoinPath(server_->dir(), "outside.txt"), "secret");
  ASSERT_EQ(::symlink(kit::JoinPath(server_->dir(), "outside.txt").c_str(), Lib("link.txt").c_str()), 0);
  // The scan gives the link an entry, so the refusal must come when the bytes are asked for.
  Files({});
  std::string id = Entry("link.txt").value("id", "");
  ASSERT_FALSE(id.empty());
  r = server_->Do("GET", "/api/archives/entries/" + id + "/file");
  // The exact status is left open; what counts is that the request fails and the content does not
  // appear in the answer.
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

TEST_F(ArchiveRoutes, TheLiveSocketSendsTrashMovesAndScans) {
  tu::UseArchive(*server_);
  // Scanned before the socket opens, so that the first message the client reads is the one for the
  // removal.
  Files({{"gone.txt", "x"}});
  std::string id = Entry("gone.txt").value("id", "");
  testing::httptest::WebSocketClient ws(server_->port(), "/api/archives/live",
                                        {{"Authorization", "Bearer " + testutil::kToken}});
  ASSERT_TRUE(ws.ok()) << ws.handshake().status << " " << ws.handshake().body;
  // Text from the client must neither close the socket nor bring a reply, as the next message read
  // is the removal.
  EXPECT_TRUE(ws.SendText("ignored"));
  auto [status, body] = server_->Call("DELETE", "/api/archives/entries/" + id);
  ASSERT_EQ(status, 200);
  // The message is compared as text, so the order of its keys counts too. A move to the trash is
  // sent as "deleted" with the entry id.
  EXPECT_EQ(ws.ReadText(tu::kWait).value_or(""), "{\"type\":\"deleted\",\"entry_id\":\"" + id + "\"}");
  std::tie(status, body) = server_->Call("POST", "/api/archives/scan");
  // A scan concerns no single entry, so the id is empty.
  EXPECT_EQ(ws.ReadText(tu::kWait).value_or(""), "{\"type\":\"updated\",\"entry_id\":\"\"}");
  ws.Close();

  // Without the token the upgrade never happens; a foreign origin neither.
  testing::httptest::WebSocketClient anon(server_->port(), "/api/archives/live");
  EXPECT_FALSE(anon.ok());
  EXPECT_EQ(anon.handshake().status, 401);
  // This client sends a valid token, so the 403 is due to its origin alone; the one before it
  // lacks the token and gets 401.
  testing::httptest::WebSocketClient foreign(
      server_->port(), "/api/archives/live",
      {{"Authorization", "Bearer " + testutil::kToken}, {"Origin", "http://evil.example"}});
  EXPECT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.handshake().status, 403);
}

}  // namespace
}  // namespace app::handler
