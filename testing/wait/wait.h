// The one way a test waits for a condition: it polls the predicate until it
// holds or a generous deadline passes, and says which. The deadline only
// guards against a hang on a busy machine; a test never reads its expiry as
// an outcome, and a quiet interval proves nothing.
//
// Thread safety: WaitUntil calls the predicate on the caller's thread only.
#pragma once

#include <chrono>
#include <functional>

namespace testing::wait {

inline constexpr std::chrono::milliseconds kGenerousDeadline{60000};
inline constexpr std::chrono::milliseconds kDefaultPoll{10};

// True as soon as pred() holds; false when it still does not at the
// deadline (the predicate is asked once more then).
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = kGenerousDeadline,
               std::chrono::milliseconds poll = kDefaultPoll);

}  // namespace testing::wait
