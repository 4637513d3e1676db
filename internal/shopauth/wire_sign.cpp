// Request signing, the password transport cipher, and form and path
// escaping of the account service's calls.
#include "internal/shopauth/wire.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include <fmt/format.h>

namespace internal::shopauth {

namespace {

// Two upper-case digits, padded with a zero: byte 0x0A gives %0A.
std::string HexByte(unsigned char c) { return fmt::format("%{:02X}", c); }

// Plain ASCII ranges, free of the locale. Bytes above 127 match none of them, so the escapers
// write UTF-8 text byte by byte as escapes.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string hmacSHA256Hex(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC sets len to the digest's size, 32 bytes for SHA-256, which gives 64 hex digits below.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The bytes are unsigned, so the shift gives 0 to 15: 0x5b becomes 5, then b.
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

std::string signCanonical(std::string_view method, std::string_view signed_path, std::string_view timestamp,
                          std::string_view body) {
  std::string s;
  // The 3 is for the newlines between the four parts.
  s.reserve(method.size() + signed_path.size() + timestamp.size() + body.size() + 3);
  s.append(method).append("\n").append(signed_path).append("\n").append(timestamp).append("\n").append(body);
  return s;
}

void xorInPlace(std::string& data, std::string_view key) {
  // Needed because key[k] below would read past an empty key; the data is left unchanged.
  if (key.empty()) return;
  // k goes back to 0 at the key's end, so a two-byte key is used as 0, 1, 0, 1.
  for (size_t i = 0, k = 0; i < data.size(); ++i, k = k + 1 == key.size() ? 0 : k + 1) {
    data[i] = static_cast<char>(data[i] ^ key[k]);
  }
}

// XOR undoes itself, so the same call with the same key both hides and restores the data.
std::string xorCycle(std::string_view data, std::string_view key) {
  std::string out(data);
  xorInPlace(out, key);
  return out;
}

kit::Result<std::string> encryptPasswordXORBase64(std::string_view key_b64, std::string_view password) {
  auto key = Base64Decode(key_b64);
  if (!key) return kit::Fail(kit::Wrap(key.error(), "decode transport key"));
  // Checked before the password, so a bad key is an error even when the password is empty. An
  // empty key would let the password through unchanged.
  if (key->empty()) return kit::Fail("transport key is empty");
  if (password.empty()) return std::string();
  return Base64Encode(xorCycle(password, *key));
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += HexByte(c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Slash and question mark are not in this set, so a value stays within one path segment. A
    // space becomes %20 here, not the plus sign of QueryEscape.
    bool keep = Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' || c == '=' ||
                c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += HexByte(c);
    }
  }
  return out;
}

// Names come in the order Query iterates them, and values in their own order. A name with no
// values writes nothing.
std::string EncodeForm(const Query& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    std::string key = QueryEscape(name);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

bool ValidPlatform(std::string_view name) {
  // The empty test must come first, as name[0] is read next.
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Unlike ValidPlatform, a leading digit or underscore is accepted, as in 123.
bool ValidAction(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace internal::shopauth
