// The masked form of stored secrets (model API keys, MCP header and
// environment values) as the API answers them, the rule that a masked
// value sent back means "keep what is stored", and the masking of secrets
// inside text that a peer sent (an error body) before it is logged or
// stored. Pure functions; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "kit/text.h"

namespace kit {

inline constexpr std::string_view kMaskStars = "********";

// An empty secret stays empty; one of more than 8 characters becomes eight
// "*" and its last 4 characters; any other becomes eight "*". The same secret
// always gives the same text, so a client can send it back unchanged.
inline std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return "";
  size_t runes = RuneCount(secret);
  if (runes <= 8) return std::string(kMaskStars);
  // Skip all but the last 4 code points.
  std::string_view tail = secret.substr(CutRunes(secret, runes - 4).size());
  return std::string(kMaskStars) + std::string(tail);
}

// Whether a value sent by a client is the masked form of the stored secret.
// An empty stored secret has no masked form to match.
inline bool IsMaskOf(std::string_view sent, std::string_view stored) {
  return !stored.empty() && sent == MaskSecret(stored);
}

// The secret to keep: the stored one when the client sent its masked form
// back, else what was sent.
inline std::string KeepMasked(std::string_view sent, std::string_view stored) {
  return IsMaskOf(sent, stored) ? std::string(stored) : std::string(sent);
}

// text with every bearer credential ("Bearer <token>", any case) and every
// occurrence of the given secrets replaced by eight "*". Empty secrets are
// skipped. A peer may echo what it was sent, keys included.
std::string MaskSecretsIn(std::string_view text, std::initializer_list<std::string_view> secrets = {});

}  // namespace kit
