// The text AI as the workspace features see it: one model call outside any
// agent instance, instructions and one user text in, the streamed answer
// out. The server provides the one implementation; callers may hold none.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"

namespace app::note {

// One request to the text AI.
struct Call {
  std::string Task;          // short machine name of the feature, e.g. "organize-mindmap"
  std::string Title;         // display title of the call
  std::string Instructions;  // the system instructions
  std::string UserText;      // the material
};

// Takes one fragment of the answer; an error ends the stream.
using DeltaFunc = std::function<kit::Status(std::string_view)>;

class TextAI {
 public:
  virtual ~TextAI() = default;
  // The whole answer, trimmed, or an error. on_delta (which may be empty) is
  // called on the caller's thread for every non-empty fragment, in order.
  virtual kit::Result<std::string> Stream(const kit::Context& ctx, const Call& call, const DeltaFunc& on_delta) = 0;
};

}  // namespace app::note
