/*
 * Runs one text request to a model over either of two streaming APIs and folds the events into a
 * single Answer. Stream checks the input, picks streamChat or streamResponses by chat mode, and
 * wraps the caller's callback so that fragments pass through secret masking first. Both helpers
 * gather raw text and usage in locals that the event handler fills, and they record why the
 * handler stopped, because the client's status alone does not tell the cases apart. Text and error
 * of the helpers' result are masked last, in Stream.
 */
#include "harness/provider/textchat/textchat.h"

#include "harness/provider/apiclient.h"
#include "harness/provider/budget.h"
#include "harness/provider/fields.h"
#include "kit/log.h"
#include "kit/secretregistry.h"
#include "kit/text.h"

namespace harness::provider::textchat {

using kit::OrderedJSON;

namespace {

Answer Failed(kit::Error err, std::string text = {}, core::Usage usage = {}) {
  return Answer{std::move(text), usage, std::move(err)};
}

ClientOptions clientOpts(const core::ModelConfig& model) {
  ClientOptions o;
  o.api_key = model.APIKey;
  // An empty BaseURL leaves the default of ClientOptions in place.
  if (!model.BaseURL.empty()) o.base_url = model.BaseURL;
  return o;
}

// The answer trimmed, or the empty-answer error with the usage.
Answer Finish(std::string text, core::Usage usage, const char* empty_error) {
  // Blank text counts as empty: "  Hel", "lo ", "\n" gives "Hello", but "  ", "\n" gives the
  // error, even though those fragments have already gone to the callback.
  std::string trimmed(kit::TrimSpace(text));
  if (trimmed.empty()) return Failed(kit::Error(empty_error), {}, usage);
  return Answer{std::move(trimmed), usage, std::nullopt};
}

Answer streamChat(const kit::Context& ctx, std::string_view instructions, std::string_view user_text,
                  const FragmentFunc& on_fragment, const core::ModelConfig& model) {
  OrderedJSON body = {{"model", model.Model},
                      {"messages",
                       OrderedJSON::array({{{"role", "system"}, {"content", instructions}},
                                           {{"role", "user"}, {"content", user_text}}})},
                      {"stream_options", {{"include_usage", true}}},
                      {"stream", true}};
  std::string text;
  core::Usage usage;
  // The handler's stop reasons are copied out here. Each also comes back through st, where it
  // would look like a transport or decode error and lose the text gathered so far.
  std::optional<kit::Error> write_error;
  std::optional<kit::Error> bound_error;
  AnswerBudget budget;
  Client client(clientOpts(model));
  auto st = client.Stream(ctx, "chat/completions", EncodeBody(std::move(body), model.ExtraBody.Get()), nullptr,
                          [&](const OrderedJSON& chunk) -> kit::Status {
                            const OrderedJSON& u = Object(chunk, "usage");
                            // Chunks without a positive total leave the usage alone, so a later
                            // chunk that lacks the numbers cannot reset them to zero.
                            if (Integer(u, "total_tokens") > 0) {
                              usage.InputTokens = Integer(u, "prompt_tokens");
                              usage.OutputTokens = Integer(u, "completion_tokens");
                              usage.TotalTokens = Integer(u, "total_tokens");
                              usage.CachedTokens = Integer(Object(u, "prompt_tokens_details"), "cached_tokens");
                            }
                            const OrderedJSON& choices = Array(chunk, "choices");
                            // Usage is read above this return because a chunk may carry usage and
                            // no choices.
                            if (choices.empty()) return {};
                            std::string content = String(Object(choices[0], "delta"), "content");
                            if (content.empty()) return {};
                            // The budget is charged in bytes before the text grows, so the
                            // fragment that passes the bound reaches neither text nor the
                            // callback.
                            if (auto b = budget.Take(content.size()); !b) {
                              bound_error = b.error();
                              return b;
                            }
                            // Appended before the callback runs: if it refuses "two " after "one
                            // ", the answer still holds "one two ".
                            text += content;
                            if (!on_fragment) return {};
                            auto r = on_fragment(content);
                            if (!r) write_error = r.error();
                            return r;
                          });
  // The recorded reasons must be tested before st, which is also failed in these cases. They keep
  // text and usage; a failure known only from st drops both.
  if (write_error) {
    kit::Log("textchat completions stream write: {}", *write_error);
    return Failed(kit::Wrap(*write_error, "textchat completions stream write"), std::move(text), usage);
  }
  if (bound_error) {
    kit::Log("textchat completions stream: {}", *bound_error);
    return Failed(kit::Wrap(*bound_error, "textchat completions stream"), std::move(text), usage);
  }
  if (!st) {
    kit::Log("textchat completions stream: {}", st.error());
    return Failed(kit::Wrap(st.error(), "textchat completions stream"));
  }
  return Finish(std::move(text), usage, "textchat completions returned empty content");
}

Answer streamResponses(const kit::Context& ctx, std::string_view instructions, std::string_view user_text,
                       const FragmentFunc& on_fragment, const core::ModelConfig& model) {
  OrderedJSON body = {
      {"model", model.Model}, {"instructions", instructions}, {"input", user_text}, {"stream", true}};
  std::string text;
  core::Usage usage;
  std::optional<kit::Error> write_error;
  std::optional<kit::Error> event_error;
  std::optional<kit::Error> bound_error;
  AnswerBudget budget;
  Client client(clientOpts(model));
  // Unlike the chat API, each event names its type here. Text comes from the delta events alone,
  // usage from the completed event alone, and types not handled below are skipped.
  auto st = client.Stream(
      ctx, "responses", EncodeBody(std::move(body), model.ExtraBody.Get()), nullptr,
      [&](const OrderedJSON& ev) -> kit::Status {
        const std::string type = String(ev, "type");
        if (type == "error") {
          std::string message = String(ev, "message");
          kit::Log("textchat responses stream error event: {}", message);
          // Logged here already, so the check after the stream returns event_error without logging
          // it again.
          event_error = kit::Errorf("textchat responses stream: {}", message);
          return kit::Fail(*event_error);
        }
        if (type == "response.failed") {
          // The message is looked up from the most specific place outward: the response's error,
          // then the event itself, then a fixed text, so the error never ends in an empty message.
          std::string message = String(Object(Object(ev, "response"), "error"), "message");
          if (message.empty()) message = String(ev, "message");
          if (message.empty()) message = "responses failed";
          kit::Log("textchat responses stream failed: {}", message);
          event_error = kit::Errorf("textchat responses stream: {}", message);
          return kit::Fail(*event_error);
        }
        if (type == "response.completed") {
          const OrderedJSON& u = Object(Object(ev, "response"), "usage");
          usage.InputTokens = Integer(u, "input_tokens");
          usage.OutputTokens = Integer(u, "output_tokens");
          usage.TotalTokens = Integer(u, "total_tokens");
          usage.CachedTokens = Integer(Object(u, "input_tokens_details"), "cached_tokens");
          return {};
        }
        if (type == "response.incomplete") {
          const OrderedJSON& details = Object(Object(ev, "response"), "incomplete_details");
          std::string reason = String(details, "reason");
          if (!reason.empty()) {
            kit::Log("textchat responses incomplete: {}", reason);
            // An answer cut short is a failure even if deltas came before it; the text so far is
            // not returned.
            event_error = kit::Errorf("textchat responses incomplete: {}", reason);
          } else {
            kit::Log("textchat responses incomplete without reason: {}", kit::Dump(details, {.escape_html = false}));
            event_error = kit::Error("textchat responses incomplete without reason");
          }
          return kit::Fail(*event_error);
        }
        if (type == "response.output_text.delta") {
          std::string delta = String(ev, "delta");
          if (delta.empty()) return {};
          if (auto b = budget.Take(delta.size()); !b) {
            bound_error = b.error();
            return b;
          }
          text += delta;
          if (!on_fragment) return {};
          auto r = on_fragment(delta);
          if (!r) write_error = r.error();
          return r;
        }
        return {};
      });
  // Tested first and returned with neither text nor usage: a delta "x" followed by an error event
  // gives an empty text.
  if (event_error) return Failed(*event_error);
  if (write_error) {
    kit::Log("textchat responses stream write: {}", *write_error);
    return Failed(kit::Wrap(*write_error, "textchat responses stream write"), std::move(text), usage);
  }
  if (bound_error) {
    kit::Log("textchat responses stream: {}", *bound_error);
    return Failed(kit::Wrap(*bound_error, "textchat responses stream"), std::move(text), usage);
  }
  if (!st) {
    kit::Log("textchat responses stream: {}", st.error());
    return Failed(kit::Wrap(st.error(), "textchat responses stream"));
  }
  // The stream may end without a completed event; that is no error, and the usage then stays zero.
  return Finish(std::move(text), usage, "textchat responses returned empty content");
}

}  // namespace

Answer Stream(const kit::Context& ctx, std::string_view instructions, std::string_view user_text,
              const FragmentFunc& on_fragment, const core::ModelConfig& model) {
  std::string_view ins = kit::TrimSpace(instructions);
  std::string_view user = kit::TrimSpace(user_text);
  // The checks run in this order before any client exists, so the first one missing names the
  // error and no request is sent. Instructions and user text are judged after trimming, so blanks
  // alone count as missing.
  if (model.Model.empty()) return Failed(kit::Error("model is required"));
  if (model.APIKey.empty()) return Failed(kit::Error("api key is required"));
  if (ins.empty()) return Failed(kit::Error("instructions are required"));
  if (user.empty()) return Failed(kit::Error("user text is required"));
  if (model.ChatMode.empty()) return Failed(kit::Error("chat_mode is required"));
  bool responses = model.ChatMode == core::kChatModeResponses;
  // The mode is compared exactly: "Responses" with a capital is unknown.
  if (!responses && model.ChatMode != core::kChatModeCompletions) {
    return Failed(kit::Errorf("unknown chat_mode: {}", model.ChatMode));
  }
  // A model may repeat a secret it saw: the fragments, the answer and the
  // error reach the caller with the process's secrets masked.
  kit::SecretStream masking;
  // Stays empty when the caller gave no callback; the helpers test for that and only gather text.
  FragmentFunc masked;
  if (on_fragment) {
    masked = [&](std::string_view piece) -> kit::Status {
      std::string out = masking.Push(piece);
      // Push may give nothing back for a piece while it holds text that could be part of a secret.
      // The caller is then not called, and the piece counts as accepted.
      return out.empty() ? kit::Status() : on_fragment(out);
    };
  }
  Answer a = responses ? streamResponses(ctx, ins, user, masked, model) : streamChat(ctx, ins, user, masked, model);
  // The text still held by the masking goes out only after a successful call. Without this step
  // the callback could miss the end of the answer.
  if (std::string rest = masking.Finish(); a.ok() && on_fragment && !rest.empty()) {
    if (auto st = on_fragment(rest); !st) {
      const char* what = responses ? "textchat responses stream write" : "textchat completions stream write";
      kit::Log("{}: {}", what, st.error());
      // The answer had succeeded up to here, so a refusal of this last piece sets the error but
      // leaves the trimmed text and the usage in place.
      a.err = kit::Wrap(st.error(), "{}", what);
    }
  }
  // The helpers gathered the raw fragments, not the masked ones, so the whole text needs its own
  // masking.
  a.text = kit::Secrets().Mask(std::move(a.text));
  if (a.err) a.err = kit::Secrets().MaskError(*a.err);
  return a;
}

}  // namespace harness::provider::textchat
