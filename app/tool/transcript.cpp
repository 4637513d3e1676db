/*
 * Turns one tool call into one request to the transcript service and the service's answer into the
 * tool's output. A call passes through checks in a fixed order: the service is present, the
 * arguments decode, at least one input is not blank. Only then is the service asked, and the first
 * failure ends the call with its own message.
 */
#include "app/tool/transcript.h"

#include <string>
#include <utility>

#include "app/tool/util.h"

namespace app::tool {

namespace {

using harness::core::ToolResult;

// The recognition polls for up to about four minutes; the limit leaves room.
constexpr std::chrono::seconds kTranscriptTimeout{900};

struct TranscriptArgs {
  std::string aweme_id;
  std::string url;
  // Ties each JSON key to its member for decodeArgs; a key that is left out leaves its string
  // empty, which Run treats like a blank one.
  void Fields(ArgFields& f) {
    f("aweme_id", aweme_id);
    f("url", url);
  }
};

// Checked on each call rather than at construction, so the tool can be built and its schema listed
// without a service.
kit::Status requireTranscripts(const transcript::Transcripts* api) {
  if (!api) return kit::Fail("transcript service is not configured");
  return {};
}

class ExtractTranscript final : public harness::tool::builtin::Declared<ExtractTranscript> {
 public:
  explicit ExtractTranscript(std::shared_ptr<transcript::Transcripts> api) : api_(std::move(api)) {}

  static constexpr char kName[] = "ExtractTranscript";
  static constexpr char kDescription[] =
      "提取口播文案。用户贴了在线音频下载地址就传 url；否则传已分析作品的 aweme_id。识别 API "
      "只收在线音频，不能转本地文件。";
  static constexpr bool kParallel = false;
  static constexpr std::chrono::seconds kTimeout = kTranscriptTimeout;
  static kit::JSON Schema() {
    return objectSchema(
        {{.key = "aweme_id", .type = "string", .description = "已分析作品的 aweme_id；用户未贴音频地址时使用"},
         {.key = "url", .type = "string", .description = "用户粘贴的在线音频下载地址（http/https）"}});
  }

  kit::Result<ToolResult> Run(const kit::Context& ctx, std::string_view raw) {
    if (auto st = requireTranscripts(api_.get()); !st) return kit::Fail(st.error());
    TranscriptArgs args;
    if (auto st = decodeArgs(raw, args); !st) return kit::Fail(st.error());
    // Trimming comes before the emptiness check, so a url of three spaces counts as absent and the
    // aweme_id is used.
    transcript::Input in{.AwemeID = trimmed(args.aweme_id), .URL = trimmed(args.url)};
    if (in.AwemeID.empty() && in.URL.empty()) return kit::Fail("aweme_id or url is required");
    // The service takes the address whenever one is given.
    auto got = api_->Extract(ctx, in);
    if (!got) return kit::Fail(got.error());
    ToolResult r;
    r.Output = transcript::ResultJSON(*got);
    return r;
  }

 private:
  const std::shared_ptr<transcript::Transcripts> api_;
};

}  // namespace

std::shared_ptr<harness::core::Tool> NewExtractTranscript(std::shared_ptr<transcript::Transcripts> api) {
  return std::make_shared<ExtractTranscript>(std::move(api));
}

}  // namespace app::tool
