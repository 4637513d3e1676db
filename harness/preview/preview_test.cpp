/*
 * Runs the store against real folders in a temporary directory, since the link checks depend on
 * what is on disk. The fixture puts the store under "data" there, which leaves room beside it for
 * a workspace and for folders that a page must not reach. Page injection, script lookup and the id
 * check need no store and are tested directly. Most error texts are compared word for word, which
 * also shows which of several checks refused the input, so rewording a message means changing
 * these tests.
 */
#include "harness/preview/preview.h"
#include "testing/fixtures/tempdir.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace harness::preview {
namespace {

namespace fs = std::filesystem;

// Two valid ids of 32 characters each; the second stands for another instance, whose pages must
// not be mixed with the first one's.
constexpr char kA[] = "0123456789abcdef0123456789abcdef";
constexpr char kB[] = "fedcba9876543210fedcba9876543210";

// A fresh folder per test, removed at its end.
struct TempDir : ::testing::fixtures::TempDir {
  TempDir() : ::testing::fixtures::TempDir("preview") {}
};

// store is an optional because Store has no default constructor and its New can fail. A fatal
// failure in SetUp keeps the test body from running, so the tests use store without checking it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "data" does not exist yet, so each test also relies on New creating the missing parents.
    auto s = Store::New(dir.path() + "/data");
    ASSERT_TRUE(s) << s.error().message();
    store.emplace(std::move(*s));
  }
  // Plain joining of text, without cleaning and without touching the disk, so the expected paths
  // do not depend on the code under test.
  std::string InA(const std::string& rel) { return store->Root() + "/" + kA + "/" + rel; }
  TempDir dir;
  std::optional<Store> store;
};

TEST(New, MakesTheRootAbsoluteAndCreatesIt) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto s = Store::New("data");
  // The old directory is restored before the result is asserted: a failed assertion returns at
  // once and would leave the later tests of this process in a folder that is being removed.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Root(), dir.path() + "/data/preview");
  EXPECT_TRUE(fs::is_directory(s->Root()));

  EXPECT_EQ(Store::New(" \t").error().message(), "preview data dir is required");
  // A folder cannot be made below a plain file, whatever rights the test runs with. The message is
  // compared up to "mkdir " since the rest comes from the system.
  std::ofstream(dir.path() + "/file") << "x";
  auto bad = Store::New(dir.path() + "/file");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("preview mkdir " + dir.path() + "/file/preview: mkdir "));
}

TEST(ValidateInstanceID, OneElementOnly) {
  EXPECT_EQ(ValidateInstanceID("  ").error().message(), "instance id is required");
  // Each id breaks one rule at least: a separator of either kind, a drive prefix, ".." even in the
  // middle of a name, or the root itself.
  for (const char* id : {"a/b", "a\\b", "C:x", "a..b", "..", ".", "/abs"}) {
    ASSERT_FALSE(ValidateInstanceID(id)) << id;
    EXPECT_EQ(ValidateInstanceID(id).error().message(), "invalid instance id") << id;
  }
  EXPECT_TRUE(ValidateInstanceID(kA));
}

TEST_F(StoreTest, FileResolvesNamesInsideTheInstanceFolder) {
  struct Case {
    std::string rel, want;
  };
  // The empty name gets the default page, and ".." is accepted as long as the cleaned name stays
  // inside.
  for (const auto& c : std::vector<Case>{
           {"", InA("index.html")},
           {"a/../b.html", InA("b.html")},
           {"sub\\page.css", InA("sub/page.css")},
           {"./x//y.js", InA("x/y.js")},
       }) {
    auto got = store->File(kA, c.rel);
    ASSERT_TRUE(got) << c.rel << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.rel;
  }
  struct Bad {
    std::string rel, want;
  };
  // The wording tells the two stages apart: ".." passes the name check and is refused by the
  // containment check in File, while "." is already refused as a name. Paths in the messages show
  // backslashes turned into slashes.
  for (const auto& c : std::vector<Bad>{
           {"../x.html", "preview path escapes directory: ../x.html"},
           {"a/../../x.html", "preview path escapes directory: a/../../x.html"},
           {".", "preview path escapes directory: ."},
           {"..", "preview path escapes instance dir: .."},
           {"/x.html", "preview path must be relative: /x.html"},
           {"C:\\x.html", "preview path must be relative: C:/x.html"},
           {"\\\\host\\share\\x.html", "preview path must be relative: //host/share/x.html"},
       }) {
    auto got = store->File(kA, c.rel);
    ASSERT_FALSE(got) << c.rel;
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_EQ(store->File("a/b", "x.html").error().message(), "invalid instance id");
  // Not one of the calls above, accepted or refused, may leave the instance folder behind.
  EXPECT_FALSE(fs::exists(InA("")));  // nothing is created
}

TEST_F(StoreTest, FileRefusesLinksOutOfTheInstanceFolder) {
  ASSERT_TRUE(store->EnsureDir(kA));
  fs::create_directory(dir.path() + "/outside");
  fs::create_directory_symlink(dir.path() + "/outside", InA("out"));
  fs::create_symlink(dir.path() + "/outside/new.html", InA("dangling.html"));
  // The second instance's folder is a link to the first one's. Its target lies inside the preview
  // root, so this case fails unless containment is checked for each instance and not just for the
  // root.
  fs::create_directory_symlink(store->Root() + "/" + kA, store->Root() + "/" + kB);
  fs::create_directory(InA("inner"));
  fs::create_directory_symlink(InA("inner"), InA("alias"));

  // x.html does not exist; the refusal comes from resolving "out", the part of the path that does.
  EXPECT_EQ(store->File(kA, "out/x.html").error().message(), "preview path escapes instance dir: out/x.html");
  // The link's target is missing, but writing through the link would create it outside.
  EXPECT_EQ(store->File(kA, "dangling.html").error().message(), "preview path escapes instance dir: dangling.html");
  EXPECT_EQ(store->File(kB, "index.html").error().message(), "preview path escapes instance dir: index.html");
  auto ok = store->File(kA, "alias/page.html");
  ASSERT_TRUE(ok) << ok.error().message();
  // A link that stays inside is followed for the check, yet the path comes back with the link's
  // own name.
  EXPECT_EQ(*ok, InA("alias/page.html"));
}

TEST_F(StoreTest, ResolveHTMLWantsAnHTMLName) {
  auto index = store->ResolveHTML(kA, "");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->abs, InA("index.html"));
  EXPECT_EQ(index->rel, "index.html");
  // Outer spaces go and the backslash turns, while the capitals stay in both results; the ending
  // is compared without regard to case.
  auto upper = store->ResolveHTML(kA, " reports\\Q1.HTML ");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->rel, "reports/Q1.HTML");
  EXPECT_EQ(upper->abs, InA("reports/Q1.HTML"));
  EXPECT_EQ(store->ResolveHTML(kA, "page.htm").error().message(), "preview path must be an .html file");
  EXPECT_EQ(store->ResolveHTML(kA, "../x.html").error().message(), "preview path escapes directory: ../x.html");
}

TEST_F(StoreTest, EnsureDirCreatesTheInstanceFolder) {
  auto d = store->EnsureDir(kA);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, store->Root() + "/" + kA);
  EXPECT_TRUE(fs::is_directory(*d));
  // A second call finds the folder present and succeeds, so callers need not look first.
  EXPECT_TRUE(store->EnsureDir(kA));
  EXPECT_EQ(store->EnsureDir("..").error().message(), "invalid instance id");
  // A plain file in the folder's place makes the creation fail.
  std::ofstream(store->Root() + "/" + kB) << "x";
  EXPECT_THAT(store->EnsureDir(kB).error().message(), ::testing::StartsWith("preview ensure dir: mkdir "));
}

TEST_F(StoreTest, RelOfAndMatchRecogniseAnInstancesPages) {
  auto ref = store->RelOf(InA("sub/x.html"));
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->instance_id, kA);
  EXPECT_EQ(ref->rel, "sub/x.html");
  // A file directly in the root has no instance element in its path.
  EXPECT_FALSE(store->RelOf(store->Root() + "/loose.html"));
  EXPECT_FALSE(store->RelOf(store->Root()));
  EXPECT_FALSE(store->RelOf(dir.path() + "/data/other/x.html"));
  // This folder's name merely begins with the root's, as in "previewx", and a bare prefix
  // comparison would take it for the root.
  EXPECT_FALSE(store->RelOf(store->Root() + "x/" + kA + "/i.html"));
  EXPECT_FALSE(store->RelOf("  "));

  // The workspace is not created: matching works on the text of the paths.
  std::string ws = dir.path() + "/ws";
  auto hint = store->Match(kA, ws, " " + InA("index.html") + " ");
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->Path, "index.html");
  EXPECT_EQ(hint->Abs, InA("index.html"));
  // The page exists in name for the first instance, but the question is asked for the second.
  EXPECT_FALSE(store->Match(kB, ws, InA("index.html")));
  EXPECT_FALSE(store->Match(kA, ws, ws + "/index.html"));
  // Taken below the workspace this is ws/index.html, outside the preview root.
  EXPECT_FALSE(store->Match(kA, ws, "index.html"));
  EXPECT_FALSE(store->Match(kA, ws, store->Root() + "/index.html"));
  EXPECT_FALSE(store->Match("", ws, InA("index.html")));

  // A relative path counts when, below the workspace, it leads there.
  auto rel = store->Match(kA, ws, std::string("../data/preview/") + kA + "/a/b.html");
  // From <temp>/ws, ".." leads to <temp>, and the rest to the first instance's folder.
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->Path, "a/b.html");
  EXPECT_EQ(rel->Abs, InA("a/b.html"));
  // The same path with a blank workspace has no base and gives no hint.
  EXPECT_FALSE(store->Match(kA, " ", std::string("../data/preview/") + kA + "/a/b.html"));

  // A workspace at the file-system root takes relative paths too.
  auto from_root = store->Match(kA, "/", InA("c.html").substr(1));
  ASSERT_TRUE(from_root);
  EXPECT_EQ(from_root->Path, "c.html");
}

TEST(InjectCaptureScripts, PutsTheBlockBeforeTheLastBodyEnd) {
  std::string block(kCaptureBlock);
  // 23 bytes for the marker line, then 63, 61 and 54 for the three script tags. A change to the
  // block shows up here, as the cases below build their expectations from the block itself.
  EXPECT_EQ(block.size(), 201u);
  struct Case {
    std::string page, want;
  };
  // The cases cover capitals in the tags, the last of two body ends, the fallbacks to "</html>"
  // and to the page's end, and text of several bytes per character, which would shift the block if
  // lowering changed a length.
  for (const auto& c : std::vector<Case>{
           {"<html><body>x</BODY></HTML>", "<html><body>x" + block + "</BODY></HTML>"},
           {"<body>a</body><body>b</body>", "<body>a</body><body>b" + block + "</body>"},
           {"<html>no body</Html>", "<html>no body" + block + "</Html>"},
           {"<p>fragment</p>", "<p>fragment</p>" + block},
           {"", block},
           {"<body>中文 text ä</body>", "<body>中文 text ä" + block + "</body>"},
       }) {
    EXPECT_EQ(InjectCaptureScripts(c.page), c.want) << c.page;
  }
  // This page loads capture.js without carrying the marker comment, so recognition has to rest on
  // the script's address.
  std::string has = "<script src=\"/api/preview/script/capture.js\"></script></body>";
  EXPECT_EQ(InjectCaptureScripts(has), has);
  EXPECT_EQ(InjectCaptureScripts(InjectCaptureScripts("<body></body>")), InjectCaptureScripts("<body></body>"));
}

TEST(ScriptFile, GivesTheEmbeddedScripts) {
  auto capture = ScriptFile("capture.js");
  ASSERT_TRUE(capture) << capture.error().message();
  EXPECT_EQ(capture->content_type, "application/javascript; charset=utf-8");
  // A string found in the content shows that the name leads to the right file, not merely to some
  // file.
  EXPECT_THAT(std::string(capture->data), ::testing::HasSubstr("__previewCapture"));
  // Spaces, the route before the name and the trailing slash are all dropped.
  auto via_route = ScriptFile(" /api/preview/script/capture.js/ ");
  ASSERT_TRUE(via_route);
  EXPECT_EQ(via_route->data, capture->data);

  auto h2c = ScriptFile("html2canvas.min.js");
  ASSERT_TRUE(h2c);
  EXPECT_THAT(std::string(h2c->data.substr(0, 200)), ::testing::HasSubstr("html2canvas 1.4.1"));
  auto pdf = ScriptFile("jspdf.umd.min.js");
  ASSERT_TRUE(pdf);
  EXPECT_THAT(std::string(pdf->data), ::testing::HasSubstr("jsPDF"));

  EXPECT_EQ(ScriptFile("capture.css").error().message(), "unknown preview script: capture.css");
  EXPECT_EQ(ScriptFile("").error().message(), "unknown preview script: ");
}

}  // namespace
}  // namespace harness::preview
