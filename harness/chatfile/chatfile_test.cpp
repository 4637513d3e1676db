/*
 * Exercises the public functions of chatfile.h against real temporary folders, comparing exact
 * results and exact error texts, so a reworded message breaks a test here. The Save and Open tests
 * work on disk, and the Open tests mostly reach their file through a Save first, so a fault in
 * Save shows up there too. The Format and Parse tests need no disk: they build messages from a
 * made-up FileInfo and read them back. Tests share no files, but the umask and the working
 * directory, which two of them change for a moment, belong to the whole process.
 */
#include "harness/chatfile/chatfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/syserror.h"
#include "kit/log.h"
#include "kit/text.h"
#include "testing/fixtures/tempdir.h"
#include "testing/fixtures/logcapture.h"

namespace harness::chatfile {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::HasSubstr;

// The s suffix keeps the embedded zero bytes. Converted from a plain literal, the string would end
// at the first of them, right after the eight-byte PNG signature.
const std::string kPNG = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0"s;

// A fresh folder per test, removed at its end.
struct TempDir : ::testing::fixtures::TempDir {
  TempDir() : ::testing::fixtures::TempDir("chatfile") {}
};

// A file that cannot be opened reads as an empty string, so compare the result with non-empty
// content.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Save, StoresTheFileInItsOwnIDFolder) {
  TempDir ws;
  Service svc;
  // The backslash path checks that Windows separators count as separators on any platform. The
  // colon and the question mark inside the last element each become an underscore.
  auto f = svc.Save(ws.path(), "C:\\Users\\a\\报告:终稿?.md", "# 标题\n");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->ID.size(), 32u);
  EXPECT_EQ(f->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(f->Name, "报告_终稿_.md");
  EXPECT_EQ(f->Rel, ".agent/uploads/" + f->ID + "/报告_终稿_.md");
  EXPECT_EQ(f->Path, ws.path() + "/" + f->Rel);
  // Sizes count bytes, not characters: two ASCII characters, two three-byte characters and the
  // line break give 2 + 6 + 1 = 9.
  EXPECT_EQ(f->Size, 9);
  EXPECT_EQ(f->MIME, "text/plain; charset=utf-8");
  EXPECT_EQ(f->Kind, "text");
  EXPECT_EQ(ReadAll(f->Path), "# 标题\n");

  struct stat st {};
  ASSERT_EQ(::stat(f->Path.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The expected mode follows the umask of whoever runs the test: 022 leaves 0644, while 077
  // leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  // The same name again gets a new id and so a new folder, which is what keeps the first file from
  // being overwritten.
  auto again = svc.Save(ws.path(), "C:\\Users\\a\\报告:终稿?.md", "second");
  ASSERT_TRUE(again);
  EXPECT_NE(again->ID, f->ID);
  EXPECT_NE(again->Path, f->Path);
  EXPECT_EQ(ReadAll(f->Path), "# 标题\n");
}

TEST(Save, RefusesBadUploadsBeforeWritingAnything) {
  TempDir ws;
  Service svc;
  // One byte over the limit, 20971521 in all; AcceptsExactlyTheLimit covers the other side of the
  // boundary.
  std::string big(kMaxUploadBytes + 1, 'a');
  struct Case {
    std::string workspace, name, data, want;
  };
  // Each row breaks one rule and names the error it must give. The program rows carry harmless
  // .txt names, so only their content can refuse them. Some literals are split in two because a
  // hex escape takes every hex digit that follows: "\x7FELF" would swallow the E. The README row
  // shows that plain text without an extension is not given a kind by its content.
  for (const auto& c : std::vector<Case>{
           {" \t", "a.txt", "x", "workspace is required"},
           {ws.path(), "a.txt", "", "file is required"},
           {ws.path(), "a.txt", big, "file must be at most 20971520 bytes"},
           {ws.path(), "notes.txt", "MZ\x90\0"s, "executable files are not allowed"},
           {ws.path(), "lib.txt", "\x7F" "ELF\x02"s, "executable files are not allowed"},
           {ws.path(), "..", "x", "file name is required"},
           {ws.path(), "   ", "x", "file name is required"},
           {ws.path(), "a/b/../", "x", "file name is required"},
           {ws.path(), "pic", kPNG, "unsupported file type \"image/png\" (extension \"\")"},
           {ws.path(), "README", "just text\n", "file type is required"},
           {ws.path(), "IMG.HEIC", "\0\0\0\x18" "ftypheic"s, "only document, text, code and image files are allowed, got \".heic\""},
           {ws.path(), "tool.exe", "plain", "only document, text, code and image files are allowed, got \".exe\""},
       }) {
    auto f = svc.Save(c.workspace, c.name, c.data);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().message(), c.want) << c.name;
  }
  // Checked once after the loop: the rows share one folder, so a row that created even an empty
  // .agent before refusing would show here.
  EXPECT_FALSE(fs::exists(fs::path(ws.path()) / ".agent"));
}

TEST(Save, AcceptsExactlyTheLimit) {
  TempDir ws;
  auto f = Service().Save(ws.path(), "big.log", std::string(kMaxUploadBytes, 'a'));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Size, kMaxUploadBytes);
  EXPECT_EQ(fs::file_size(f->Path), uint64_t(kMaxUploadBytes));
}

TEST(Save, TrailingSeparatorGivesCleanPaths) {
  TempDir ws;
  // A workspace given with a slash at its end must not put a double slash into the stored path.
  auto f = Service().Save(ws.path() + "/", "a.txt", "x");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Path.find("//"), std::string::npos);
}

TEST(Save, ReportsAFolderThatCannotBeMade) {
  TempDir ws;
  // The temporary stream is closed at the end of the statement, so a regular file already stands
  // where Save needs a folder. That makes the mkdir fail whatever rights the test runs with.
  std::ofstream(ws.path() + "/.agent") << "a file where the folder goes";
  ::testing::fixtures::LogCapture capture;
  auto f = Service().Save(ws.path(), "a.txt", "x");
  capture.Stop();
  const std::vector<std::string> logs = capture.Lines();
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().message(), ::testing::StartsWith("mkdir chat upload: mkdir "));
  // One failure gives one log line, and that line names the folder that could not be made.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], ::testing::StartsWith("mkdir chat upload " + ws.path() + "/.agent/uploads/"));
}

TEST(Save, WritesNothingThroughAPlantedLink) {
  // .agent, or the uploads folder inside it, made a link to an outside folder.
  for (const std::string planted : {".agent", ".agent/uploads"}) {
    SCOPED_TRACE(planted);
    TempDir ws, outside;
    // The second round needs .agent as a real parent for its link. In the first round the folder
    // is removed again to make room for the link; in the second, remove finds nothing, which it
    // reports without throwing.
    std::filesystem::create_directories(ws.path() + "/.agent");
    std::filesystem::remove(ws.path() + "/" + planted);
    std::filesystem::create_directory_symlink(outside.path(), ws.path() + "/" + planted);
    auto f = Service().Save(ws.path(), "a.txt", "x");
    EXPECT_FALSE(f);
    // The error alone would not be enough: neither a file nor an id folder may have appeared
    // behind the link.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  }
}

TEST(SanitizeName, CleansAndShortens) {
  std::string long_stem(200, 'n');
  std::string cjk;
  // With ".md" this name has 173 characters, fewer than the 180 that pass unshortened below, so
  // only its 510-odd bytes can force the cut.
  for (int i = 0; i < 170; ++i) cjk += "字";
  struct Case {
    std::string in, want;
  };
  // The stem is cut and the extension kept: 200 characters plus ".txt" become 160 plus ".txt". A
  // name of exactly 180 characters stays whole. For the three-byte characters the byte limit
  // decides: 84 * 3 + 3 = 255. A tab is replaced but 0x7f is kept, and an invalid UTF-8 byte
  // becomes the replacement character U+FFFD.
  for (const auto& c : std::vector<Case>{
           {"a/b/", "b"},
           {"  spaced name.txt  ", "spaced name.txt"},
           {"D:file.txt", "file.txt"},
           {"tab\there\x7f.txt", "tab_here\x7f.txt"},
           {"bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
           {"q\"*<>|.txt", "q_____.txt"},
           {long_stem + ".txt", std::string(160, 'n') + ".txt"},
           {std::string(180, 'x'), std::string(180, 'x')},
           // 160 three-byte characters would not fit a file name here.
           {cjk + ".md", std::string(kit::CutRunes(cjk, 84)) + ".md"},
       }) {
    auto got = SanitizeName(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
    // The bound is in bytes, the usual limit for one file name on Linux file systems.
    EXPECT_LE(got->size(), 255u);
  }
}

TEST(Classify, ByExtensionThenByType) {
  struct Case {
    std::string name, type, want;
  };
  // The first rows show that the extension wins over the type and is compared without case. In
  // "a.b/c" the dot belongs to the folder, so the type decides. The last row shows that spaces,
  // case and parameters of the type do not matter.
  for (const auto& c : std::vector<Case>{
           {"Report.PDF", "application/octet-stream", "document"},
           {"data.YAML", "text/plain; charset=utf-8", "text"},
           {"x.Dockerfile", "text/plain; charset=utf-8", "code"},
           {"a.b/c", "image/svg+xml", "image"},
           {"photo.tiff", "application/octet-stream", "image"},
           {"noext", " Image/SVG+XML ; charset=utf-8", "image"},
       }) {
    auto got = Classify(c.name, c.type);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Unlike image/svg+xml above, a JPEG type without an extension does not settle the kind, and the
  // dot in the folder's name is not taken for an extension.
  EXPECT_EQ(Classify("dir.d/noext", "image/jpeg").error().message(),
            "unsupported file type \"image/jpeg\" (extension \"\")");
  EXPECT_EQ(Classify("a.heic", "image/heic").error().message(), "unsupported file type \"image/heic\" (extension \".heic\")");
}

// The folder "x" in the paths differs from the id on purpose of simplicity only for these tests:
// Format and Parse carry the fields as given and do not compare them.
FileInfo Info(std::string name, std::string kind) {
  return FileInfo{"0123456789abcdef0123456789abcdef", name, "/ws/.agent/uploads/x/" + name,
                  ".agent/uploads/x/" + name, 12, "text/plain; charset=utf-8", kind};
}

TEST(Format, WritesTheEnvelopeAfterTheText) {
  FileInfo f = Info("a<b>.txt", "text");
  auto got = Format("hi\r\n\n", {f});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            "hi\n\n<<<agent-files\n"
            "{\"info\":\"仅元数据：名称、类型、大小、路径；不含文件正文。需要内容时请按路径用工具读取。\","
            "\"files\":[{\"id\":\"0123456789abcdef0123456789abcdef\",\"name\":\"a\\u003cb\\u003e.txt\","
            "\"path\":\"/ws/.agent/uploads/x/a\\u003cb\\u003e.txt\",\"rel\":\".agent/uploads/x/a\\u003cb\\u003e.txt\","
            "\"size\":12,\"mime\":\"text/plain; charset=utf-8\",\"kind\":\"text\"}]}\n>>>");

  // Without text the envelope starts the message, with no blank line before it.
  auto bare = Format("", {f});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(kit::HasPrefix(*bare, "<<<agent-files\n{"));
  // Without files only line breaks are trimmed from the end; the space before them stays.
  EXPECT_EQ(*Format("text \n\r\n", {}), "text ");
}

TEST(Parse, ReadsTheLastEnvelope) {
  std::vector<FileInfo> files = {Info("a.txt", "text"), Info("p.png", "image")};
  std::string msg = *Format("  hello\n", files);
  Parsed p = Parse(msg);
  EXPECT_EQ(p.text, "hello");
  // FileInfo's defaulted comparison covers every field, so this checks the full round trip and the
  // order of the files.
  EXPECT_EQ(p.files, files);

  // A first envelope stays inside the text; text after the last one joins.
  std::string first = *Format("one", {Info("old.txt", "text")});
  // The message holds two envelopes and a tail. Only the last envelope is taken out; the text
  // before it and the trimmed tail are joined by a blank line.
  Parsed two = Parse(*Format(first + "\n\ntwo", {Info("new.txt", "text")}) + "\n  tail ");
  ASSERT_EQ(two.files.size(), 1u);
  EXPECT_EQ(two.files[0].Name, "new.txt");
  EXPECT_EQ(two.text, first + "\n\ntwo\n\ntail");
}

TEST(Parse, LeavesMessagesWithoutAValidEnvelopeAlone) {
  ::testing::fixtures::LogCapture capture;
  for (const std::string msg : {
           "plain text",
           "x\n\n<<<agent-files\n{\"files\":[]}",            // no closing marker
           "x\n\n<<<agent-files\n{\"files\":[}\n>>>",        // broken JSON
           "x\n\n<<<agent-files\n{\"files\":[{\"size\":1.5}]}\n>>>",  // size is not an integer
           "x\n\n<<<agent-files\n[1]\n>>>",
       }) {
    Parsed p = Parse(msg);
    EXPECT_EQ(p.text, msg);
    EXPECT_TRUE(p.files.empty()) << msg;
  }
  capture.Stop();
  const std::vector<std::string> logs = capture.Lines();
  // Five messages, three log lines: a message without both markers is ordinary text and stays
  // silent, while one whose marked part cannot be read as an envelope is reported.
  EXPECT_EQ(logs.size(), 3u);
  for (const auto& l : logs) EXPECT_THAT(l, ::testing::StartsWith("parse chat files: "));
}

TEST(Parse, IgnoresUnknownKeysAndMatchesKeysWithoutCase) {
  // "Files", "ID" and "Name" differ in case from the keys Format writes. Keys left out, such as
  // "path", do not make the envelope invalid.
  Parsed p = Parse("<<<agent-files\n{\"info\":\"x\",\"extra\":1,\"Files\":[{\"ID\":\"i\",\"Name\":\"n.txt\",\"size\":3}]}\n>>>");
  EXPECT_EQ(p.text, "");
  ASSERT_EQ(p.files.size(), 1u);
  EXPECT_EQ(p.files[0].ID, "i");
  EXPECT_EQ(p.files[0].Name, "n.txt");
  EXPECT_EQ(p.files[0].Size, 3);
}

TEST(PreviewTitle, PrefersTextThenFirstName) {
  EXPECT_EQ(PreviewTitle(*Format("  看这个  ", {Info("a.txt", "text")})), "看这个");
  EXPECT_EQ(PreviewTitle(*Format("", {Info("a.txt", "text"), Info("b.txt", "text")})), "a.txt");
  EXPECT_EQ(PreviewTitle(" plain "), "plain");
  // With neither text nor a file name to show, the title falls back to the whole message, envelope
  // included.
  std::string unnamed = *Format("", {Info("", "text")});
  EXPECT_EQ(PreviewTitle(unnamed), unnamed);
}

TEST(Open, FindsTheStoredFile) {
  TempDir ws;
  Service svc;
  auto f = svc.Save(ws.path(), "page.html", "<!DOCTYPE html><p>x</p>");
  ASSERT_TRUE(f);
  auto o = svc.Open(ws.path(), f->ID);
  ASSERT_TRUE(o) << o.error().message();
  // Open returns the path with links resolved and Save the path below the workspace as given, so
  // the two agree only while the temporary folder's own path holds no link.
  EXPECT_EQ(o->path, f->Path);
  EXPECT_EQ(o->mime, "text/html; charset=utf-8");

  // A sub-folder in the id folder is passed over.
  fs::create_directory(fs::path(ws.path()) / ".agent/uploads" / f->ID / "sub");
  EXPECT_TRUE(svc.Open(ws.path(), f->ID));
}

TEST(Open, WorksWithARelativeWorkspace) {
  TempDir ws;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(ws.path().c_str()), 0);
  // No assertion stands between the two chdir calls: one that failed would return early and leave
  // later tests in a folder that is about to be removed. A failed Save is therefore turned into a
  // failed result and reported after the return. The folder "rel" does not exist yet, so Save has
  // to make it.
  auto f = Service().Save("rel", "a.csv", "a,b\n1,2\n");
  auto o = f ? Service().Open("rel", f->ID) : kit::Result<OpenedFile>(kit::Fail("save failed"));
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->path, fs::canonical(ws.path()).string() + "/rel/" + f->Rel);
}

TEST(Open, RefusesBadIDsAndOddFolders) {
  TempDir ws;
  Service svc;
  auto f = svc.Save(ws.path(), "a.txt", "x");
  ASSERT_TRUE(f);
  std::string upper = kit::AsciiLower(f->ID);
  for (char& c : upper) c = char(std::toupper(c));

  EXPECT_EQ(svc.Open(" ", f->ID).error().message(), "workspace is required");
  // Wrong case, a path, 31 characters and 33 characters: each is refused for its form, before any
  // folder is looked up.
  for (const std::string& id : {upper, std::string("../../etc/passwd"), f->ID.substr(1), f->ID + "0"}) {
    EXPECT_EQ(svc.Open(ws.path(), id).error().message(), "chat file id is invalid") << id;
  }

  // A well-formed id without a folder is a different failure from a folder without a file: this
  // one carries ErrNotExist, the emptied folder below ErrChatFileNotFound.
  std::string missing = "00000000000000000000000000000000";
  auto gone = svc.Open(ws.path(), missing);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message(), ::testing::StartsWith("read chat upload: open "));
  EXPECT_TRUE(gone.error().Is(internal::platform::ErrNotExist));

  fs::path dir = fs::path(ws.path()) / ".agent/uploads" / f->ID;
  // With two files there is no telling which one the id means, so Open refuses instead of picking
  // one.
  std::ofstream(dir / "b.txt") << "y";
  EXPECT_EQ(svc.Open(ws.path(), f->ID).error().message(), "chat upload " + f->ID + " has multiple files");
  fs::remove(dir / "b.txt");
  fs::remove(dir / "a.txt");
  auto empty = svc.Open(ws.path(), f->ID);
  EXPECT_EQ(empty.error().message(), "chat file not found: " + f->ID);
  EXPECT_TRUE(empty.error().Is(ErrChatFileNotFound));

  // A link that leads out of the uploads folder is not served.
  std::ofstream(fs::path(ws.path()) / "secret.txt") << "s";
  // The folder was emptied above, so the link is its only entry and gets past the count; it is the
  // resolved path that gives it away.
  fs::create_symlink(fs::path(ws.path()) / "secret.txt", dir / "a.txt");
  EXPECT_EQ(svc.Open(ws.path(), f->ID).error().message(), "chat file path escapes uploads");
}

TEST(Open, WorkspaceAtTheRootStaysContained) {
  // The root already ends in a slash, so a path must neither double it nor be taken for one
  // outside the workspace. The test relies on the machine having no such folder.
  auto o = Service().Open("/", "00000000000000000000000000000000");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(),
            "read chat upload: open /.agent/uploads/00000000000000000000000000000000: no such file or directory");
}

TEST(Open, EmptyFileSniffsAsText) {
  TempDir ws;
  Service svc;
  auto f = svc.Save(ws.path(), "a.txt", "x");
  ASSERT_TRUE(f);
  // Emptied after the fact, because Save itself refuses empty data.
  std::ofstream(f->Path, std::ios::trunc).close();
  auto o = svc.Open(ws.path(), f->ID);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->mime, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace harness::chatfile
