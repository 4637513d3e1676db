/*
 * Turns a conversation request into one streamed chat completions call and folds the reply's
 * chunks back into a single result. Complete checks the request, lets mergeToolOutputs and
 * BuildMessages shape the conversation and toTools the tools, then has the client hand each chunk
 * to a Stream that lives on the stack for that call. Stream::Chunk emits events while it
 * accumulates; Stream::Finish may run after the stream has succeeded and checks that the answer is
 * whole. Failures travel as kit::Result or kit::Status values, and the first one ends the call.
 */
#include "harness/provider/openaichat/provider.h"

#include <map>
#include <set>

#include "harness/provider/apiclient.h"
#include "harness/provider/budget.h"
#include "harness/provider/fields.h"
#include "harness/provider/toolname.h"
#include "kit/json.h"
#include "kit/log.h"

namespace harness::provider::openaichat {

using kit::OrderedJSON;

namespace {

// The message that answers one call, in the endpoint's format.
OrderedJSON ToolMessage(const core::Message& m) {
  return {{"role", "tool"}, {"content", m.Content}, {"tool_call_id", m.ToolCall ? m.ToolCall->CallID : ""}};
}

// Reasoning of a parsed delta (see thinkingFromDeltaJSON).
kit::Result<std::string> ThinkingFromDelta(const OrderedJSON* delta) {
  // A missing or null delta means no reasoning and is not an error, so a chunk without one passes
  // quietly.
  if (!delta || delta->is_null()) return std::string();
  if (!delta->is_object()) {
    return kit::Failf("parse chat delta extras: want a JSON object, got {}", kit::JSONTypeName(*delta));
  }
  // The key order is the precedence: reasoning_content "a" next to reasoning "b" gives "a". A
  // value that is not a string reads as empty, so {"reasoning_content":5,"reasoning":"r"} falls
  // through to "r".
  for (const char* key : {"reasoning_content", "reasoning", "thinking"}) {
    std::string v = String(*delta, key);
    if (!v.empty()) return v;
  }
  return std::string();
}

// Events are optional: with a null emitter this does nothing, so callers need no check of their
// own.
void Emit(core::Emitter* emit, const char* type, std::string text = {}) {
  if (!emit) return;
  core::Event ev;
  ev.Type = type;
  ev.Text = std::move(text);
  emit->Emit(std::move(ev));
}

// The state of one streamed call.
class Stream {
 public:
  explicit Stream(core::Emitter* emit) : emit_(emit) {}

  // Takes one chunk in a fixed order: id and usage, reasoning, text, tool calls. That order
  // decides the order of events when one chunk carries several of them.
  kit::Status Chunk(const OrderedJSON& chunk) {
    // A chunk without an id leaves the earlier one standing. Finish fails if none ever came.
    if (std::string id = String(chunk, "id"); !id.empty()) response_id_ = std::move(id);
    const OrderedJSON& usage = Object(chunk, "usage");
    // Usage is replaced as a block, not summed, and a chunk with no positive total leaves the
    // earlier numbers untouched.
    if (Integer(usage, "total_tokens") > 0) {
      usage_.InputTokens = Integer(usage, "prompt_tokens");
      usage_.OutputTokens = Integer(usage, "completion_tokens");
      usage_.TotalTokens = Integer(usage, "total_tokens");
      usage_.CachedTokens = Integer(Object(usage, "prompt_tokens_details"), "cached_tokens");
    }
    const OrderedJSON& choices = Array(chunk, "choices");
    // Usage has been read by now, so a chunk with usage and no choices is complete here.
    if (choices.empty()) return {};
    const OrderedJSON* delta = Member(choices[0], "delta");

    // Runs before the object check below because it turns a delta of the wrong type, such as a
    // string, into an error. That later check then returns quietly just for a missing or null
    // delta.
    auto thinking = ThinkingFromDelta(delta);
    if (!thinking) {
      kit::Log("thinking from delta: {}", thinking.error());
      return kit::Fail(kit::Wrap(thinking.error(), "thinking from delta"));
    }
    if (!thinking->empty()) {
      // The budget is charged before the fragment is stored or emitted, so one that passes the
      // bound is neither kept nor shown. Text and tool calls draw on the same budget_.
      if (auto st = budget_.Take(thinking->size()); !st) return st;
      kit::AppendBounded(reasoning_, *thinking, kit::kModelAnswerBytes);
      Emit(emit_, core::kEventThinkingDelta, *thinking);
      thinking_started_ = true;
    }
    if (!delta || !delta->is_object()) return {};

    if (std::string content = String(*delta, "content"); !content.empty()) {
      if (auto st = budget_.Take(content.size()); !st) return st;
      // Listeners must see the end of thinking before the first text.
      CloseThinking();
      kit::AppendBounded(text_, content, kit::kModelAnswerBytes);
      Emit(emit_, core::kEventMessageDelta, std::move(content));
    }
    for (const auto& entry : Array(*delta, "tool_calls")) {
      // The index ties the fragments of one call together. Later fragments may bring just
      // arguments, which is why an empty id or name below does not overwrite the stored one.
      const int64_t index = Integer(entry, "index");
      std::string id = String(entry, "id");
      const OrderedJSON& fn = Object(entry, "function");
      std::string name = String(fn, "name");
      std::string arguments = String(fn, "arguments");
      // Must be computed before calls_[index] creates the entry, or a new call would not be
      // charged kCallCost. A first fragment with id "call_a", name "Read" and four bytes of
      // arguments costs 6 + 4 + 4 + kCallCost; a follow-up with six bytes of arguments costs 6.
      size_t cost = id.size() + name.size() + arguments.size() + (calls_.contains(index) ? 0 : kCallCost);
      if (auto st = budget_.Take(cost); !st) return st;
      core::ToolCall& call = calls_[index];
      if (!id.empty()) {
        call.ID = id;
        call.CallID = std::move(id);
      }
      if (!name.empty()) call.Name = std::move(name);
      call.Arguments += arguments;
      // Sent again for each fragment once id and name are known, with the arguments gathered so
      // far. Fragments before that point grow the call silently.
      if (!call.CallID.empty() && !call.Name.empty() && emit_) {
        CloseThinking();
        core::Event ev;
        ev.Type = core::kEventToolPending;
        ev.ToolCall = call;
        emit_->Emit(std::move(ev));
      }
    }
    return {};
  }

  // Closes thinking first, so an answer made of reasoning alone still gets its done event, then
  // refuses an answer without an id or with incomplete calls.
  kit::Result<core::CompleteResult> Finish() {
    CloseThinking();
    if (response_id_.empty()) return kit::Fail("chat completions stream ended without completion id");
    core::CompleteResult r;
    r.ResponseID = response_id_;
    r.Text = text_;
    r.ReasoningContent = reasoning_;
    r.Usage = usage_;
    // Indexes must run from 0 without gaps. A single call stored under index 1 gives size 1, so
    // the lookup of 0 fails; otherwise the calls come out in index order.
    for (int64_t i = 0; i < static_cast<int64_t>(calls_.size()); ++i) {
      auto it = calls_.find(i);
      if (it == calls_.end()) return kit::Failf("chat completions tool call index {} is missing", i);
      if (it->second.CallID.empty() || it->second.Name.empty()) {
        return kit::Fail("chat completions tool call missing id or name");
      }
      r.ToolCalls.push_back(it->second);
    }
    return r;
  }

 private:
  // The two flags keep the done event to one at most, and to none when no reasoning came.
  // Reasoning that arrives after the text still emits deltas but does not reopen the state.
  void CloseThinking() {
    if (thinking_started_ && !thinking_closed_) {
      thinking_closed_ = true;
      Emit(emit_, core::kEventThinkingDone);
    }
  }

  core::Emitter* emit_;
  AnswerBudget budget_;
  std::string text_;
  std::string reasoning_;
  std::string response_id_;
  core::Usage usage_;
  std::map<int64_t, core::ToolCall> calls_;
  bool thinking_started_ = false;
  bool thinking_closed_ = false;
};

}  // namespace

core::CompleteRequest mergeToolOutputs(const core::CompleteRequest& req) {
  if (req.ToolOutputs.empty()) return req;
  std::set<std::string> answered;
  for (const auto& m : req.Messages) {
    if (m.ToolCall && !m.ToolCall->CallID.empty()) answered.insert(m.ToolCall->CallID);
  }
  core::CompleteRequest out = req;
  for (const auto& o : req.ToolOutputs) {
    // An output without a call id cannot be tied to a call, and one whose id a message already
    // carries would answer that call twice.
    if (o.CallID.empty() || answered.contains(o.CallID)) continue;
    core::Message m;
    m.Role = core::kMessageTool;
    m.Content = o.Output;
    // The arguments are not known here and stay empty. BuildMessages joins these messages to a
    // closing assistant or tool run, or gives them an assistant message of their own after a user
    // message.
    m.ToolCall = core::ToolCall{.CallID = o.CallID, .Name = o.Name};
    m.ToolResult = o;
    out.Messages.push_back(std::move(m));
  }
  return out;
}

// With images the content is an array of parts and the text may be empty; without images it is a
// plain string and must not be empty.
kit::Result<OrderedJSON> userMessage(const core::Message& m) {
  if (!m.Images.empty()) {
    OrderedJSON parts = OrderedJSON::array();
    if (!m.Content.empty()) parts.push_back({{"type", "text"}, {"text", m.Content}});
    for (const auto& img : m.Images) {
      if (img.URL.empty()) return kit::Failf("image url is required: {}", img.Name);
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", img.URL}, {"detail", "auto"}}}});
    }
    return OrderedJSON{{"role", "user"}, {"content", std::move(parts)}};
  }
  if (m.Content.empty()) return kit::Fail("user message content is required");
  return OrderedJSON{{"role", "user"}, {"content", m.Content}};
}

// Optional fields are left out rather than sent empty. The run may be empty if there is content or
// reasoning.
kit::Result<OrderedJSON> assistantMessage(std::string_view content, std::string_view reasoning,
                                          const std::vector<const core::Message*>& run) {
  OrderedJSON calls = OrderedJSON::array();
  for (const core::Message* m : run) {
    if (!m->ToolCall) return kit::Fail("tool message is missing tool_call");
    const core::ToolCall& c = *m->ToolCall;
    if (c.CallID.empty() || c.Name.empty()) return kit::Fail("tool_call id and name are required");
    calls.push_back(
        {{"id", c.CallID}, {"type", "function"}, {"function", {{"name", c.Name}, {"arguments", c.Arguments}}}});
  }
  if (content.empty() && reasoning.empty() && calls.empty()) {
    return kit::Fail("assistant message needs content, reasoning_content, or tool_calls");
  }
  OrderedJSON msg = {{"role", "assistant"}};
  if (!content.empty()) msg["content"] = content;
  if (!calls.empty()) msg["tool_calls"] = std::move(calls);
  if (!reasoning.empty()) msg["reasoning_content"] = reasoning;
  return msg;
}

kit::Result<OrderedJSON> BuildMessages(const core::CompleteRequest& req) {
  OrderedJSON out = OrderedJSON::array();
  out.push_back({{"role", "system"}, {"content", req.Instructions}});
  const auto& msgs = req.Messages;
  size_t i = 0;
  // Each pass consumes a user message, or an assistant message with its tool run, or a bare tool
  // run, so i moves forward every time.
  while (i < msgs.size()) {
    const core::Message& m = msgs[i];
    if (m.Role == core::kMessageUser) {
      auto u = userMessage(m);
      if (!u) return kit::Fail(u.error());
      out.push_back(std::move(*u));
      ++i;
      continue;
    }
    if (m.Role != core::kMessageAssistant && m.Role != core::kMessageTool) {
      return kit::Failf("unsupported message role: {}", m.Role);
    }
    bool assistant = m.Role == core::kMessageAssistant;
    // For user, assistant, tool, tool, user the pass at i = 1 starts j at 2 and stops at 4. A tool
    // message with no assistant before it starts j at i, so it is part of its own run and gets an
    // assistant message holding just the calls.
    size_t j = assistant ? i + 1 : i;
    std::vector<const core::Message*> run;
    while (j < msgs.size() && msgs[j].Role == core::kMessageTool) run.push_back(&msgs[j++]);
    auto a = assistant ? assistantMessage(m.Content, m.ReasoningContent, run) : assistantMessage("", "", run);
    if (!a) return kit::Fail(a.error());
    out.push_back(std::move(*a));
    // Each call listed in the assistant message is answered right after it, in the same order.
    for (const core::Message* t : run) out.push_back(ToolMessage(*t));
    i = j;
  }
  return out;
}

kit::Result<OrderedJSON> toTools(const core::List<core::ToolSpec>& specs) {
  OrderedJSON out = OrderedJSON::array();
  for (const auto& s : specs) {
    // Comes before the name check, so a hosted tool without a name is skipped and not refused.
    if (!s.Type.empty()) continue;
    if (s.Name.empty()) return kit::Fail("function tool name is required");
    out.push_back({{"type", "function"},
                   {"function",
                    {{"name", s.Name},
                     {"description", s.Description},
                     {"parameters", OrderedJSON(s.Parameters.Get())},
                     {"strict", false}}}});
  }
  return out;
}

kit::Result<std::string> thinkingFromDeltaJSON(std::string_view raw) {
  if (raw.empty() || raw == "null") return std::string();
  auto parsed = kit::ParseOrderedJSON(raw);
  if (!parsed) return kit::Fail(kit::Wrap(parsed.error(), "parse chat delta extras"));
  return ThinkingFromDelta(&*parsed);
}

kit::Result<core::CompleteResult> Provider::Complete(const kit::Context& ctx, const core::CompleteRequest& req,
                                                     core::Emitter* emit) {
  // Names the endpoint would refuse go out as aliases and come back as themselves.
  if (NeedsWireToolNames(req)) {
    // The checks and the sending below happen in the nested call, on the request and emitter
    // passed to the lambda.
    return WithWireToolNames(req, emit, [&](const core::CompleteRequest& r, core::Emitter* e) { return Complete(ctx, r, e); });
  }
  // The first failing check gives the error, and these checks run before anything is sent.
  if (req.Model.empty()) return kit::Fail("model is required");
  if (req.APIKey.empty()) return kit::Fail("api key is required");
  if (req.Instructions.empty()) return kit::Fail("instructions are required");
  if (req.ExtraBody.IsNull()) return kit::Fail("extra_body is required");

  Client client(ClientOptions{.api_key = req.APIKey, .base_url = req.BaseURL});

  core::CompleteRequest merged = mergeToolOutputs(req);
  auto messages = BuildMessages(merged);
  if (!messages) return kit::Fail(messages.error());
  auto tools = toTools(req.Tools);
  if (!tools) return kit::Fail(tools.error());
  // No tools at all is fine, but a list with nothing except hosted tools is refused instead of
  // being dropped silently.
  if (tools->empty()) {
    for (const auto& s : req.Tools) {
      if (!s.Type.empty()) return kit::Fail("no function tools for completions; hosted tools require responses chat_mode");
    }
  }

  OrderedJSON body = {{"model", req.Model}, {"messages", std::move(*messages)}};
  if (!tools->empty()) body["tools"] = std::move(*tools);
  body["stream"] = true;

  // The callbacks hold stream and emit by reference, so they must not run after this function
  // returns.
  Stream stream(emit);
  auto st = client.StreamAs(
      "chat completions stream", ctx, "chat/completions", EncodeBody(std::move(body), req.ExtraBody.Get()),
      [&] { Emit(emit, core::kEventGenerating); },
      [&](const OrderedJSON& chunk) -> kit::Status { return stream.Chunk(chunk); });
  // Text gathered before a failure is dropped from the result, though its events have already gone
  // out.
  if (!st) return kit::Fail(st.error());
  return stream.Finish();
}

}  // namespace harness::provider::openaichat
