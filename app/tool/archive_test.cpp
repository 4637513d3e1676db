/*
 * Exercises the library tools by name with raw JSON arguments, the way a model calls them, on top
 * of the real archive::Tools service and a temporary folder. The fixture registers all the tools
 * over one service, and most tests then call UseLibrary to give it a folder; those that skip it
 * check what works without one. Answers are compared either as parsed fields or as whole texts,
 * the latter also fixing key order. Failures are compared with the full message, or just its
 * beginning where the tail is left open.
 */
#include "app/tool/archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tool/testutil_test.h"

namespace app::tool {
namespace {

class ArchiveToolsTest : public tooltest::WorkspaceToolTest {
 protected:
  // The base must be set up first, because the service is built from its archives_. SearchContent
  // goes in as a builtin and the rest as app tools of their group, matching what the header says
  // of them.
  void SetUp() override {
    WorkspaceToolTest::SetUp();
    std::shared_ptr<port::Archive> api = std::make_shared<archive::Tools>(archives_);
    AddApp(ArchiveTools(api), kArchiveGroup);
    AddBuiltin(NewSearchContent(api));
  }

  // The ids of the entries of an items answer, by rel_path.
  static std::vector<std::string> Paths(const kit::JSON& answer) {
    std::vector<std::string> out;
    // Keeps the order of the answer, so the comparisons in the tests also fix how entries are
    // sorted.
    for (const auto& e : answer["items"]) out.push_back(e["rel_path"].get<std::string>());
    return out;
  }
};

TEST_F(ArchiveToolsTest, WithoutALibraryFolderScanAnswersTheEmptyViewAndTheOthersFail) {
  // UseLibrary is deliberately not called in this test. Empty input and "{}" are both tried and
  // are both accepted as no arguments.
  kit::JSON ws = Ok("ScanArchive", "");
  EXPECT_EQ(OkText("ScanArchive", "{}"),
            R"({"root_path":"","last_scanned_at":"","last_scan_error":"","entry_count":0,"total_size":0,)"
            R"("scanning":false,"updated_at":""})");
  EXPECT_EQ(ws["root_path"], "");
  // Each tool gets just enough arguments to pass its own checks, so the failure seen is the
  // service's. CreateArchiveEntry without a path, for instance, would stop at "path is required".
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
           {"ListArchive", "{}"},
           {"SearchArchive", "{}"},
           {"SearchArchiveContent", R"({"q":"x"})"},
           {"SearchContent", R"({"q":"x"})"},
           {"CreateArchiveEntry", R"({"path":"a.md"})"},
           {"UpdateArchiveEntry", R"({"path":"a.md"})"},
       }) {
    EXPECT_EQ(Err(tool, args), Failure(tool, "archive workspace is not set"));
  }
  // The tags need no folder.
  EXPECT_EQ(OkText("ListArchiveTags", ""), R"({"items":[]})");
}

TEST_F(ArchiveToolsTest, CreateWritesTheFileWithItsParentsAndTagsAndAnswersTheEntryView) {
  UseLibrary();
  kit::JSON e = Ok("CreateArchiveEntry",
                   R"({"path":"notes/2025/周报.md","content":"<h2>hi</h2>","summary":"  weekly  ","tag_names":["work","work"," "]})");
  EXPECT_EQ(e["rel_path"], "notes/2025/周报.md");
  EXPECT_EQ(e["parent_path"], "notes/2025");
  EXPECT_EQ(e["summary"], "weekly");
  // Three names were sent, "work" twice and one blank; the duplicate is merged and the blank
  // dropped, which leaves one tag.
  ASSERT_EQ(e["tags"].size(), 1u);
  EXPECT_EQ(e["tags"][0]["name"], "work");
  // Read from disk, not through a tool, to show that the content arrives byte for byte, with its
  // angle brackets unescaped.
  EXPECT_EQ(tmp_.Read("lib/notes/2025/周报.md"), "<h2>hi</h2>");
  // Keys in the order of the entry view.
  std::string text = OkText("SearchArchive", R"({"path":"notes/2025/周报.md"})");
  std::vector<std::string> keys = {"\"id\"",      "\"rel_path\"",      "\"parent_path\"", "\"name\"",
                                   "\"is_dir\"",  "\"size\"",          "\"mod_time\"",    "\"summary\"",
                                   "\"has_dir_child\"", "\"tags\"",    "\"color\"",       "\"accessed_at\"",
                                   "\"created_at\"", "\"updated_at\""};
  size_t at = 0;
  // Each search starts where the previous key was found, so a key that exists but comes too early
  // is missed and fails the test. The quotes are part of each pattern, which keeps a key from
  // matching inside a longer word.
  for (const std::string& k : keys) {
    size_t p = text.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " in " << text;
    at = p;
  }
  // The parent folders are recorded too.
  kit::JSON notes = Ok("ListArchive", R"({"path":"notes"})");
  // Only the direct child is listed: the file two levels down does not appear.
  EXPECT_EQ(Paths(notes), std::vector<std::string>{"notes/2025"});
  EXPECT_EQ(notes["path"], "notes");

  EXPECT_EQ(Err("CreateArchiveEntry", R"({"path":"notes/2025/周报.md"})"),
            Failure("CreateArchiveEntry", "archive entry already exists: notes/2025/周报.md"));
  EXPECT_EQ(Err("CreateArchiveEntry", R"({"path":"  "})"), Failure("CreateArchiveEntry", "path is required"));
  // Argument keys match whatever their case, so "PATH" reaches the path field and the number 3
  // fails to decode as a string. Were the key ignored, the message would be "path is required"
  // instead. rfind with position 0 is a test for the prefix.
  EXPECT_EQ(Err("CreateArchiveEntry", "{\"PATH\": 3}").rfind("tool CreateArchiveEntry execute: decode tool args: ", 0),
            0u);
}

TEST_F(ArchiveToolsTest, SearchArchivePicksOneMode) {
  UseLibrary();
  WriteFile("docs/a.md", "a");
  WriteFile("docs/b.jpg", "b");
  WriteFile("top.txt", "t");
  // The three files were written straight to disk, so the scan is what makes them known to the
  // library.
  Scan();
  kit::JSON a = Ok("SearchArchive", R"({"path":"docs/a.md"})");
  std::string id = a["items"][0]["id"];
  // Gives docs/a.md a summary and a tag, which the q and tag_name cases below depend on.
  ASSERT_TRUE(
      Ok("UpdateArchiveEntry", R"({"id":")" + id + R"(","summary":"contract draft","tag_names":["Legal"]})").is_object());

  struct Case {
    std::string args;
    std::string mode;
    std::vector<std::string> paths;
  };
  // The pairs of arguments test precedence: id beats q, and q beats dir. The padded "ID" shows
  // that keys ignore case and ids are trimmed. The last case finds docs/a.md by its tag "Legal",
  // since neither its name nor "contract draft" contains "legal"; so q looks at tags too, without
  // regard to case.
  std::vector<Case> cases = {
      {"", "list", {"docs", "top.txt"}},
      {R"({"dirs_only":true})", "list", {"docs"}},
      {R"({"dir":"docs"})", "list", {"docs/a.md", "docs/b.jpg"}},
      {R"({"id":")" + id + R"(","q":"top"})", "get", {"docs/a.md"}},
      {R"({"ID":"  )" + id + R"(  "})", "get", {"docs/a.md"}},
      {R"({"q":"CONTRACT","dir":"nowhere"})", "search", {"docs/a.md"}},
      {R"({"name":"*.JPG"})", "search", {"docs/b.jpg"}},
      {R"({"name":"/^t/"})", "search", {"top.txt"}},
      {R"({"tag_name":"Legal"})", "search", {"docs/a.md"}},
      {R"({"q":"legal"})", "search", {"docs/a.md"}},
  };
  for (const Case& c : cases) {
    kit::JSON r = Ok("SearchArchive", c.args);
    EXPECT_EQ(r["mode"], c.mode) << c.args;
    EXPECT_EQ(Paths(r), c.paths) << c.args;
  }
  // An unknown tag is a failure, not an empty result.
  EXPECT_EQ(Err("SearchArchive", R"({"tag_name":"nope"})"), Failure("SearchArchive", "archive tag not found"));
  EXPECT_EQ(Err("SearchArchive", R"({"id":"missing"})"), Failure("SearchArchive", "archive entry not found"));
  // "/(/" is a pattern with an unclosed group. Only the start of the message is fixed, leaving the
  // detail about the pattern free.
  EXPECT_EQ(Err("SearchArchive", R"({"name":"/(/"})").rfind("tool SearchArchive execute: name pattern: ", 0), 0u);
}

TEST_F(ArchiveToolsTest, ListArchiveReadsOnlyWhatTheLibraryHolds) {
  UseLibrary();
  // No scan follows, so the file exists on disk but not in the library, which is the difference
  // this test is about.
  WriteFile("later/x.md", "x");
  EXPECT_EQ(Err("ListArchive", R"({"path":"later"})"), Failure("ListArchive", "archive entry not found"));
  // The list mode of SearchArchive reads the disk first.
  EXPECT_EQ(OkText("SearchArchive", R"({"dir":""})").find("\"later\"") != std::string::npos, true);
  kit::JSON listed = Ok("SearchArchive", R"({"dir":"later"})");
  EXPECT_EQ(Paths(listed), std::vector<std::string>{"later/x.md"});
  // The listing above has recorded the file by now, so this failure is about it being a file and
  // no longer about it being unknown.
  EXPECT_EQ(Err("ListArchive", R"({"path":"later/x.md"})"),
            Failure("ListArchive", "archive path is not a directory: later/x.md"));
  // The folder holds one file and no subfolder, so dirs_only leaves an empty list, which is still
  // a success.
  EXPECT_EQ(OkText("ListArchive", R"({"path":"later","dirs_only":true})"), R"({"items":[],"path":"later"})");
}

TEST_F(ArchiveToolsTest, UpdateChangesOnlyTheNamedFields) {
  UseLibrary();
  kit::JSON e = Ok("CreateArchiveEntry", R"({"path":"a.md","summary":"s1","tag_names":["t1","t2"]})");
  std::string id = e["id"];
  struct Case {
    std::string args;
    std::string summary;
    std::vector<std::string> tags;
  };
  // The cases share one entry and run in order, each starting from what the last one left. The two
  // nulls change nothing, "" clears the summary but keeps t1 and t2, the fourth replaces both
  // fields, [] clears the tags, and the last sends no field and so keeps "s2" and no tags.
  std::vector<Case> cases = {
      {R"({"path":"a.md","summary":null})", "s1", {"t1", "t2"}},
      {R"({"path":"a.md","tag_names":null})", "s1", {"t1", "t2"}},
      {R"({"id":")" + id + R"(","summary":""})", "", {"t1", "t2"}},
      {R"({"path":"a.md","summary":"s2","tag_names":["t3"]})", "s2", {"t3"}},
      {R"({"path":"a.md","tag_names":[]})", "s2", {}},
      {R"({"path":"a.md"})", "s2", {}},
  };
  for (const Case& c : cases) {
    kit::JSON r = Ok("UpdateArchiveEntry", c.args);
    EXPECT_EQ(r["summary"], c.summary) << c.args;
    std::vector<std::string> tags;
    for (const auto& t : r["tags"]) tags.push_back(t["name"]);
    EXPECT_EQ(tags, c.tags) << c.args;
  }
  // A single blank counts as no id, so neither argument names an entry.
  EXPECT_EQ(Err("UpdateArchiveEntry", R"({"id":" ","path":""})"),
            Failure("UpdateArchiveEntry", "id or path is required"));
  EXPECT_EQ(Err("UpdateArchiveEntry", R"({"path":"missing.md"})"),
            Failure("UpdateArchiveEntry", "archive entry not found"));
}

TEST_F(ArchiveToolsTest, DeleteRefusesAFolderWithEntriesAndTrashesTheRest) {
  UseLibrary();
  // Creating the file also records its parent "dir", which gives the folder and its one entry for
  // the refusal below.
  ASSERT_TRUE(Ok("CreateArchiveEntry", R"({"path":"dir/one.md","content":"1"})").is_object());
  EXPECT_EQ(Err("DeleteArchiveEntry", R"({"path":"dir"})"),
            Failure("DeleteArchiveEntry", "cannot delete directory dir: it still has 1 entries"));
  // The id has to be read now, since the entry cannot be looked up after the deletion.
  kit::JSON file = Ok("SearchArchive", R"({"path":"dir/one.md"})")["items"][0];
  // The path is sent with blanks around it and the answer shows it without them, because the
  // rel_path is taken from the entry found.
  std::string deleted = OkText("DeleteArchiveEntry", R"({"path":" dir/one.md "})");
  EXPECT_EQ(deleted, R"({"id":")" + file["id"].get<std::string>() + R"(","ok":true,"rel_path":"dir/one.md"})");
  EXPECT_FALSE(FileExists("dir/one.md"));
  // The same call that was refused above now succeeds, as the folder has no entries left.
  EXPECT_TRUE(Ok("DeleteArchiveEntry", R"({"path":"dir"})")["ok"]);
  EXPECT_EQ(Err("DeleteArchiveEntry", "{}"), Failure("DeleteArchiveEntry", "id or path is required"));
}

TEST_F(ArchiveToolsTest, TagToolsKeepNamesExactAndIdsAsSent) {
  kit::JSON tag = Ok("CreateArchiveTag", R"({"name":"  Work "})");
  EXPECT_EQ(tag["name"], "Work");
  std::string id = tag["id"];
  EXPECT_EQ(Err("CreateArchiveTag", R"({"name":"Work"})"), Failure("CreateArchiveTag", "archive tag \"Work\" already exists"));
  // Differs from "Work" only in case and is accepted as a separate tag.
  EXPECT_EQ(Ok("CreateArchiveTag", R"({"name":"work"})")["name"], "work");
  EXPECT_EQ(Err("CreateArchiveTag", "{}"), Failure("CreateArchiveTag", "archive tag name is required"));
  // The padded id is trimmed by UpdateArchiveTag; below, a padded id sent to DeleteArchiveTag
  // finds no tag.
  kit::JSON renamed = Ok("UpdateArchiveTag", R"({"id":"  )" + id + R"(  ","name":"Job"})");
  EXPECT_EQ(renamed["name"], "Job");
  EXPECT_EQ(Err("UpdateArchiveTag", R"({"id":"x","name":"work"})"), Failure("UpdateArchiveTag", "archive tag not found"));
  EXPECT_EQ(Err("UpdateArchiveTag", R"({"id":" ","name":"z"})"), Failure("UpdateArchiveTag", "archive tag id is required"));
  kit::JSON list = Ok("ListArchiveTags", R"({"extra":1})");
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0]["name"], "Job");

  EXPECT_EQ(Err("DeleteArchiveTag", R"({"id":"   "})"), Failure("DeleteArchiveTag", "id is required"));
  EXPECT_EQ(Err("DeleteArchiveTag", R"({"id":" )" + id + R"( "})"), Failure("DeleteArchiveTag", "archive tag not found"));
  EXPECT_EQ(OkText("DeleteArchiveTag", R"({"id":")" + id + R"("})"), R"({"id":")" + id + R"(","ok":true})");
}

TEST_F(ArchiveToolsTest, ContentSearchCapsTheLimitAndMarksEveryHitAsContent) {
  UseLibrary();
  kit::JSON e = Ok("CreateArchiveEntry", R"({"path":"a.md","content":"alpha"})");
  {
    // The test fills the index's hits directly, holding its mutex while it does. The second hit
    // names an entry the library does not have, so it should be dropped, and one item is expected
    // below.
    std::lock_guard l(index_->mu);
    index_->hits = {{e["id"], "…「alpha」…"}, {"vanished-id", "gone"}};
  }
  for (std::string tool : {"SearchArchiveContent", "SearchContent"}) {
    // Covers a missing limit, zero, one above the range and a negative one, all of which must
    // reach the index as 40. Each piece is pasted into the JSON after q.
    for (std::string limit : {"", R"(,"limit":0)", R"(,"limit":100)", R"(,"limit":-3)"}) {
      kit::JSON r = Ok(tool, R"({"q":"alpha")" + limit + "}");
      EXPECT_EQ(index_->last_limit, 40) << tool << limit;
      EXPECT_EQ(r["mode"], "content");
      ASSERT_EQ(r["items"].size(), 1u);
      EXPECT_EQ(r["items"][0], kit::JSON({{"id", e["id"]},
                                          {"rel_path", "a.md"},
                                          {"name", "a.md"},
                                          {"snippet", "…「alpha」…"},
                                          {"hit_fields", {"content"}}}));
    }
    Ok(tool, R"({"q":"alpha","limit":7})");
    EXPECT_EQ(index_->last_limit, 7);
    // A blank query answers an empty list even though the index still has hits to give.
    EXPECT_EQ(OkText(tool, R"({"q":"   "})"), R"({"items":[],"mode":"content"})");
    // The limit is an integer field, so 2.5 fails while decoding and is not rounded.
    EXPECT_EQ(Err(tool, R"({"q":"a","limit":2.5})").rfind("tool " + tool + " execute: decode tool args: ", 0), 0u);
  }
  {
    std::lock_guard l(index_->mu);
    index_->fail = true;
  }
  EXPECT_EQ(Err("SearchContent", R"({"q":"alpha"})"), Failure("SearchContent", "archive content index: index broke"));
}

TEST_F(ArchiveToolsTest, LongOutputsReachTheModelCutByTheRunner) {
  UseLibrary();
  std::string name(200, 'n');
  // Each name is at least 204 characters long and appears in both rel_path and name, so 120
  // entries give more than 48,000 characters, well over the 32,000 that are kept.
  for (int i = 0; i < 120; ++i) WriteFile(name + std::to_string(i) + ".md", "x");
  Scan();
  // Run gives the plain result. The cut text is no longer valid JSON, so it could not be checked
  // as a parsed answer.
  harness::core::ToolResult r = Run("ListArchive", "");
  ASSERT_FALSE(r.IsError);
  // The cut keeps 32,000 characters and adds the 12 of the marker, 32,012 in all, so the limit
  // does not include the marker.
  ASSERT_EQ(r.Output.size(), 32000u + std::string("\n[truncated]").size());
  EXPECT_EQ(r.Output.substr(32000), "\n[truncated]");
}

TEST_F(ArchiveToolsTest, ToolsWithoutTheServiceSayWhatIsMissing) {
  // Uses a registry of its own, since the fixture's tools already have a service behind them.
  auto reg = harness::tool::NewRegistry();
  for (const auto& t : ArchiveTools(nullptr)) ASSERT_TRUE(reg->RegisterApp(t, kArchiveGroup));
  ASSERT_TRUE(reg->Register(NewSearchContent(nullptr)));
  harness::tool::Runner runner(reg);
  for (const auto& spec : reg->Specs()) {
    // "{}" lacks arguments that several tools require, yet each must report the missing service,
    // which shows that this check comes before the arguments are looked at.
    auto r = runner.Run(ctx_, harness::core::ToolCall{"", "c", spec.Name, "{}"});
    // The runner itself succeeds; the tool's failure is carried as text in Output.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Output, Failure(spec.Name, "archive service is not configured"));
  }
}

}  // namespace
}  // namespace app::tool
