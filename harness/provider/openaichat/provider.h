// Provider: the Completer for models in chat mode "completions". One call is
// one streamed "chat/completions" request carrying the whole conversation;
// the chunks become live events while they arrive and the assembled answer
// is the result. The Provider holds no state: one value serves every call,
// from any number of threads.
#pragma once

#include <string_view>

#include "harness/core/event.h"
#include "harness/core/list.h"
#include "harness/core/message.h"
#include "harness/core/model.h"
#include "harness/core/tool.h"
#include "kit/json_fwd.h"

namespace harness::provider::openaichat {

class Provider : public core::Completer {
 public:
  kit::Result<core::CompleteResult> Complete(const kit::Context& ctx, const core::CompleteRequest& req,
                                             core::Emitter* emit) override;
};

// The endpoint's message list: the system message, then the conversation
// with each run of tool messages carried by the assistant message before it.
kit::Result<kit::OrderedJSON> BuildMessages(const core::CompleteRequest& req);

// A copy of the request with the tool outputs that no message answers yet
// appended as tool messages.
core::CompleteRequest mergeToolOutputs(const core::CompleteRequest& req);

kit::Result<kit::OrderedJSON> userMessage(const core::Message& m);
// runs: the tool messages that follow the assistant message.
kit::Result<kit::OrderedJSON> assistantMessage(std::string_view content, std::string_view reasoning,
                                               const std::vector<const core::Message*>& run);
// Function tools of the specs; hosted tools (non-empty Type) are skipped.
kit::Result<kit::OrderedJSON> toTools(const core::List<core::ToolSpec>& specs);
// The reasoning fragment of a delta's raw JSON text: the first non-empty
// string of "reasoning_content", "reasoning" and "thinking".
kit::Result<std::string> thinkingFromDeltaJSON(std::string_view raw);

}  // namespace harness::provider::openaichat
