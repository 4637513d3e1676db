// One-shot text calls to a model: instructions and one user text in, a
// streamed plain-text answer out, in either API style of the model's chat
// mode. No tools, images, conversation or live events; each fragment goes
// to the caller's callback as it arrives, on the caller's thread. Keeps no
// state between calls: safe from any number of threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "harness/core/message.h"
#include "harness/core/model.h"

namespace harness::provider::textchat {

// Takes one fragment of the answer; an error ends the call.
using FragmentFunc = std::function<kit::Status(std::string_view)>;

// What a call gives. On failure err is set; text and usage then hold what
// the failure leaves: the answer so far and the usage so far when the
// callback refused a fragment or the answer passed kit::kModelAnswerBytes
// (the fragment past the bound left out), the usage when the answer was
// empty.
struct Answer {
  std::string text;
  core::Usage usage;
  std::optional<kit::Error> err;

  bool ok() const { return !err.has_value(); }
};

// Reads Model, APIKey, BaseURL, ChatMode and ExtraBody of the model.
Answer Stream(const kit::Context& ctx, std::string_view instructions, std::string_view user_text,
              const FragmentFunc& on_fragment, const core::ModelConfig& model);

}  // namespace harness::provider::textchat
