// What the Douyin tools share: the checks, the property texts and one tool
// type made from a row of their table (name, description, schema, time
// limit, run) on the tools' frame. Private to the Douyin tool files.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/douyin_account.h"
#include "app/tool/util.h"
#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json.h"

namespace app::tool {

using app::port::DouyinAccount;

// "douyin account service is not configured" when account is null.
kit::Status requireDouyinAccount(const DouyinAccount* account);
// The trimmed text; "sec_uid is required" / "aweme_id is required" when it
// is empty.
kit::Result<std::string> requireToolSecUID(std::string_view text);
kit::Result<std::string> requireToolAwemeID(std::string_view text);

// The schema properties of the Douyin tools.
Param secUIDParam();
Param awemeIDParam();

// One Douyin tool as data. run gets the account (never null) and the raw
// arguments; the checks before it are the tool's.
struct douyinToolDef {
  std::string name;
  std::string description;
  kit::JSONValue schema;  // built once, shared by every Spec
  std::chrono::seconds timeout{0};
  std::function<kit::Result<harness::core::ToolResult>(DouyinAccount&, const kit::Context&, std::string_view raw)> run;
};

class douyinTool final : public harness::tool::builtin::DeclaredRow<douyinTool> {
 public:
  douyinTool(std::shared_ptr<DouyinAccount> api, std::shared_ptr<const douyinToolDef> def);

  kit::Result<harness::core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

 private:
  const std::shared_ptr<DouyinAccount> api_;
  const std::shared_ptr<const douyinToolDef> def_;
};

// The tools of the saved analyses and the live tools, each list in its own
// order (DouyinAccountTools interleaves them).
std::vector<std::shared_ptr<const douyinToolDef>> accountToolDefs();
std::vector<std::shared_ptr<const douyinToolDef>> fansChartToolDefs();
std::vector<std::shared_ptr<const douyinToolDef>> liveToolDefs();

}  // namespace app::tool
