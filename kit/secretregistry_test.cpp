/*
 * These tests pin down how held secrets are replaced by eight asterisks in plain text, messages,
 * errors, JSON values, streamed pieces and the process log. Most build a registry of their own and
 * so do not affect one another; the last works on the process-wide registry and log sink. For
 * streaming, Mask over the whole text is the reference: however the text is cut, the joined output
 * has to equal it.
 */
#include "kit/secretregistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/base64.h"
#include "kit/json.h"
#include "kit/log.h"

namespace kit {
namespace {

TEST(SecretRegistry, HoldsOnlySecretsLongEnoughAndMasksEveryOccurrence) {
  SecretRegistry r;
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.Mask("nothing held sk-live-0123456789"), "nothing held sk-live-0123456789");
  r.Add("");
  r.Add("ollama");
  r.Add("eleven-char");  // one short of the bound
  EXPECT_TRUE(r.Empty());
  r.Add("sk-live-0123456789");
  // A secret added twice still gives one run of asterisks for each occurrence, as the cases below
  // show.
  r.Add("sk-live-0123456789");
  // Twelve characters, the shortest secret in this test that is held.
  r.Add("0123456789ab");
  // A held secret inside a longer one: the longer is hidden whole.
  r.Add("prefix-0123456789ab-suffix");
  EXPECT_FALSE(r.Empty());
  struct Case {
    std::string text, want;
  } cases[] = {
      {"key sk-live-0123456789 twice sk-live-0123456789.", "key ******** twice ********."},
      {"sk-live-0123456789sk-live-0123456789", "****************"},
      {"a prefix-0123456789ab-suffix b 0123456789ab", "a ******** b ********"},
      {"sk-live-012345678 is one short", "sk-live-012345678 is one short"},
      {"ollama eleven-char", "ollama eleven-char"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Mask(c.text), c.want) << c.text;
}

TEST(SecretRegistry, MessagesLoseBearerCredentialsAndExtraSecretsToo) {
  SecretRegistry r;
  r.Add("tok-0123456789abcdef");
  // "sk-9" is far too short to be held by Add, so it is passed as an extra secret for this one
  // call.
  EXPECT_EQ(r.MaskMessage("invalid api key sk-9 (Bearer sk-9) for tok-0123456789abcdef", {"sk-9"}),
            "invalid api key ******** (Bearer ********) for ********");
  EXPECT_EQ(r.MaskMessage("plain text"), "plain text");
}

TEST(SecretRegistry, AMaskedErrorKeepsItsKindAndWhatItWraps) {
  SecretRegistry r;
  r.Add("tok-0123456789abcdef");
  const Error sentinel("sentinel");
  Error clean = Error(ErrorKind::kUnavailable, "nothing to hide", {sentinel});
  // An error with nothing to hide has to compare equal to the one given.
  EXPECT_TRUE(r.MaskError(clean) == clean);
  Error leaky(ErrorKind::kUnavailable, "refused tok-0123456789abcdef", {sentinel});
  Error masked = r.MaskError(leaky);
  EXPECT_EQ(masked.message(), "refused ********");
  EXPECT_EQ(masked.kind(), ErrorKind::kUnavailable);
  // Callers recognise a wrapped cause with Is, so masking the message must not drop it.
  EXPECT_TRUE(masked.Is(sentinel));
}

TEST(SecretRegistry, MasksEveryStringOfAJSONValue) {
  SecretRegistry r;
  kit::JSON v = kit::JSON::parse(R"({"a":["x canary-0123456789 y",{"canary-0123456789":"canary-0123456789"}],"n":1})");
  kit::JSON untouched = v;
  r.MaskStrings(untouched);
  EXPECT_EQ(untouched, v);
  r.Add("canary-0123456789");
  // Object keys are masked as well as values, at every depth; the number stays as it is.
  r.MaskStrings(v);
  EXPECT_EQ(v, kit::JSON::parse(R"({"a":["x ******** y",{"********":"********"}],"n":1})"));
}

// The pieces of text cut every n bytes, pushed one by one, then finished.
std::string Streamed(const SecretRegistry& r, const std::string& text, size_t n) {
  // n must be at least 1, or the loop would not advance. Finish has to follow the last piece,
  // since text kept back as a possible start of a secret comes out only there.
  SecretStream s(r);
  std::string out;
  for (size_t at = 0; at < text.size(); at += n) out += s.Push(text.substr(at, n));
  return out + s.Finish();
}

TEST(SecretStream, MasksASecretCutAcrossPiecesAndKeepsBackNoMoreThanItMust) {
  SecretRegistry r;
  r.Add("sk-live-0123456789");
  // This secret overlaps itself. In the text with five "abc" before the X the match begins at byte
  // 3, so a matcher that dropped all progress at the first mismatch would miss it.
  r.Add("abcabcabcabcX");
  const std::string texts[] = {
      "say sk-live-0123456789 now",
      "sk-live-0123456789",
      "sk-live-01234 is not all of it; sk-live-0123456789!",
      "abcabcabcabcabcX and abcabcabcab",
      "短文 sk-live-0123456789 字",
      "nothing to hide",
  };
  for (const auto& text : texts) {
    for (size_t n = 1; n <= text.size(); ++n) EXPECT_EQ(Streamed(r, text, n), r.Mask(text)) << text << " by " << n;
  }
  // Its forms too, cut inside their escapes.
  const std::string forms[] = {
      R"({"error":"key sk-live-0123456789 and SK-LIVE-0123456789"})",
      R"(a \u0073\u006B-live-\u00301234\u00356789 b)",
      "a sk%2Dlive%2d0123456789 b %2",
      "a " + kit::Base64Encode("x:sk-live-0123456789") + " b",
      R"(a \ud83d\ude00 sk-live-01234567\u0038\u0039\u00)",
      // A JSON document in a JSON string, the key escaped inside.
      R"({"v":"{\"k\":\"sk-live-012345678\\u0039\"}", "w":"sk-live-0123456789\\\/"})",
  };
  for (const auto& text : forms) {
    // Without this check the loop below would also pass if neither way masked anything.
    EXPECT_NE(r.Mask(text), text);
    for (size_t n = 1; n <= text.size(); ++n) EXPECT_EQ(Streamed(r, text, n), r.Mask(text)) << text << " by " << n;
  }
  // A piece that cannot begin a secret goes on at once.
  SecretStream s(r);
  EXPECT_EQ(s.Push("hello "), "hello ");
  // "sk-li" may begin the held secret and is kept back; the next piece completes it, and the
  // asterisks come out in its place.
  EXPECT_EQ(s.Push("there sk-li"), "there ");
  EXPECT_EQ(s.Push("ve-0123456789 done"), "******** done");
  EXPECT_EQ(s.Push(" sk-"), " ");
  EXPECT_EQ(s.Finish(), "sk-");
  EXPECT_EQ(s.Finish(), "");
}

TEST(SecretRegistry, AddsWhileOthersMask) {
  SecretRegistry r;
  std::atomic<bool> done = false;
  std::vector<std::thread> maskers;
  for (int i = 0; i < 4; ++i) {
    maskers.emplace_back([&] {
      while (!done) (void)r.Mask("text with secret-number-0000 and secret-number-0001");
    });
  }
  for (int i = 0; i < 200; ++i) r.Add(fmt::format("secret-number-{:04}", i));
  // Must be set before the joins, since the maskers loop until they see it.
  done = true;
  for (auto& t : maskers) t.join();
  EXPECT_EQ(r.Mask("text with secret-number-0000 and secret-number-0199"), "text with ******** and ********");
}

TEST(SecretRegistry, TheProcessLogHidesWhatTheProcessRegistryHolds) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  Log("before {}", "log-canary-0123456789");
  Secrets().Add("log-canary-0123456789");
  Log("after {}", "log-canary-0123456789");
  // The sink holds a reference to lines, so it is removed before lines goes out of scope.
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "before log-canary-0123456789");
  EXPECT_EQ(lines[1], "after ********");
}

}  // namespace
}  // namespace kit
