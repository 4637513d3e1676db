// ExtractTranscript over the real transcript service, whose audio source
// and recognition are scripted here: the tool's schema, the argument checks and
// which input the text comes from.
#include "app/tool/transcript.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "harness/tool/registry.h"
#include "kit/json.h"

namespace app::tool {
namespace {

class ScriptedSource : public transcript::AudioSource {
 public:
  kit::Result<std::string> ResolveAudioPlayURL(const kit::Context&, std::string_view aweme_id,
                                               std::string_view) override {
    std::lock_guard l(mu);
    // Recording each id lets a test prove that the source was not consulted at all, not just that
    // its answer went unused.
    asked.push_back(std::string(aweme_id));
    // A fixed address, different from those the tests paste, so the address the recognition
    // receives shows which input it came from.
    return std::string("https://cdn.example/work.mp3");
  }
  std::mutex mu;
  std::vector<std::string> asked;  // guarded by mu
};

class ScriptedASR : public transcript::API {
 public:
  kit::Result<std::string> TranscribeAudio(const kit::Context&, std::string_view url) override {
    std::lock_guard l(mu);
    urls.push_back(std::string(url));
    // The blanks and the newline around the text are deliberate: the expected outputs have none,
    // so the tests also check that the text is trimmed.
    return std::string("  大家好，今天聊露营。\n");
  }
  std::mutex mu;
  std::vector<std::string> urls;  // guarded by mu
};

class ExtractTranscriptTest : public ::testing::Test {
 protected:
  // Executes the tool directly, not through a runner, so a refusal comes back as a failed Result
  // with its bare message, without the "tool ... execute:" prefix.
  kit::Result<harness::core::ToolResult> Call(std::string_view args) {
    return tool_->Execute(kit::Context::Background(), args);
  }

  // source_ and asr_ must stay declared before tool_, whose initialiser reads them. gtest builds a
  // new fixture for each test, so the recorded lists start empty.
  std::shared_ptr<ScriptedSource> source_ = std::make_shared<ScriptedSource>();
  std::shared_ptr<ScriptedASR> asr_ = std::make_shared<ScriptedASR>();
  std::shared_ptr<harness::core::Tool> tool_ = NewExtractTranscript(transcript::Service::New(source_, asr_).value());
};

TEST_F(ExtractTranscriptTest, SpecAsTheModelSeesIt) {
  auto spec = tool_->Spec();
  EXPECT_EQ(spec.Name, "ExtractTranscript");
  EXPECT_EQ(spec.Description,
            "提取口播文案。用户贴了在线音频下载地址就传 url；否则传已分析作品的 aweme_id。识别 API "
            "只收在线音频，不能转本地文件。");
  // Compared as parsed JSON, so the spacing and line breaks of the literal do not matter.
  EXPECT_EQ(spec.Parameters.Get(),
            kit::ParseJSON(R"({"type":"object","properties":{
              "aweme_id":{"type":"string","description":"已分析作品的 aweme_id；用户未贴音频地址时使用"},
              "url":{"type":"string","description":"用户粘贴的在线音频下载地址（http/https）"}}})")
                .value());
  EXPECT_EQ(spec.Permission, "auto");
  EXPECT_FALSE(spec.Parallel);
  EXPECT_EQ(spec.Timeout, std::chrono::seconds(900));
  EXPECT_TRUE(spec.Type.empty());
  // The tool itself carries no group; the registry supplies it at registration, as the last check
  // shows.
  EXPECT_TRUE(spec.Group.empty());

  auto reg = harness::tool::NewRegistry();
  ASSERT_TRUE(reg->RegisterApp(tool_, kTranscriptGroup));
  EXPECT_EQ(reg->ListAll().at(0).Group, "transcript");
}

// With both inputs given, the source is never asked, and the address reaches both the recognition
// and the output without its surrounding spaces.
TEST_F(ExtractTranscriptTest, TheAddressWinsOverTheWork) {
  auto r = Call(R"({"url":" https://media.example/a.mp3 ","aweme_id":"7350"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, R"({"url":"https://media.example/a.mp3","text":"大家好，今天聊露营。"})");
  EXPECT_FALSE(r->IsError);
  EXPECT_TRUE(source_->asked.empty());
  EXPECT_EQ(asr_->urls, std::vector<std::string>{"https://media.example/a.mp3"});
}

// A url of spaces must not block the id. The id is trimmed before the source sees it, the resolved
// address goes to the recognition, and the output names the work instead of that address.
TEST_F(ExtractTranscriptTest, ABlankAddressLeavesTheWork) {
  auto r = Call(R"({"url":"   ","aweme_id":" 7350 "})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, R"({"aweme_id":"7350","text":"大家好，今天聊露营。"})");
  EXPECT_EQ(source_->asked, std::vector<std::string>{"7350"});
  EXPECT_EQ(asr_->urls, std::vector<std::string>{"https://cdn.example/work.mp3"});
}

TEST_F(ExtractTranscriptTest, Refusals) {
  // The third row also shows that an unknown key is ignored and that an escaped tab counts as
  // blank. The file row carries an id as well: a bad url is refused, not passed over in favour of
  // the work.
  const struct {
    std::string args, error;
  } cases[] = {
      {"", "aweme_id or url is required"},
      {"{}", "aweme_id or url is required"},
      {R"({"url":" ","aweme_id":"\t","other":1})", "aweme_id or url is required"},
      {R"({"url":"ftp://media.example/a.mp3"})", "transcript url must be http or https: ftp://media.example/a.mp3"},
      {R"({"url":"file:///etc/passwd","aweme_id":"7"})", "transcript url must be http or https: file:///etc/passwd"},
      {R"({"url":"https:///a.mp3"})", "transcript url host is required: https:///a.mp3"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().message(), c.error) << c.args;
  }
  // The first two are valid JSON of the wrong type: the number 7350 is not converted to a string.
  // The others are an array where an object is needed and a cut-off object.
  for (const char* args : {R"({"aweme_id":7350})", R"({"url":["https://a/b"]})", "[]", "{"}) {
    auto r = Call(args);
    ASSERT_FALSE(r) << args;
    EXPECT_TRUE(r.error().message().starts_with("decode tool args: ")) << r.error().message();
  }
  // Checked after all the cases, so it covers every refusal above: none got as far as the source
  // or the recognition.
  EXPECT_TRUE(source_->asked.empty());
  EXPECT_TRUE(asr_->urls.empty());
}

// The argument text could not be decoded either, so getting the service message proves which check
// comes first.
TEST(ExtractTranscriptNoServiceTest, SaysSoBeforeReadingItsArguments) {
  auto r = NewExtractTranscript(nullptr)->Execute(kit::Context::Background(), "not json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transcript service is not configured");
}

}  // namespace
}  // namespace app::tool
