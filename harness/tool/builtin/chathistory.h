// The SearchChatHistory tool: finds the user's past main instances by a
// keyword in their title, label or messages and gives one page of short
// records about them. It reads through a ChatHistoryLister (the history
// service in the server); it keeps no state, so calls may run in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "harness/core/tool.h"
#include "harness/persist/history.h"
#include "harness/port/history.h"
#include "harness/tool/builtin/frame.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// What SearchChatHistory needs of the history service. Must be safe to call
// from several threads at once.
using ChatHistoryLister = port::ChatHistoryLister;

// Largest page, and the page size when the call names none.
inline constexpr int64_t kChatHistoryMaxLimit = 10;

class SearchChatHistory final : public Declared<SearchChatHistory> {
 public:
  static constexpr char kName[] = "SearchChatHistory";
  static constexpr char kDescription[] =
      "按标题和消息内容模糊搜索以往的聊天会话；用 limit 与 offset 分页，"
      "limit 最大 10。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema();
  // A null lister is accepted: every call then fails with
  // "chat history lister is not configured".
  explicit SearchChatHistory(std::shared_ptr<ChatHistoryLister> lister) : lister_(std::move(lister)) {}
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

 private:
  std::shared_ptr<ChatHistoryLister> lister_;
};

std::shared_ptr<SearchChatHistory> NewSearchChatHistory(std::shared_ptr<ChatHistoryLister> lister);

}  // namespace harness::tool::builtin
