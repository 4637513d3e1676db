// The built-in product system prompt: the system prompt of every model, and
// the text the store writes into the legacy column of the settings row when it
// first creates that row. Immutable.
#pragma once

#include <string_view>

namespace harness::persist {

std::string_view ProductPrompt();

}  // namespace harness::persist
