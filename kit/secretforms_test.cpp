#include "kit/secretforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "kit/base64.h"
#include "kit/json.h"
#include "kit/secretmask.h"

namespace kit {
namespace {

// Sample secrets: an API key with "/" and "+", a plain token, non-ASCII
// text, a character outside the BMP (a surrogate pair when \u-escaped),
// characters JSON escapes short, and percent escapes of its own.
const std::string kSecrets[] = {
    "sk-proj-Ab/Cd/Ef+Gh_Ij0123456789KLmn", "tok-0123456789abcdef",         "pä55wörd-mit-ümlaut",
    "emoji-\xF0\x9F\x94\x91-secret-key",    "quote\"back\\slash\ttab-key", "pct-%41%2f-literal-key",
};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  return out;
}
std::string Alternating(std::string_view s) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); i += 2) out[i] = Upper(out.substr(i, 1))[0];
  return out;
}
// The JSON string of s without its quotes, as nlohmann writes it.
std::string JSONString(std::string_view s) {
  std::string d = JSON(std::string(s)).dump(-1, ' ', false, JSON::error_handler_t::replace);
  return d.substr(1, d.size() - 2);
}
std::string PHP(std::string_view s) {
  std::string out;
  for (char c : JSONString(s)) {
    if (c == '/') out += "\\/";
    else out.push_back(c);
  }
  return out;
}
// Each code point (each UTF-16 unit) escaped as \uXXXX; the hex in upper
// case for the units where upper(i) holds; a unit where keep(i) holds as
// PHP writes it.
std::string Unicode(std::string_view s, const std::function<bool(size_t)>& upper,
                    const std::function<bool(size_t)>& keep = [](size_t) { return false; }) {
  std::string out;
  size_t unit = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    unsigned cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    std::vector<unsigned> units = {cp};
    if (cp >= 0x10000) units = {0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF)};
    if (keep(unit) && cp < 0x10000) {
      out += PHP(s.substr(i, n));
      ++unit;
    } else {
      for (unsigned u : units) out += upper(unit++) ? fmt::format("\\u{:04X}", u) : fmt::format("\\u{:04x}", u);
    }
    i += n;
  }
  return out;
}
// Bytes percent-encoded: every one, or those encodeURIComponent encodes,
// in upper or lower hex; with some, only every other byte.
std::string Percent(std::string_view s, bool all, bool upper, bool some = false) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool plain = std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if ((plain && !all) || (some && i % 2 == 1)) out.push_back(static_cast<char>(c));
    else out += upper ? fmt::format("%{:02X}", c) : fmt::format("%{:02x}", c);
  }
  return out;
}
std::string URLSafe(std::string b64, bool pad) {
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!pad && !b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

struct Form {
  const char* name;
  std::function<std::string(const std::string&)> make;
  size_t left;  // at most this many bytes of the form are left beside the stars
};
const Form kForms[] = {
    {"bytes", [](const std::string& s) { return s; }, 0},
    {"upper case", Upper, 0},
    {"mixed case", Alternating, 0},
    {"JSON", JSONString, 0},
    {"PHP's \\/", PHP, 0},
    {"\\u every unit, lower hex", [](const std::string& s) { return Unicode(s, [](size_t) { return false; }); }, 0},
    {"\\u every unit, upper hex", [](const std::string& s) { return Unicode(s, [](size_t) { return true; }); }, 0},
    {"\\u some units, both hex cases",
     [](const std::string& s) {
       return Unicode(s, [](size_t i) { return i % 2 == 1; }, [](size_t i) { return i % 3 == 2; });
     },
     0},
    {"percent, reserved only", [](const std::string& s) { return Percent(s, false, true); }, 0},
    {"percent, every byte, lower hex", [](const std::string& s) { return Percent(s, true, false); }, 0},
    {"percent, every other byte", [](const std::string& s) { return Percent(s, true, true, true); }, 0},
    {"percent of upper case", [](const std::string& s) { return Percent(Upper(s), false, false); }, 0},
    {"nested JSON with PHP's \\/",
     [](const std::string& s) { return JSONString("{\"detail\":\"" + PHP(s) + "\"}"); }, 17},
    {"base64", [](const std::string& s) { return Base64Encode(s); }, 0},
    {"base64 after one byte", [](const std::string& s) { return Base64Encode("a" + s + "xyz"); }, 12},
    {"base64 after two bytes", [](const std::string& s) { return Base64Encode("ab" + s); }, 12},
    {"URL-safe base64", [](const std::string& s) { return URLSafe(Base64Encode(s), false); }, 0},
    {"URL-safe base64 with padding, after one byte",
     [](const std::string& s) { return URLSafe(Base64Encode("u" + s), true); }, 12},
    {"URL-safe base64 after two bytes",
     [](const std::string& s) { return URLSafe(Base64Encode("us" + s + "q"), false); }, 12},
    {"basic credentials", [](const std::string& s) { return Base64Encode("user:" + s); }, 12},
    {"base64 in PHP's JSON", [](const std::string& s) { return PHP(Base64Encode(s)); }, 0},
    {"base64 in a query", [](const std::string& s) { return Percent(Base64Encode(s), false, true); }, 0},
};

TEST(SecretForms, HidesEveryFormOfEverySecret) {
  std::vector<std::string> all(std::begin(kSecrets), std::end(kSecrets));
  SecretForms forms(all);
  for (const auto& secret : kSecrets) {
    for (const auto& form : kForms) {
      std::string shown = form.make(secret);
      std::string text = "said: \"" + shown + "\" .";
      std::string masked = forms.Mask(text);
      SCOPED_TRACE(fmt::format("{} as {}: {}", JSONString(secret), form.name, JSONString(text)));
      if (form.left == 0) {
        EXPECT_EQ(masked, "said: \"********\" .");
        continue;
      }
      // What is left beside the stars comes from the bytes around the
      // secret (and the few low bits of its last byte), never from it.
      ASSERT_TRUE(masked.starts_with("said: \"") && masked.ends_with("\" .")) << masked;
      ASSERT_NE(masked.find(kMaskStars), std::string::npos) << masked;
      EXPECT_LE(masked.size() - kMaskStars.size(), std::string_view("said: \"\" .").size() + form.left) << masked;
    }
  }
}

TEST(SecretForms, FindsBase64AtEveryAlignmentInsideLongerText) {
  const std::string secret = kSecrets[0];
  SecretForms forms({secret});
  for (size_t before = 0; before < 6; ++before) {
    for (size_t after = 0; after < 4; ++after) {
      for (bool url : {false, true}) {
        for (bool pad : {false, true}) {
          std::string b64 = Base64Encode(std::string(before, 'p') + secret + std::string(after, 'q'));
          if (url) b64 = URLSafe(b64, true);
          while (!pad && b64.ends_with('=')) b64.pop_back();
          std::string masked = forms.Mask("data:" + b64 + ".");
          SCOPED_TRACE(fmt::format("{} bytes before, {} after, url {}, pad {}: {}", before, after, url, pad, masked));
          ASSERT_NE(masked.find(kMaskStars), std::string::npos);
          // At most the characters that the bytes around the secret share.
          size_t left = masked.size() - kMaskStars.size() - 6;
          EXPECT_LE(left, (before * 4 + 2) / 3 + 1 + (after * 4 + 2) / 3 + 3);
        }
      }
    }
  }
}

TEST(SecretForms, FindsASecretAnywhereInALongText) {
  const std::string secret = kSecrets[0];
  SecretForms forms({secret, kSecrets[1]});
  const size_t size = 8192;
  // Around the middle, where a long text's two walks meet, and at the ends.
  std::vector<size_t> offsets = {0, size - secret.size()};
  for (size_t at = size / 2 - secret.size() - 60; at < size / 2 + 10; ++at) offsets.push_back(at);
  for (size_t at : offsets) {
    std::string text(size, '.');
    text.replace(at, secret.size(), at % 2 ? Upper(secret) : secret);
    std::string want = std::string(at, '.') + std::string(kMaskStars) + std::string(size - at - secret.size(), '.');
    EXPECT_EQ(forms.Mask(text), want) << at;
    // Two that touch, across the middle.
    std::string two(size, '.');
    two.replace(at / 2, secret.size(), secret);
    two.replace(at / 2 + secret.size(), kSecrets[1].size(), kSecrets[1]);
    EXPECT_EQ(forms.Find(two), (std::vector<SecretSpan>{{at / 2, at / 2 + secret.size()},
                                                         {at / 2 + secret.size(), at / 2 + secret.size() + kSecrets[1].size()}}))
        << at;
  }
}

// The automaton against a plain search for every pattern, on secrets and
// texts of a small alphabet, where patterns overlap and share their parts.
TEST(SecretForms, FindsWhatASearchForEachPatternFinds) {
  std::mt19937 random(66);
  auto word = [&](size_t n, std::string_view letters) {
    std::string w;
    for (size_t i = 0; i < n; ++i) w.push_back(letters[random() % letters.size()]);
    return w;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> secrets;
    for (int k = 0; k < 1 + round % 5; ++k) secrets.push_back(word(12 + random() % 4, "ab"));
    SecretForms forms(secrets);
    std::vector<std::string> patterns;
    for (const auto& secret : secrets) {
      for (const auto& p : SecretForms::Patterns(secret)) patterns.push_back(p);
    }
    // Secrets and base64 of them, cut and joined among letters of no
    // pattern.
    std::string text;
    for (int piece = 0; piece < 30; ++piece) {
      const std::string& p = patterns[random() % patterns.size()];
      text += random() % 3 ? p.substr(0, random() % (p.size() + 1)) : p;
      text += word(random() % 3, "abc");
    }
    std::vector<SecretSpan> all;
    for (const auto& p : patterns) {
      for (size_t at = text.find(p); at != std::string::npos; at = text.find(p, at + 1)) all.push_back({at, at + p.size()});
    }
    std::sort(all.begin(), all.end(), [](const SecretSpan& x, const SecretSpan& y) { return x.begin < y.begin; });
    std::vector<SecretSpan> want;
    for (const auto& span : all) {
      if (!want.empty() && span.begin < want.back().end) want.back().end = std::max(want.back().end, span.end);
      else want.push_back(span);
    }
    ASSERT_EQ(forms.Find(text), want) << text;
  }
}

TEST(SecretForms, LeavesTextWithoutASecretAlone) {
  SecretForms forms({kSecrets[0], kSecrets[5]});
  const std::string texts[] = {
      "",
      "50% off, 100%% sure, %zz and %4",
      "C:\\dir\\file \\u00 \\uZZZZ \\ud83d alone \\",
      // One byte off, in each form.
      "sk-proj-Ab/Cd/Ef+Gh_Ij0123456789KLmX",
      "sk-proj-Ab\\/Cd\\/Ef+Gh_Ij0123456789KLmX",
      "sk-proj-Ab%2FCd%2FEf%2BGh_Ij0123456789KLmX",
      Base64Encode("sk-proj-Ab/Cd/Ef+Gh_Ij0123456789KLmX"),
  };
  for (const auto& text : texts) EXPECT_EQ(forms.Mask(text), text) << text;
  EXPECT_TRUE(SecretForms({}).Empty());
  EXPECT_EQ(SecretForms({}).Mask("sk-proj-Ab/Cd"), "sk-proj-Ab/Cd");
}

TEST(SecretForms, MasksOverlapsAsOneAndNeighboursApart) {
  SecretForms forms({"abcdefghijklmn", "ijklmnopqrstuv", "0123456789ab"});
  struct Case {
    std::string text, want;
  } cases[] = {
      {"abcdefghijklmnopqrstuv", "********"},
      {"abcdefghijklmnABCDEFGHIJKLMN", "****************"},
      {"x0123456789ab0123456789aby", "x****************y"},
      // An escape inside the overlap.
      {"abcdefgh\\u0069jklmnopqrstuv!", "********!"},
  };
  for (const auto& c : cases) EXPECT_EQ(forms.Mask(c.text), c.want) << c.text;
}

TEST(SecretForms, DecodesJSONStringsNestedInStringsAFewLevelsDeep) {
  const std::string secret = kSecrets[0];
  SecretForms forms({secret});
  std::string text = PHP(secret);
  for (int level = 0; level < 4; ++level) {
    text = "{\"v\":\"" + JSONString(text) + "\"}";
    std::string masked = forms.Mask(text);
    EXPECT_NE(masked.find(kMaskStars), std::string::npos) << level << ": " << text;
    EXPECT_EQ(masked.find("Ij0123456789"), std::string::npos) << masked;
  }
  // A hostile depth costs a few passes, not one per level.
  std::string deep(200000, '\\');
  EXPECT_EQ(forms.Mask("\"" + deep + "\""), "\"" + deep + "\"");
}

TEST(SecretForms, CutKeepsBackOnlyWhatMayBeginAForm) {
  SecretForms forms({kSecrets[0]});
  struct Case {
    std::string text;
    size_t cut;
  } cases[] = {
      {"nothing here!", 13},
      {"say sk-proj-Ab", 4},
      {"say sk-proj-Ab\\", 4},
      {"a \\u00", 2},
      {"a %2", 2},
      {"a \\ud83d", 2},
      {"a \\ud83d\\u", 2},
      {"sk-proj-Ab%2F", 0},
  };
  for (const auto& c : cases) {
    std::vector<SecretSpan> spans;
    EXPECT_EQ(forms.Cut(c.text, spans), c.cut) << c.text;
    EXPECT_TRUE(spans.empty()) << c.text;
  }
  std::vector<SecretSpan> spans;
  std::string text = "x " + kSecrets[0] + " !";
  EXPECT_EQ(forms.Cut(text, spans), text.size());
  EXPECT_EQ(spans, (std::vector<SecretSpan>{{2, 2 + kSecrets[0].size()}}));
}

TEST(SecretForms, PatternsAreTheBytesTheDecodedBytesAndTheBase64Forms) {
  auto patterns = SecretForms::Patterns("pct-%41%2f-literal-KEY");
  ASSERT_GE(patterns.size(), 3u);
  EXPECT_EQ(patterns[0], "pct-%41%2f-literal-key");
  EXPECT_EQ(patterns[1], "pct-a/-literal-key");
  // Two alphabets, three alignments, with the last character and its
  // padding or without, less those that coincide.
  EXPECT_LE(patterns.size(), 2u + 2 * 3 * 3);
}

}  // namespace
}  // namespace kit
