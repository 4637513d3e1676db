// Router: the Completer every agent run calls. It picks, per call, the
// provider that serves the request's chat mode ("responses" or
// "completions") and hands the call over unchanged; what comes back (the
// streamed deltas, the answer, tool arguments, the error) has the process's
// secrets masked (kit/secretregistry.h), since a model may repeat one it
// saw. Immutable after New, so concurrent calls need no lock.
#pragma once

#include <memory>

#include "harness/core/event.h"
#include "harness/core/model.h"

namespace harness::provider::mode {

class Router : public core::Completer {
 public:
  // Errors: "responses completer is required", "completions completer is
  // required", checked in this order.
  static kit::Result<std::shared_ptr<Router>> New(std::shared_ptr<core::Completer> responses,
                                                  std::shared_ptr<core::Completer> completions);

  // Fails with "chat_mode is required" or "unknown chat_mode: %s" before any
  // provider is called; a provider's result and error pass through masked.
  kit::Result<core::CompleteResult> Complete(const kit::Context& ctx, const core::CompleteRequest& req,
                                             core::Emitter* emit) override;

 private:
  Router(std::shared_ptr<core::Completer> responses, std::shared_ptr<core::Completer> completions)
      : responses_(std::move(responses)), completions_(std::move(completions)) {}

  const std::shared_ptr<core::Completer> responses_;
  const std::shared_ptr<core::Completer> completions_;
};

}  // namespace harness::provider::mode
