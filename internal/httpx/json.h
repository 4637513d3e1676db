// Small JSON helpers for answers built without a document model.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace internal::httpx {

// A JSON string literal, with "<", ">" and "&" escaped as in HTML-safe JSON.
std::string EncodeString(std::string_view s);
// An object of text members, in the given order.
std::string EncodeObject(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace internal::httpx
