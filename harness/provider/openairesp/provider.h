// Provider: the Completer for models in chat mode "responses". One call is
// one streamed "responses" request with the instructions, the new input of
// the turn, the tools and the previous response id; the endpoint keeps the
// conversation under that id. Without one, the earlier conversation is sent
// as input items first, so that the model never loses it. Typed stream
// events become live events; the result comes from the final response.
// Provider and APIClient hold no mutable state and serve every thread; a
// streamFeed belongs to one call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "harness/core/event.h"
#include "harness/core/list.h"
#include "harness/core/message.h"
#include "harness/core/model.h"
#include "harness/core/tool.h"
#include "harness/provider/budget.h"
#include "kit/json.h"

namespace harness::provider::openairesp {

// The state of one streamed call.
class streamFeed {
 public:
  explicit streamFeed(core::Emitter* emit) : emit(emit) {}

  // Takes one stream event by its "type"; unknown types are ignored.
  kit::Status handle(const kit::OrderedJSON& ev);
  void closeThinking();

  core::Emitter* emit;
  std::map<std::string, core::ToolCall> calls;  // by output item id
  std::set<std::string> deltaStarted;           // items with an arguments delta
  bool hadThinking = false;
  bool thinkingClosed = false;
  bool generated = false;
  kit::OrderedJSON final;  // the response of "response.completed"
  bool sawCompleted = false;
  AnswerBudget budget;  // the deltas and calls streamed so far

 private:
  kit::Status handleOutputItem(const kit::OrderedJSON& item);
  // Counts what a change of the call adds: its new bytes, and kCallCost for
  // a call not seen before.
  kit::Status takeCall(const std::string& item_id, size_t added);
  void upsertCall(const std::string& item_id, const std::function<void(core::ToolCall&)>& change);
  void emitPending(const core::ToolCall& call);
  void emitGenerating();
};

// Streams a request and gives its finished feed.
class responseCaller {
 public:
  virtual ~responseCaller() = default;
  virtual kit::Result<streamFeed> Call(const kit::Context& ctx, const core::CompleteRequest& req,
                                       core::Emitter* emit) = 0;
};

// The caller over the model API client.
class APIClient : public responseCaller {
 public:
  kit::Result<streamFeed> Call(const kit::Context& ctx, const core::CompleteRequest& req,
                               core::Emitter* emit) override;
};

class Provider : public core::Completer {
 public:
  Provider() : caller_(std::make_shared<APIClient>()) {}
  explicit Provider(std::shared_ptr<responseCaller> caller) : caller_(std::move(caller)) {}

  kit::Result<core::CompleteResult> Complete(const kit::Context& ctx, const core::CompleteRequest& req,
                                             core::Emitter* emit) override;

 private:
  const std::shared_ptr<responseCaller> caller_;
};

kit::Status validateRequest(const core::CompleteRequest& req);
// The request body before the extra body is merged.
kit::Result<kit::OrderedJSON> buildParams(const core::CompleteRequest& req);
// "input": the tool outputs, the user text as a string, or the user item
// with images. Without a previous response id the earlier conversation
// comes first, as message and function call items, and "input" is a list.
kit::Result<kit::OrderedJSON> BuildInput(const core::CompleteRequest& req);
// Function tools; a hosted tool is refused.
kit::Result<kit::OrderedJSON> ToTools(const core::List<core::ToolSpec>& specs);
// The result of the final response; an answer past kit::kModelAnswerBytes
// fails as a streamed one does.
kit::Result<core::CompleteResult> resultFromFeed(const streamFeed& feed);

}  // namespace harness::provider::openairesp
