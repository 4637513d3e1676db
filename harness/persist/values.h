// Checks of model fields and record sources shared by the agent store and
// the services above it. Pure functions, safe from any thread (NormalizeSource
// reads the environment at each call).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/error.h"

namespace harness::persist {

// The value when it is at least 1, else "max_steps must be > 0".
kit::Result<int64_t> ParseMaxSteps(int64_t v);
// The value when it is at least 1, else "context_window must be > 0".
kit::Result<int64_t> ParseContextWindow(int64_t v);
// "responses" or "completions", exactly; "" gives "chat_mode is required",
// anything else "unknown chat_mode: <text>".
kit::Result<std::string> ParseChatMode(std::string_view mode);

// A model's extra request body: one JSON object and its normalised text
// (compact, object keys in byte order at every depth, integers that fit in
// 64 bits exact, other numbers in shortest round-trip form).
struct ExtraBody {
  nlohmann::json object;
  std::string text;
};
kit::Result<ExtraBody> ParseExtraBody(std::string_view text);

// "system" and "app" stay as they are; anything else becomes "app" while
// GIN_MODE is exactly "release", else "system".
std::string NormalizeSource(std::string_view source);

}  // namespace harness::persist
