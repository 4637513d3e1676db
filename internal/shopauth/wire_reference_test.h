// The envelope opened the plain way, for tests that hold the client's own
// opening to it: the whole reply parsed, its members read by name. Slow and
// large, but plainly what the envelope means.
#pragma once

#include <string>
#include <string_view>

#include "internal/shopauth/wire.h"
#include "kit/json.h"
#include "kit/jsonkey.h"
#include "kit/text.h"

namespace internal::shopauth {

inline kit::Result<std::string> UnwrapByParsing(std::string_view body, std::string_view secret) {
  size_t first = body.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || body[first] != '{') return std::string(body);
  if (kit::AsciiLower(body).find("encrypted") == std::string::npos && body.find("\\u") == std::string_view::npos) {
    return std::string(body);
  }
  auto j = ParseJSON(body);
  if (!j || !j->is_object()) return std::string(body);
  auto member = [&](std::string_view key) {
    const kit::JSON* v = kit::FindKey(*j, key);
    return v && !v->is_null() ? v : nullptr;
  };
  const kit::JSON* encrypted = member("encrypted");
  const kit::JSON* cipher = member("payloadCipher");
  if ((encrypted && !encrypted->is_boolean()) || (cipher && !cipher->is_string())) return std::string(body);
  if (!encrypted || !encrypted->get<bool>() || !cipher || cipher->get_ref<const std::string&>().empty()) {
    return std::string(body);
  }
  auto raw = Base64Decode(cipher->get_ref<const std::string&>());
  if (!raw) return kit::Fail(kit::Wrap(raw.error(), "decode payloadCipher"));
  if (secret.empty()) return kit::Fail("API_SIGN_SECRET is required to decrypt response");
  return xorCycle(*raw, secret);
}

}  // namespace internal::shopauth
