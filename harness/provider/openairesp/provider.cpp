/*
 * Turns one completion request into a streamed "responses" call and the stream back into live
 * events and one result. Complete checks the request, the caller builds the body and hands every
 * parsed event to a streamFeed, and resultFromFeed then reads only the response kept from
 * "response.completed". What the feed gathers from deltas drives the live events and the size
 * budget, not the result. A failing status from a step ends the call, and bad input is refused
 * while the body is built, before anything is sent.
 */
#include "harness/provider/openairesp/provider.h"

#include "harness/provider/apiclient.h"
#include "harness/provider/fields.h"
#include "harness/provider/toolname.h"
#include "kit/log.h"

namespace harness::provider::openairesp {

using kit::OrderedJSON;

namespace {

// A null emitter makes this a no-op, so the feed can emit without checking for one.
void Emit(core::Emitter* emit, const char* type, std::string text = {}) {
  if (!emit) return;
  core::Event ev;
  ev.Type = type;
  ev.Text = std::move(text);
  emit->Emit(std::move(ev));
}

// The text part goes first and is left out when empty. One image without a URL fails the whole
// item. Both callers make sure there is text or an image, so the content list is not empty.
kit::Result<OrderedJSON> UserItem(std::string_view text, const core::List<core::ImageInput>& images) {
  OrderedJSON content = OrderedJSON::array();
  if (!text.empty()) content.push_back({{"type", "input_text"}, {"text", text}});
  for (const auto& img : images) {
    if (img.URL.empty()) return kit::Failf("image url is required: {}", img.Name);
    content.push_back({{"type", "input_image"}, {"image_url", img.URL}, {"detail", "auto"}});
  }
  return OrderedJSON{{"role", "user"}, {"content", std::move(content)}};
}

// The call_id is what ties the output to its call. An empty output is still sent, as "", so that
// the call does not stay unanswered.
OrderedJSON OutputItem(std::string_view call_id, std::string_view output) {
  return {{"type", "function_call_output"}, {"call_id", call_id}, {"output", output}};
}

// The arguments stay a string of JSON text: {"p":1} goes out as "{\"p\":1}", not as a nested
// object.
OrderedJSON CallItem(std::string_view call_id, std::string_view name, std::string_view arguments) {
  return {{"type", "function_call"}, {"call_id", call_id}, {"name", name}, {"arguments", arguments}};
}

// The input of this turn alone.
kit::Result<OrderedJSON> NewInput(const core::CompleteRequest& req) {
  // Tool outputs win over user text and images: when both are set, only the outputs are sent.
  if (!req.ToolOutputs.empty()) {
    OrderedJSON items = OrderedJSON::array();
    for (const auto& o : req.ToolOutputs) {
      if (o.CallID.empty()) return kit::Fail("function output call_id is required");
      items.push_back(OutputItem(o.CallID, o.Output));
    }
    return items;
  }
  // Text alone stays a plain string; with images it becomes a list of one item. BuildInput tells
  // the two shapes apart with is_string.
  if (!req.UserText.empty() && req.UserImages.empty()) return OrderedJSON(req.UserText);
  if (!req.UserImages.empty()) {
    auto item = UserItem(req.UserText, req.UserImages);
    if (!item) return kit::Fail(item.error());
    return OrderedJSON::array({std::move(*item)});
  }
  return kit::Fail("user text or tool outputs are required");
}

// The conversation before this turn's input, as input items. The new user
// message closes the list in a user turn, and the tool messages of the
// outputs now fed back close it in a tool turn: those give their calls here
// and their outputs in the new input.
kit::Result<OrderedJSON> HistoryItems(const core::CompleteRequest& req) {
  // Calls whose output arrives with this turn. NewInput sends those outputs, so the history must
  // give the call alone or the output would appear twice.
  std::set<std::string> fed_back;
  for (const auto& o : req.ToolOutputs) fed_back.insert(o.CallID);
  size_t count = req.Messages.size();
  // The last user message is the text NewInput already sends, so it is cut here: user, assistant,
  // user gives a count of 2. The test for count > 0 keeps the unsigned index from wrapping on an
  // empty list.
  if (req.ToolOutputs.empty() && count > 0 && req.Messages[count - 1].Role == core::kMessageUser) --count;

  OrderedJSON items = OrderedJSON::array();
  std::set<std::string> called;
  for (size_t i = 0; i < count; ++i) {
    const core::Message& m = req.Messages[i];
    if (m.Role == core::kMessageUser) {
      if (m.Content.empty() && m.Images.empty()) continue;
      if (m.Images.empty()) {
        items.push_back({{"role", "user"}, {"content", m.Content}});
        continue;
      }
      auto item = UserItem(m.Content, m.Images);
      if (!item) return kit::Fail(item.error());
      items.push_back(std::move(*item));
    } else if (m.Role == core::kMessageAssistant) {
      // An assistant message without text adds nothing; the calls are taken from the tool
      // messages.
      if (!m.Content.empty()) items.push_back({{"role", "assistant"}, {"content", m.Content}});
    } else if (m.Role == core::kMessageTool) {
      // Without a call id neither the call nor its output could be matched, so the message is
      // skipped.
      if (!m.ToolCall || m.ToolCall->CallID.empty()) continue;
      const core::ToolCall& c = *m.ToolCall;
      // One tool message gives two items, the call and then its output. If c1 is being fed back
      // now, only the call is added here and the output follows at the end of the input.
      items.push_back(CallItem(c.CallID, c.Name, c.Arguments));
      called.insert(c.CallID);
      if (!fed_back.contains(c.CallID)) items.push_back(OutputItem(c.CallID, m.Content));
    } else {
      // An unknown role fails the request rather than silently leaving a gap in the conversation.
      return kit::Failf("unsupported message role: {}", m.Role);
    }
  }
  // An empty list tells BuildInput to send the new input alone, which keeps a first turn with only
  // "hello" a plain string.
  if (items.empty()) return items;
  // An output fed back for a call that no message records still needs its call.
  for (const auto& o : req.ToolOutputs) {
    // These calls are appended last, still ahead of the outputs that BuildInput adds after the
    // history. The arguments are sent as an empty string.
    if (!o.CallID.empty() && !called.contains(o.CallID)) items.push_back(CallItem(o.CallID, o.Name, ""));
  }
  return items;
}

}  // namespace

// The order decides which message a request with several faults gets. Tools and input are checked
// later, in buildParams. An extra body that is an empty object passes; only null is refused.
kit::Status validateRequest(const core::CompleteRequest& req) {
  if (req.Model.empty()) return kit::Fail("model is required");
  if (req.APIKey.empty()) return kit::Fail("api key is required");
  if (req.Instructions.empty()) return kit::Fail("instructions are required");
  if (req.ExtraBody.IsNull()) return kit::Fail("extra_body is required");
  return {};
}

// One bad spec refuses the whole list. A set Type is tested before the name, so a hosted tool
// without a name is reported as hosted.
kit::Result<OrderedJSON> ToTools(const core::List<core::ToolSpec>& specs) {
  OrderedJSON out = OrderedJSON::array();
  for (const auto& s : specs) {
    if (!s.Type.empty()) return kit::Failf("unsupported hosted tool type: {}", s.Type);
    if (s.Name.empty()) return kit::Fail("function tool name is required");
    out.push_back({{"type", "function"},
                   {"name", s.Name},
                   {"description", s.Description},
                   {"parameters", OrderedJSON(s.Parameters.Get())},
                   {"strict", false}});
  }
  return out;
}

// The new input is built first, so its errors come before those of the history. With a previous
// response id the messages are not even read, and a bad role among them goes unnoticed.
kit::Result<OrderedJSON> BuildInput(const core::CompleteRequest& req) {
  auto input = NewInput(req);
  if (!input) return input;
  if (!req.PreviousResponseID.empty() || req.Messages.empty()) return input;
  auto history = HistoryItems(req);
  if (!history) return kit::Fail(history.error());
  if (history->empty()) return input;
  OrderedJSON items = std::move(*history);
  // A bare string cannot stand in a list of items, so "hello" becomes
  // {"role":"user","content":"hello"} here.
  if (input->is_string()) {
    items.push_back({{"role", "user"}, {"content", std::move(*input)}});
  } else {
    for (auto& item : *input) items.push_back(std::move(item));
  }
  return items;
}

// Tools are converted before the input, so a tool error hides an input error. The keys go out in
// the order they are set here, and the tests compare the body byte for byte.
kit::Result<OrderedJSON> buildParams(const core::CompleteRequest& req) {
  auto tools = ToTools(req.Tools);
  if (!tools) return kit::Fail(tools.error());
  auto input = BuildInput(req);
  if (!input) return kit::Fail(input.error());
  OrderedJSON body = {{"model", req.Model}, {"instructions", req.Instructions}};
  // The id and the tools are left out when empty instead of being sent as empty values.
  if (!req.PreviousResponseID.empty()) body["previous_response_id"] = req.PreviousResponseID;
  body["input"] = std::move(*input);
  if (!tools->empty()) body["tools"] = std::move(*tools);
  body["stream"] = true;
  return body;
}

// Created, queued and in_progress events all lead here; the flag lets only the first one through.
void streamFeed::emitGenerating() {
  if (generated) return;
  generated = true;
  Emit(emit, core::kEventGenerating);
}

// Can be called at any point: it does nothing before any reasoning was seen, and nothing again
// once the thinking was closed.
void streamFeed::closeThinking() {
  if (!hadThinking || thinkingClosed) return;
  thinkingClosed = true;
  Emit(emit, core::kEventThinkingDone);
}

// Sends the whole call as known so far, not just the change. Until a call id is known nothing goes
// out, and the open thinking is closed first so that its end comes before the tool event.
void streamFeed::emitPending(const core::ToolCall& call) {
  if (call.CallID.empty()) return;
  closeThinking();
  if (!emit) return;
  core::Event ev;
  ev.Type = core::kEventToolPending;
  ev.ToolCall = call;
  emit->Emit(std::move(ev));
}

// Call takeCall before this: it recognises a new call by its absence from the map, and try_emplace
// adds it here.
void streamFeed::upsertCall(const std::string& item_id, const std::function<void(core::ToolCall&)>& change) {
  auto [it, fresh] = calls.try_emplace(item_id);
  if (fresh) it->second.ID = item_id;
  change(it->second);
  emitPending(it->second);
}

// A first delta of 5 bytes for an unknown item costs 5 + kCallCost; a second one of 5 costs just
// 5. The fixed cost bounds the number of calls even if they carry hardly any text.
kit::Status streamFeed::takeCall(const std::string& item_id, size_t added) {
  return budget.Take(added + (calls.contains(item_id) ? 0 : kCallCost));
}

namespace {

// Bytes that replacing old with a text of size now adds.
size_t Grown(const std::string& old, size_t now) { return now > old.size() ? now - old.size() : 0; }

}  // namespace

// Serves both the added and the done event of an item, so it may run twice for one call. A
// reasoning item only marks that there was thinking, which lets Call close it even if no reasoning
// text came.
kit::Status streamFeed::handleOutputItem(const OrderedJSON& item) {
  std::string type = String(item, "type");
  if (type == "reasoning") {
    hadThinking = true;
    return {};
  }
  if (type != "function_call") return {};
  std::string id = String(item, "id");
  if (id.empty()) return kit::Fail("function_call missing item id");
  std::string call_id = String(item, "call_id");
  std::string name = String(item, "name");
  // Once deltas have begun, the arguments of the item are ignored. Otherwise a full text taken
  // from the item would have the next delta appended to it.
  std::string arguments = deltaStarted.contains(id) ? std::string() : String(item, "arguments");
  auto known = calls.find(id);
  // Arguments count only by their growth: 4 bytes stored and 7 arriving add 3. The ids and the
  // name are counted each time the item is seen.
  size_t added = id.size() + call_id.size() + name.size() +
                 (known == calls.end() ? arguments.size() : Grown(known->second.Arguments, arguments.size()));
  if (auto st = takeCall(id, added); !st) return st;
  // Empty fields do not erase what an earlier event gave. The lambda runs once, inside upsertCall,
  // so it may move the captured strings.
  upsertCall(id, [&](core::ToolCall& c) {
    c.ID = id;
    if (!call_id.empty()) c.CallID = std::move(call_id);
    if (!name.empty()) c.Name = std::move(name);
    if (!arguments.empty()) c.Arguments = std::move(arguments);
  });
  return {};
}

// A failing status returned here stops the read of the stream. Text already emitted stays emitted,
// as events are not taken back.
kit::Status streamFeed::handle(const OrderedJSON& ev) {
  const std::string type = String(ev, "type");
  if (type == "error") {
    std::string message = String(ev, "message");
    kit::Log("responses stream error event: {}", message);
    return kit::Failf("responses stream error: {}", message);
  }
  if (type == "response.failed") {
    const OrderedJSON& response = Object(ev, "response");
    const OrderedJSON& error = Object(response, "error");
    std::string message = String(error, "message");
    // The message is looked for in response.error, then in the event itself, and last replaced by
    // a fixed text so that the error is never blank.
    if (message.empty()) message = String(ev, "message");
    if (message.empty()) message = "responses failed without message";
    kit::Log("responses failed: {} {}", message, kit::Dump(error, {.escape_html = false}));
    return kit::Failf("responses failed: {}", message);
  }
  if (type == "response.created" || type == "response.queued" || type == "response.in_progress") {
    emitGenerating();
    return {};
  }
  if (type == "response.completed") {
    // Kept whole for resultFromFeed. The separate flag lets Call tell a stream that never
    // completed from a completed response without an id.
    final = Object(ev, "response");
    sawCompleted = true;
    return {};
  }
  if (type == "response.incomplete") {
    // An incomplete answer fails the call, even when part of its text has already been shown.
    const OrderedJSON& details = Object(Object(ev, "response"), "incomplete_details");
    std::string reason = String(details, "reason");
    std::string shown = kit::Dump(details, {.escape_html = false});
    if (!reason.empty()) {
      kit::Log("responses incomplete: {} {}", reason, shown);
      return kit::Failf("responses incomplete: {}", reason);
    }
    kit::Log("responses incomplete without reason: {}", shown);
    return kit::Fail("responses incomplete without reason");
  }
  if (type == "response.output_text.delta" || type == "response.refusal.delta") {
    // Answer text means the thinking is over, even if its done event comes later or not at all.
    closeThinking();
    if (std::string delta = String(ev, "delta"); !delta.empty()) {
      // The budget is taken before the event goes out, so the delta that passes the bound is not
      // shown.
      if (auto st = budget.Take(delta.size()); !st) return st;
      Emit(emit, core::kEventMessageDelta, std::move(delta));
    }
    return {};
  }
  if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
    if (std::string delta = String(ev, "delta"); !delta.empty()) {
      if (auto st = budget.Take(delta.size()); !st) return st;
      hadThinking = true;
      Emit(emit, core::kEventThinkingDelta, std::move(delta));
    }
    return {};
  }
  if (type == "response.reasoning_text.done" || type == "response.reasoning_summary_text.done") {
    closeThinking();
    return {};
  }
  if (type == "response.output_item.added" || type == "response.output_item.done") {
    return handleOutputItem(Object(ev, "item"));
  }
  if (type == "response.function_call_arguments.delta") {
    std::string item_id = String(ev, "item_id");
    if (item_id.empty()) return kit::Fail("function_call_arguments.delta missing item_id");
    std::string delta = String(ev, "delta");
    if (delta.empty()) return {};
    if (auto st = takeCall(item_id, delta.size()); !st) return st;
    upsertCall(item_id, [&](core::ToolCall& c) {
      // The first delta replaces arguments the item may have brought, later ones append. An item
      // with {} followed by the deltas {"a" and :1} gives {"a":1}.
      if (deltaStarted.contains(item_id)) {
        c.Arguments += delta;
      } else {
        c.Arguments = delta;
        deltaStarted.insert(item_id);
      }
    });
    return {};
  }
  if (type == "response.function_call_arguments.done") {
    std::string item_id = String(ev, "item_id");
    if (item_id.empty()) return kit::Fail("function_call_arguments.done missing item_id");
    std::string name = String(ev, "name");
    std::string arguments = String(ev, "arguments");
    auto known = calls.find(item_id);
    // The done event repeats the whole text, so after 7 bytes of deltas the same 7 bytes add
    // nothing to the budget.
    size_t added = name.size() + (known == calls.end() ? arguments.size() : Grown(known->second.Arguments, arguments.size()));
    if (auto st = takeCall(item_id, added); !st) return st;
    // The full arguments replace the joined deltas; the name changes only if the event carries
    // one.
    upsertCall(item_id, [&](core::ToolCall& c) {
      if (!name.empty()) c.Name = std::move(name);
      c.Arguments = std::move(arguments);
    });
    return {};
  }
  return {};
}

// The body is built before the stream is opened, so a bad tool or input costs no request.
kit::Result<streamFeed> APIClient::Call(const kit::Context& ctx, const core::CompleteRequest& req,
                                        core::Emitter* emit) {
  Client client(ClientOptions{.api_key = req.APIKey, .base_url = req.BaseURL});
  auto params = buildParams(req);
  if (!params) return kit::Fail(params.error());

  streamFeed feed(emit);
  auto st = client.StreamAs("responses stream", ctx, "responses",
                            EncodeBody(std::move(*params), req.ExtraBody.Get()), nullptr,
                            [&](const OrderedJSON& ev) -> kit::Status { return feed.handle(ev); });
  if (!st) return kit::Fail(st.error());
  // A stream can end without an error and still lack its final response; there is then no result
  // to read.
  if (!feed.sawCompleted) return kit::Fail("responses stream ended without response.completed");
  // Covers reasoning that no text, call or done event has closed.
  feed.closeThinking();
  if (String(feed.final, "id").empty()) return kit::Fail("responses completed without response id");
  return feed;
}

// Uses a new budget, because the final response repeats what was streamed and counting both
// together would halve the allowed size.
kit::Result<core::CompleteResult> resultFromFeed(const streamFeed& feed) {
  core::CompleteResult r;
  r.ResponseID = String(feed.final, "id");
  AnswerBudget budget;
  for (const auto& item : Array(feed.final, "output")) {
    for (const auto& part : Array(item, "content")) {
      // Other parts, such as refusals, are left out of the result text. The texts of all items are
      // joined without a separator.
      if (String(part, "type") != "output_text") continue;
      std::string text = String(part, "text");
      if (auto st = budget.Take(text.size()); !st) return kit::Fail(st.error());
      r.Text += text;
    }
  }
  const OrderedJSON& usage = Object(feed.final, "usage");
  r.Usage.InputTokens = Integer(usage, "input_tokens");
  r.Usage.OutputTokens = Integer(usage, "output_tokens");
  r.Usage.TotalTokens = Integer(usage, "total_tokens");
  r.Usage.CachedTokens = Integer(Object(usage, "input_tokens_details"), "cached_tokens");
  // Calls are taken in a second pass but from the same budget, so text and calls together must fit
  // the bound.
  for (const auto& item : Array(feed.final, "output")) {
    if (String(item, "type") != "function_call") continue;
    core::ToolCall c{.ID = String(item, "id"),
                     .CallID = String(item, "call_id"),
                     .Name = String(item, "name"),
                     .Arguments = String(item, "arguments")};
    if (auto st = budget.Take(c.ID.size() + c.CallID.size() + c.Name.size() + c.Arguments.size() + kCallCost); !st) {
      return kit::Fail(st.error());
    }
    // An output could not be sent back for a call without an id, so one such call fails the whole
    // result.
    if (c.CallID.empty() || c.Name.empty()) return kit::Fail("function_call missing call_id or name");
    r.ToolCalls.push_back(std::move(c));
  }
  return r;
}

kit::Result<core::CompleteResult> Provider::Complete(const kit::Context& ctx, const core::CompleteRequest& req,
                                                     core::Emitter* emit) {
  // Names the endpoint would refuse go out as aliases and come back as themselves.
  if (NeedsWireToolNames(req)) {
    // Calls Complete again with the aliased request, and validation happens in that inner call.
    // The recursion ends only if the aliases no longer need replacing.
    return WithWireToolNames(req, emit, [&](const core::CompleteRequest& r, core::Emitter* e) { return Complete(ctx, r, e); });
  }
  if (auto st = validateRequest(req); !st) return kit::Fail(st.error());
  // The constructor that takes a caller accepts a null pointer, which is reported here instead of
  // being dereferenced.
  if (!caller_) return kit::Fail("responses caller is required");
  auto feed = caller_->Call(ctx, req, emit);
  if (!feed) return kit::Fail(feed.error());
  return resultFromFeed(*feed);
}

}  // namespace harness::provider::openairesp
