#include "harness/provider/mode/router.h"

namespace harness::provider::mode {

kit::Result<std::shared_ptr<Router>> Router::New(std::shared_ptr<core::Completer> responses,
                                                 std::shared_ptr<core::Completer> completions) {
  if (!responses) return kit::Fail("responses completer is required");
  if (!completions) return kit::Fail("completions completer is required");
  return std::shared_ptr<Router>(new Router(std::move(responses), std::move(completions)));
}

kit::Result<core::CompleteResult> Router::Complete(const kit::Context& ctx, const core::CompleteRequest& req,
                                                   core::Emitter* emit) {
  if (req.ChatMode.empty()) return kit::Fail("chat_mode is required");
  if (req.ChatMode == core::kChatModeResponses) return responses_->Complete(ctx, req, emit);
  if (req.ChatMode == core::kChatModeCompletions) return completions_->Complete(ctx, req, emit);
  return kit::Failf("unknown chat_mode: {}", req.ChatMode);
}

}  // namespace harness::provider::mode
