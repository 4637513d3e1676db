// What the user reads of a customer-finding failure: a business message in
// Chinese passes unchanged, a technical text (gateway statuses, decode and
// model failures) becomes one of a fixed set of Chinese messages. Pure
// functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace app::customerfind {

// The word of the retired intent-decision chat mode, which technical texts
// of the old intent step still carry.
inline constexpr std::string_view kRetiredIntentWord = "intent";

// "" for no error; else PublicMessageFromText of its text.
std::string PublicMessage(const std::optional<kit::Error>& err);
std::string PublicMessage(const kit::Error& err);
// "" for a blank text; a plain business text trimmed; else its class.
std::string PublicMessageFromText(std::string_view text);
// False when the text has a brace, a technical marker or an ASCII control
// character.
bool isPlainBusinessText(std::string_view text);
// The first of the sixteen fixed messages whose test the text passes.
std::string classifyTechnical(std::string_view text);

}  // namespace app::customerfind
