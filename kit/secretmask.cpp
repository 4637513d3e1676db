/*
 * Copies a text with stars in place of bearer tokens, then searches that copy for each given
 * secret and stars those too. Secrets must match byte for byte; only the word "bearer" matches in
 * any case.
 */
#include "kit/secretmask.h"

#include <string>

namespace kit {

namespace {

bool TokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

// Replaces the token after each "bearer" and its blanks.
std::string MaskBearer(std::string_view text) {
  static constexpr std::string_view kWord = "bearer";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool word = i + kWord.size() <= text.size() && AsciiEqualFold(text.substr(i, kWord.size()), kWord);
    if (!word) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i + kWord.size();
    size_t blanks = j;
    while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
    size_t end = blanks;
    while (end < text.size() && TokenChar(static_cast<unsigned char>(text[end]))) ++end;
    out.append(text.substr(i, blanks - i));
    // Needs both a blank and a token: in "bearer: none" no blank follows the word, so nothing is
    // masked.
    if (blanks > j && end > blanks) {
      out.append(kMaskStars);
      i = end;
    } else {
      i = blanks;
    }
  }
  return out;
}

}  // namespace

std::string MaskSecretsIn(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out = MaskBearer(text);
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    // Resuming past the stars keeps a secret made of "*" from matching its own replacement
    // forever.
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kMaskStars.size())) {
      out.replace(at, secret.size(), kMaskStars);
    }
  }
  return out;
}

}  // namespace kit
