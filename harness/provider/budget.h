// What one answer of a model adds up to: its text, its reasoning and the
// arguments of its tool calls (with their names and ids), held against the
// peers' bound kit::kModelAnswerBytes, so that an endpoint that streams
// without end is stopped. One budget per answer, one thread.
#pragma once

#include <cstddef>

#include <fmt/format.h>

#include "kit/error.h"
#include "kit/peerbounds.h"

namespace harness::provider {

// What a new tool call is counted for beyond its bytes: an endless run of
// empty calls fills the budget too.
inline constexpr size_t kCallCost = 64;

class AnswerBudget {
 public:
  explicit AnswerBudget(size_t limit = kit::kModelAnswerBytes) : limit_(limit) {}

  // Counts n more bytes. Past the limit counts nothing and fails with
  // "model answer exceeds 8 MiB of text, reasoning and tool-call arguments"
  // (wrapping kit::ErrPeerBound).
  kit::Status Take(size_t n) {
    if (n > limit_ - used_) {
      return kit::Fail(kit::Error(fmt::format("model answer exceeds {} of text, reasoning and tool-call arguments",
                                              kit::BoundText(limit_)),
                                  {kit::ErrPeerBound}));
    }
    used_ += n;
    return {};
  }

 private:
  size_t limit_;
  size_t used_ = 0;
};

}  // namespace harness::provider
