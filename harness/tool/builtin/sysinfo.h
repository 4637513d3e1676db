// The system information tool: GetSystemInfo reports the local time and
// time zone, the user's language, the operating system, host, user,
// folders, processor count, the calling instance's workspace and the
// server's environment report as one indented JSON object. Prompt gives the
// same text for the "# System Info" section of an instance's instructions.
// The tool keeps only the environment service; calls may run at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "harness/core/tool.h"
#include "harness/port/prompts.h"
#include "harness/tool/builtin/frame.h"
#include "internal/envinfo/service.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// The heading the turn loop puts in front of Prompt's text.
inline constexpr char kSystemInfoHeading[] = "\n\n# System Info\n";

// Also the turn loop's system information section.
class GetSystemInfoTool final : public Declared<GetSystemInfoTool>, public port::PromptSource {
 public:
  static constexpr char kName[] = "GetSystemInfo";
  static constexpr char kDescription[] =
      "环境信息（本地时间、时区、语言、操作系统、用户、工作区、本软件运行环境）"
      "已写在每轮系统提示的 System Info 中；仅在需要重新读取时调用。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema();
  explicit GetSystemInfoTool(std::shared_ptr<const ::internal::envinfo::Service> env) : env_(std::move(env)) {}
  // Arguments are ignored (empty ones count as {}). Needs the call's
  // execution environment in ctx (core::WithEnv).
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);
  // Execute's text for empty arguments; an empty text fails ("system info
  // is empty").
  kit::Result<std::string> Prompt(const kit::Context& ctx) override;

 private:
  kit::Result<std::string> report(const kit::Context& ctx, std::string_view args) const;

  std::shared_ptr<const ::internal::envinfo::Service> env_;
};

// "envinfo is required" without the service.
kit::Result<std::shared_ptr<GetSystemInfoTool>> NewGetSystemInfo(
    std::shared_ptr<const ::internal::envinfo::Service> env);

// The user's language as a tag of the form "zh-CN", from LC_ALL,
// LC_MESSAGES or LANG (the first one set); "en-US" when none names one.
kit::Result<std::string> userLocale();
// A POSIX locale name ("zh_CN.UTF-8", "de_DE@euro") as a language tag
// ("zh-CN", "de-DE"); "en-US" for an empty name and for "C" or "POSIX".
std::string localeTag(std::string_view posix_name);
// The location name of the local time zone as the report gives it: "Local",
// or "UTC" when TZ is set but empty (the C library then uses UTC without
// zone information). The zone's abbreviation and offset are reported apart.
std::string localZoneName();

}  // namespace harness::tool::builtin
