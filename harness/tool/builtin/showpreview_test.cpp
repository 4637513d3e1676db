/*
 * Drives ShowPreview through a registry and runner, with a preview store and a SQLite catalogue in
 * a temporary folder, and checks the answer text, the files and the rows. Call supplies the
 * execution environment and runs the tool, Rows reads the catalogue back and ReadAll fetches the
 * page bytes. The cases go from a fresh page over reuse, nested paths and refusals to missing
 * collaborators and failures of catalogue and disk. Expected texts are compared literally, so a
 * change of wording or skeleton in the tool has to be made here too.
 */
#include "harness/tool/builtin/showpreview.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "harness/persist/engine.h"
#include "harness/persist/previews.h"
#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "harness/tool/testutil_test.h"
#include "kit/json.h"
#include "kit/text.h"
#include "testing/fixtures/tempdir.h"
#include "testing/fixtures/unprivileged.h"

namespace harness::tool::builtin {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, not an error.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the titles at and just over the length limit; n of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A catalogue that fails while told to, then passes on to the real one.
class FlakyCatalog : public PreviewCatalog {
 public:
  explicit FlakyCatalog(std::shared_ptr<PreviewCatalog> next) : next_(std::move(next)) {}
  kit::Status Upsert(const kit::Context& ctx, std::string_view instance_id, std::string_view path,
                     std::string_view title) override {
    // Returns before next_ is reached, so a failing call leaves no row behind.
    if (fail) return kit::Fail("catalog down");
    return next_->Upsert(ctx, instance_id, path, title);
  }
  // Starts out failing. It is public so that a test can switch it between two calls while the
  // runner holds the same object.
  bool fail = true;

 private:
  std::shared_ptr<PreviewCatalog> next_;
};

// Each test gets its own folder, database and runner, so row counts start from zero.
class ShowPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_ / "data";
    auto store = preview::Store::New(data_.string());
    // The assertion leaves SetUp before the result is dereferenced; googletest then skips the test
    // body but still runs TearDown.
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::make_shared<preview::Store>(std::move(*store));
    auto engine = persist::Open("sqlite", (data_ / "agent.db").string(),
                                persist::OpenOptions{(dir_ / "secret.key").string()});
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    // repo_ and catalog_ share one object: the tool writes through the catalogue interface, and
    // Rows lists through the repository.
    repo_ = engine_->Previews();
    catalog_ = repo_;
    runner_ = RunnerWith(NewShowPreview(store_, catalog_));
  }
  void TearDown() override {
    // engine_ is still null when SetUp stopped early.
    if (engine_) (void)engine_->Close();
  }

  // Registers the given tool alone. The check is an EXPECT because ASSERT macros return without a
  // value and so don't fit a function that returns one.
  static std::unique_ptr<Runner> RunnerWith(ToolPtr tool) {
    auto reg = NewRegistry();
    EXPECT_TRUE(reg->Register(std::move(tool)));
    return std::make_unique<Runner>(reg);
  }

  // A null runner means the fixture's own. A refusal by the tool comes back as a result with
  // IsError set; an error from the runner itself fails the test and yields an empty result.
  core::ToolResult Call(const std::string& args, Runner* runner = nullptr, const std::string& instance = "inst1") {
    kit::Context ctx =
        core::WithEnv(kit::Context::Background(), core::ExecEnv{instance, (dir_ / "ws").string(), 0, "main"});
    auto r = (runner ? runner : runner_.get())->Run(ctx, core::ToolCall{"", "call1", "ShowPreview", args});
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : core::ToolResult{};
  }

  std::vector<persist::PreviewItem> Rows() {
    auto list = repo_->List(kit::Context::Background());
    // Marks the test as failed, so the empty list returned after an error can't pass for an empty
    // catalogue.
    EXPECT_TRUE(list) << list.error().message();
    return list ? *list : std::vector<persist::PreviewItem>{};
  }

  ::testing::fixtures::TempDir tmp_{"showpreview"};
  // Initialised from tmp_, which must therefore be declared before it. Being first, tmp_ is also
  // destroyed last, after the engine and the store.
  fs::path dir_ = tmp_.path();
  fs::path data_;
  std::shared_ptr<preview::Store> store_;
  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<persist::PreviewRepository> repo_;
  std::shared_ptr<PreviewCatalog> catalog_;
  std::unique_ptr<Runner> runner_;
};

// The title has blanks around it and holds all five characters that EscapeHTML replaces. The page
// must show it trimmed and escaped, the instructions and the row trimmed but otherwise unchanged.
TEST_F(ShowPreviewTest, WritesSkeletonAndRecordsPage) {
  core::ToolResult r = Call(R"({"title":"  周报 <A&B> \"x\" 's  "})");
  ASSERT_FALSE(r.IsError) << r.Output;
  fs::path page = data_ / "preview" / "inst1" / "index.html";
  ASSERT_TRUE(r.Preview);
  EXPECT_EQ(r.Preview->Path, "index.html");
  EXPECT_EQ(r.Preview->Abs, page.string());

  EXPECT_EQ(ReadAll(page),
            "<!DOCTYPE html>\n"
            "<html lang=\"zh-CN\">\n"
            "<head>\n"
            "<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>周报 &lt;A&amp;B&gt; &#34;x&#34; &#39;s</title>\n"
            "<style>\n"
            "<!--PREVIEW_STYLE-->\n"
            "</style>\n"
            "</head>\n"
            "<body>\n"
            "<!--PREVIEW_BODY-->\n"
            "<!--preview-capture-->\n"
            "<script src=\"/api/preview/script/html2canvas.min.js\"></script>\n"
            "<script src=\"/api/preview/script/jspdf.umd.min.js\"></script>\n"
            "<script src=\"/api/preview/script/capture.js\"></script>\n"
            "</body>\n"
            "</html>\n");

  // The instructions name the title, both paths and both markers, in order.
  const std::string& out = r.Output;
  // Moves past each match, so the parts must appear in this order. The absolute path is searched
  // with its newline and consumed whole; the index.html at its end can't stand in for the relative
  // name that follows.
  size_t at = 0;
  for (const std::string& part : {std::string("周报 <A&B> \"x\" 's"), page.string() + "\n", std::string("index.html"),
                                  std::string("<!--PREVIEW_STYLE-->"), std::string("<!--PREVIEW_BODY-->")}) {
    size_t found = out.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " in " << out;
    at = found + part.size();
  }
  EXPECT_NE(out.find("StrReplace"), std::string::npos);

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].instance_id, "inst1");
  EXPECT_EQ(rows[0].path, "index.html");
  EXPECT_EQ(rows[0].title, "周报 <A&B> \"x\" 's");
}

TEST_F(ShowPreviewTest, ExistingPageKeepsItsContent) {
  core::ToolResult first = Call(R"({"title":"竞品对比","path":"cmp.html"})");
  ASSERT_FALSE(first.IsError) << first.Output;
  fs::path page = data_ / "preview" / "inst1" / "cmp.html";
  { std::ofstream(page, std::ios::trunc) << "<p>filled</p>"; }
  // Taken before the repeated calls, to show later that the row was updated and not replaced.
  auto before = Rows();

  // The blanks around the path are dropped, so this names the same page and must give an equal
  // answer and hint.
  core::ToolResult again = Call(R"({"title":"竞品对比","path":" cmp.html "})");
  ASSERT_FALSE(again.IsError) << again.Output;
  EXPECT_EQ(ReadAll(page), "<p>filled</p>");
  EXPECT_EQ(again.Output, first.Output);
  EXPECT_EQ(again.Preview, first.Preview);

  // A new title for a known path changes the row's title but neither its id nor the page.
  core::ToolResult renamed = Call(R"({"title":"新标题","path":"cmp.html"})");
  ASSERT_FALSE(renamed.IsError) << renamed.Output;
  EXPECT_EQ(ReadAll(page), "<p>filled</p>");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, before[0].id);
  EXPECT_EQ(rows[0].title, "新标题");
  // Not strictly greater, since both calls may fall on the same clock reading.
  EXPECT_GE(rows[0].updated_at, before[0].updated_at);
}

// The raw literal holds a JSON escape, so the tool receives reports\2025/week.html with a single
// backslash. It counts as a separator: two folders are made, and the hint and the row use forward
// slashes.
TEST_F(ShowPreviewTest, NestedPathMakesFolders) {
  core::ToolResult r = Call(R"({"title":"周报","path":"reports\\2025/week.html"})");
  ASSERT_FALSE(r.IsError) << r.Output;
  fs::path page = data_ / "preview" / "inst1" / "reports" / "2025" / "week.html";
  EXPECT_TRUE(fs::is_regular_file(page));
  ASSERT_TRUE(r.Preview);
  EXPECT_EQ(r.Preview->Path, "reports/2025/week.html");
  EXPECT_EQ(r.Preview->Abs, page.string());
  EXPECT_EQ(Rows().at(0).path, "reports/2025/week.html");
}

TEST_F(ShowPreviewTest, TitleAndPathRefusals) {
  // Each want is the tool's own message, without the prefix put before it in the loop. The empty
  // string stands for a call with no arguments at all, and the numeric title fails in decoding,
  // before the title rules are reached.
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {"", "preview title is required"},
      {R"({"path":"a.html"})", "preview title is required"},
      {R"({"title":"  \t "})", "preview title is required"},
      {R"({"title":")" + Repeat("标", 41) + R"("})", "preview title must be at most 40 characters"},
      {R"({"title":"index.html"})", "preview title must be a short label, not a filename"},
      {R"({"title":"Report.HTM"})", "preview title must be a short label, not a filename"},
      {R"({"title":"weekly","path":" weekly "})", "preview title must be a short label, not a file path"},
      {R"({"title":"周报","path":"page.htm"})", "preview path must be an .html file"},
      {R"({"title":"周报","path":"../other/x.html"})", "preview path escapes directory: ../other/x.html"},
      {R"({"title":"周报","path":"/etc/x.html"})", "preview path must be relative: /etc/x.html"},
      {R"({"title":7})", "decode tool args: json: cannot unmarshal number into field title of type string"},
  };
  for (const Case& c : cases) {
    core::ToolResult r = Call(c.args);
    EXPECT_TRUE(r.IsError) << c.args;
    EXPECT_EQ(r.Output, "tool ShowPreview execute: " + c.want) << c.args;
    EXPECT_FALSE(r.Preview) << c.args;
  }
  // None of the refused calls may have left a row or the default page.
  EXPECT_TRUE(Rows().empty());
  EXPECT_FALSE(fs::exists(data_ / "preview" / "inst1" / "index.html"));

  // The longest title allowed. It takes 120 bytes, so a limit counted in bytes would refuse it.
  core::ToolResult ok = Call(R"({"title":")" + Repeat("标", 40) + R"("})");
  EXPECT_FALSE(ok.IsError) << ok.Output;
}

TEST_F(ShowPreviewTest, MissingCollaboratorsAndEnvironment) {
  // The temporary runner lives until the end of the full expression, so the pointer from get()
  // stays valid for the whole call.
  core::ToolResult r = Call(R"({"title":"x"})", RunnerWith(NewShowPreview(nullptr, catalog_)).get());
  EXPECT_EQ(r.Output, "tool ShowPreview execute: preview store is required");
  r = Call(R"({"title":"x"})", RunnerWith(NewShowPreview(store_, nullptr)).get());
  EXPECT_EQ(r.Output, "tool ShowPreview execute: preview catalog is required");
  // A preview table that was never opened counts as none.
  r = Call(R"({"title":"x"})",
           RunnerWith(NewShowPreview(store_, std::shared_ptr<persist::PreviewRepository>())).get());
  EXPECT_EQ(r.Output, "tool ShowPreview execute: preview catalog is required");

  // Goes to the runner directly, because Call would add the environment whose absence is tested
  // here.
  auto res = runner_->Run(kit::Context::Background(), core::ToolCall{"", "c", "ShowPreview", R"({"title":"x"})"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Output, "tool ShowPreview execute: tool exec env is missing from context");
  r = Call(R"({"title":"x"})", nullptr, "../escape");
  EXPECT_TRUE(r.IsError);
  // This is where the folder would appear if the instance id were joined to the preview folder
  // unchecked: preview/../escape is data_/escape.
  EXPECT_FALSE(fs::exists(data_ / "escape"));
}

// The page is written before the catalogue is asked, so it outlives the failed Upsert. Text
// appended between the calls shows that the second one records the page without writing it again.
TEST_F(ShowPreviewTest, CatalogFailureLeavesPageForNextCall) {
  auto flaky = std::make_shared<FlakyCatalog>(catalog_);
  auto runner = RunnerWith(NewShowPreview(store_, flaky));
  core::ToolResult r = Call(R"({"title":"周报"})", runner.get());
  EXPECT_EQ(r.Output, "tool ShowPreview execute: catalog down");
  EXPECT_FALSE(r.Preview);
  fs::path page = data_ / "preview" / "inst1" / "index.html";
  ASSERT_TRUE(fs::is_regular_file(page));
  { std::ofstream(page, std::ios::app) << "<!--edited-->"; }

  flaky->fail = false;
  r = Call(R"({"title":"周报"})", runner.get());
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_NE(ReadAll(page).find("<!--edited-->"), std::string::npos);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(ShowPreviewTest, FolderInTheWayFailsWithoutHint) {
  // Creates the inst1 folder and the single row counted at the end.
  ASSERT_FALSE(Call(R"({"title":"周报"})").IsError);
  { std::ofstream(data_ / "preview" / "inst1" / "sub") << "a file"; }
  core::ToolResult r = Call(R"({"title":"周报","path":"sub/x.html"})");
  EXPECT_TRUE(r.IsError);
  // Only the start is compared, as the rest holds an absolute path and the system's error text.
  EXPECT_TRUE(kit::HasPrefix(r.Output, "tool ShowPreview execute: mkdir preview sub/x.html: mkdir ")) << r.Output;
  EXPECT_FALSE(r.Preview);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(ShowPreviewTest, UnwritableFolderFailsWithoutHint) {
  ASSERT_FALSE(Call(R"({"title":"周报"})").IsError);
  fs::path inst = data_ / "preview" / "inst1";
  // Read and execute still let stat look the name up and report it absent, while creating a file
  // is denied. The failure thus comes from the create step and not from stat.
  fs::permissions(inst, fs::perms::owner_read | fs::perms::owner_exec);
  // Declared outside the lambda so that the result is still there for the checks. The call runs on
  // an unprivileged thread because root is not held back by permission bits.
  core::ToolResult r;
  ::testing::fixtures::OnUnprivilegedThread([&] { r = Call(R"({"title":"周报","path":"new.html"})"); });
  // Given back so that the temporary folder can be removed afterwards.
  fs::permissions(inst, fs::perms::owner_all);
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(kit::HasPrefix(r.Output, "tool ShowPreview execute: create preview new.html: open ")) << r.Output;
  EXPECT_FALSE(r.Preview);
}

TEST(ShowPreviewSpec, Spec) {
  // Null collaborators do here, since they are checked in Run and the test asks only for the
  // declaration.
  core::ToolSpec s = ShowPreviewTool(nullptr, nullptr).Spec();
  EXPECT_EQ(s.Name, "ShowPreview");
  EXPECT_EQ(s.Permission, "auto");
  EXPECT_FALSE(s.Parallel);
  // The path must stay out of this list, because leaving it out selects index.html.
  EXPECT_EQ(s.Parameters.Get()["required"], kit::JSON::array({"title"}));
  EXPECT_EQ(s.Parameters.Get()["properties"]["path"]["type"], "string");
}

}  // namespace
}  // namespace harness::tool::builtin
