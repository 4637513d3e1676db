// The knowledge base routes against the real server: lists and counts,
// uploads with the type check, the take-over from the file library, the
// file route and the trash.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/handler/testutil_test.h"
#include "kit/path.h"

namespace app::handler {
namespace {

using testutil::Server;
namespace tu = testutil;

// Starts a server of its own for each test, so the first test can expect an empty base and the
// others can count on the names they store being free.
class KnowledgeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server::Start();
    ASSERT_TRUE(server_);
  }
  // Collects names in list order, which the take-over test depends on. An item without a name adds
  // an empty string, so it shows up as a mismatch instead of being dropped.
  std::vector<std::string> Names(const kit::JSON& items) {
    std::vector<std::string> out;
    for (const auto& n : items) out.push_back(n.value("name", ""));
    return out;
  }
  std::unique_ptr<Server> server_;
};

TEST_F(KnowledgeRoutes, AnEmptyBaseAndTheFixedReplies) {
  // Whole bodies are compared here, so an extra field would fail the test as well as a wrong one.
  EXPECT_EQ(server_->Call("GET", "/api/project/tree").second, kit::JSON({{"items", kit::JSON::array()}}));
  EXPECT_EQ(server_->Call("GET", "/api/project/nodes").second, kit::JSON({{"items", kit::JSON::array()}}));
  EXPECT_EQ(server_->Call("GET", "/api/project/count").second, kit::JSON({{"count", 0}}));
  EXPECT_EQ(server_->Call("GET", "/api/project/tags").second, kit::JSON::array());
  auto [status, body] = server_->Call("GET", "/api/project/accept");
  ASSERT_EQ(status, 200);
  // The count and the two positions pin both the size and the order of the accepted types; a
  // change to that list has to be repeated here.
  ASSERT_EQ(body["extensions"].size(), 39u);
  EXPECT_EQ(body["extensions"][0], ".pdf");
  EXPECT_EQ(body["extensions"][15], ".jpg");
  std::tie(status, body) = server_->Call("GET", "/api/project/workspace");
  EXPECT_EQ(body, kit::JSON({{"root_path", kit::JoinPath(server_->data_dir(), "knowledge")}}));
}

TEST_F(KnowledgeRoutes, UploadsCheckTypesAndKeepWhatWasStored) {
  // After C++ escaping the first name still holds a Windows-style path with doubled backslashes.
  // Only its last part, a.txt, may be kept as the node name.
  auto r = tu::PostForm(*server_, "/api/project/files",
                        {{"files", "C:\\\\docs\\\\a.txt", "alpha"}, {"files", "b.zip", "PK\x03\x04"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(tu::Parse(r.body).value("error", ""), "unsupported knowledge file type b.zip");
  auto [status, body] = server_->Call("GET", "/api/project/nodes");
  // The refusal of b.zip does not undo the file stored before it. The rest of the test works on
  // that a.txt.
  EXPECT_EQ(Names(body["items"]), (std::vector<std::string>{"a.txt"}));

  r = tu::PostForm(*server_, "/api/project/files", {});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(tu::Parse(r.body).value("error", ""), "knowledge files are required");

  std::string file_id = body["items"][0].value("id", "");
  // A parent that exists but is a file gives 400, while an unknown parent gives 404.
  std::tie(status, body) = server_->Call("GET", "/api/project/nodes?parentId=" + file_id);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", ""), "knowledge parent " + file_id + " is not a folder");
  std::tie(status, body) = server_->Call("GET", "/api/project/nodes?parentId=nope");
  EXPECT_EQ(status, 404);
  // A name between slashes is read as a pattern, and the unclosed bracket makes this one invalid.
  // The check with rfind at position 0 compares only the start of the message, leaving the pattern
  // library's own wording open.
  std::tie(status, body) = server_->Call("GET", "/api/project/nodes?name=/[/");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", "").rfind("name pattern: ", 0), 0u);

  // Colour names are case-sensitive, but spaces around them are trimmed.
  std::tie(status, body) = server_->Call("PUT", "/api/project/nodes/" + file_id + "/color", kit::JSON{{"color", "Blue"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", ""), "unknown knowledge color Blue");
  std::tie(status, body) = server_->Call("PUT", "/api/project/nodes/" + file_id + "/color", kit::JSON{{"color", " blue "}});
  EXPECT_EQ(body.value("color", ""), "blue");

  std::tie(status, body) = server_->Call("DELETE", "/api/project/nodes/" + file_id);
  ASSERT_EQ(status, 200);
  std::string trash = body.value("trash_id", "");
  std::tie(status, body) = server_->Call("POST", "/api/project/trash/" + trash + "/restore");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.value("id", ""), file_id);
  // The first restore used up the trash entry, so the same id is now unknown.
  std::tie(status, body) = server_->Call("POST", "/api/project/trash/" + trash + "/restore");
  EXPECT_EQ(status, 404);
}

TEST_F(KnowledgeRoutes, ARenameThroughAStoredFolderSwappedForALinkIsRefusedAndTouchesNothingOutside) {
  const std::string outside = kit::JoinPath(server_->dir(), "outside");
  // The outside folder holds a file with the same name as the stored one. A rename that followed
  // the link would thus find something to rename and succeed, and the checks below would notice.
  tu::WriteFile(kit::JoinPath(outside, "a.txt"), "outside");
  auto r = tu::PostForm(*server_, "/api/project/files", {{"files", "a.txt", "alpha"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = tu::Parse(r.body)["items"][0].value("id", "");
  const std::string stored = kit::JoinPath(server_->data_dir(), "knowledge/" + id);
  // A node's file is kept in a folder named after its id; that folder is replaced by a link of the
  // same name.
  std::filesystem::remove_all(stored);
  std::filesystem::create_directory_symlink(outside, stored);

  auto [status, body] = server_->Call("PUT", "/api/project/nodes/" + id, kit::JSON{{"name", "b.txt"}});
  EXPECT_EQ(status, 400) << body.dump();
  EXPECT_EQ(body.value("error", ""), "knowledge path escapes root");
  EXPECT_EQ(tu::ReadFile(kit::JoinPath(outside, "a.txt")), "outside");
  EXPECT_FALSE(std::filesystem::exists(kit::JoinPath(outside, "b.txt")));
  // The record must keep the old name too, or the base would list a name that was never given on
  // disk.
  std::tie(status, body) = server_->Call("GET", "/api/project/nodes/" + id);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body.value("name", ""), "a.txt");
}

TEST_F(KnowledgeRoutes, LargeUploadRoundTripsByteForByte) {
  // 20 << 20 is 20,971,520 bytes, less than the 64 MiB passed to the form reader.
  std::string data(20u << 20, '\0');
  // 7919 % 26 is 15, so each letter lies 15 places after the one before, wrapping round: a, p, e,
  // t. The pattern repeats only every 26 bytes, so a lost or shifted piece shows up unless its
  // length is a multiple of 26.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
  auto r = tu::PostForm(*server_, "/api/project/files", {{"files", "big.txt", data}});
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  std::string id = tu::Parse(r.body)["items"][0].value("id", "");
  auto file = server_->Do("GET", "/api/project/nodes/" + id + "/file");
  EXPECT_EQ(file.status, 200);
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both 20 MiB strings on a
  // failure.
  EXPECT_TRUE(file.body == data) << "got " << file.body.size() << " bytes";
}


TEST_F(KnowledgeRoutes, TheFileRouteNamesTheFileWithoutQuotes) {
  auto r = tu::PostForm(*server_, "/api/project/files", {{"files", "say \"hi\".txt", "hello"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = tu::Parse(r.body)["items"][0].value("id", "");
  auto file = server_->Do("GET", "/api/project/nodes/" + id + "/file");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello");
  EXPECT_EQ(file.Header("Content-Disposition").value_or(""), "inline; filename=\"say hi.txt\"");
  EXPECT_EQ(file.Header("X-Content-Type-Options").value_or(""), "nosniff");

  // Sent without a parent_id. A folder has no bytes to serve, so its file route answers 400.
  auto [status, folder] = server_->Call("POST", "/api/project/folders", kit::JSON{{"name", "F"}});
  ASSERT_EQ(status, 200);
  auto got = server_->Do("GET", "/api/project/nodes/" + folder.value("id", "") + "/file");
  EXPECT_EQ(got.status, 400);
}

// A page under any name is either not taken in, or served so that it runs
// nothing on the app's origin: never sniffed, and sandboxed when its type
// is one a browser runs script in.
TEST_F(KnowledgeRoutes, ActiveFilesRunNothingOnTheAppsOrigin) {
  const std::string page = "<!doctype html><script>fetch('/api/models')</script>";
  for (const std::string name : {"page.html", "draw.svg", "page.xhtml", "notes.txt", "notes.md"}) {
    auto r = tu::PostForm(*server_, "/api/project/files", {{"files", name, page}});
    // Refusing the type is one of the two accepted outcomes, so there is nothing more to check for
    // that name.
    if (r.status == 400) continue;
    ASSERT_EQ(r.status, 200) << name << " " << r.body;
    std::string id = tu::Parse(r.body)["items"][0].value("id", "");
    auto file = server_->Do("GET", "/api/project/nodes/" + id + "/file");
    ASSERT_EQ(file.status, 200) << name;
    EXPECT_EQ(file.Header("X-Content-Type-Options").value_or(""), "nosniff") << name;
    std::string type = file.Header("Content-Type").value_or("");
    // Looking for "xml" covers image/svg+xml and application/xhtml+xml, and "html" covers
    // text/html. Plain text types match neither and need only the nosniff header.
    bool runs = type.find("html") != std::string::npos || type.find("xml") != std::string::npos;
    if (runs) EXPECT_EQ(file.Header("Content-Security-Policy").value_or(""), "sandbox") << name << " " << type;
  }
}

TEST_F(KnowledgeRoutes, TakesOverLibraryFilesAndFoldersDepthFirst) {
  tu::UseArchive(*server_);
  for (const char* rel : {"pack/z.txt", "pack/b/inner.zip", "pack/a/deep/x.md", "pack/a/y.md", "one.zip"}) {
    tu::WriteFile(kit::JoinPath(server_->archive_dir(), rel), "data");
  }
  // The files are written straight to disk, so the scan has to run before they can be looked up as
  // entries.
  ASSERT_EQ(server_->Call("POST", "/api/archives/scan").first, 200);
  // Finds an entry id by its exact relative path, first in the search results and then in the
  // entries list. It returns an empty string if neither has it, which is why folder ids are
  // asserted to be non-empty before use.
  auto id_of = [&](const std::string& rel) {
    auto [st, hits] = server_->Call("GET", "/api/archives/search");
    for (const auto& e : hits) if (e.value("rel_path", "") == rel) return e.value("id", "");
    auto [st2, list] = server_->Call("GET", "/api/archives/entries");
    for (const auto& e : list) if (e.value("rel_path", "") == rel) return e.value("id", "");
    return std::string();
  };

  // On its own a zip file is refused by type, whereas inner.zip inside the pack folder is taken
  // below.
  auto [status, body] = server_->Call("POST", "/api/project/from-archive", kit::JSON{{"entry_id", id_of("one.zip")}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", ""), "unsupported knowledge file type one.zip");
  std::tie(status, body) = server_->Call("POST", "/api/project/from-archive", kit::JSON::object());
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.value("error", ""), "archive entry id is required");
  std::tie(status, body) = server_->Call("POST", "/api/project/from-archive", kit::JSON{{"entry_id", "nope"}});
  EXPECT_EQ(status, 404);

  std::string pack = id_of("pack");
  ASSERT_FALSE(pack.empty());
  std::tie(status, body) = server_->Call("POST", "/api/project/from-archive", kit::JSON{{"entry_id", pack}});
  ASSERT_EQ(status, 200) << body.dump();
  // Each folder is followed by its sub-folders and then its own files. So pack gives a, with deep
  // and x.md before y.md, then b with inner.zip, and z.txt comes last although it was written
  // first.
  EXPECT_EQ(Names(body["items"]),
            (std::vector<std::string>{"pack", "a", "deep", "x.md", "y.md", "b", "inner.zip", "z.txt"}));
  // Taking the same folder over again into the same place collides by name; it is neither merged
  // nor renamed.
  std::tie(status, body) = server_->Call("POST", "/api/project/from-archive", kit::JSON{{"entry_id", pack}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body.value("error", ""), "knowledge name already exists");

  // A folder of which one entry cannot be taken (a named pipe): the
  // take-over fails whole, leaving nothing of the folder listed.
  for (const char* rel : {"half/a.md", "half/sub/z.md"}) {
    tu::WriteFile(kit::JoinPath(server_->archive_dir(), rel), "data");
  }
  // The pipe is named m.md so that it comes after sub, z.md and a.md in the take-over order. The
  // failure is thus met late, when there is already something to undo.
  const std::string pipe = kit::JoinPath(server_->archive_dir(), "half/m.md");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(server_->Call("POST", "/api/archives/scan").first, 200);
  std::string half = id_of("half");
  ASSERT_FALSE(half.empty());
  std::tie(status, body) = server_->Call("POST", "/api/project/from-archive", kit::JSON{{"entry_id", half}});
  // Only failure as such is required; which status is sent is left open.
  EXPECT_NE(status, 200) << body.dump();
  auto [lst, top] = server_->Call("GET", "/api/project/nodes");
  ASSERT_EQ(lst, 200) << top.dump();
  EXPECT_EQ(Names(top["items"]), (std::vector<std::string>{"pack"}));
  // The pipe gives way to a regular file of the same name, and the entry id found earlier is used
  // again without another scan. Success here also shows that the failed attempt left no name
  // behind that would cause a 409.
  std::filesystem::remove(pipe);
  tu::WriteFile(pipe, "data");
  std::tie(status, body) = server_->Call("POST", "/api/project/from-archive", kit::JSON{{"entry_id", half}});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(Names(body["items"]), (std::vector<std::string>{"half", "sub", "z.md", "a.md", "m.md"}));
}

}  // namespace
}  // namespace app::handler
