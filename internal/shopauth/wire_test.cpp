/*
 * Checks the account service's wire code from the raw bytes of a reply to the records read from
 * them, and the signing and escaping of requests. Most tests walk a table of cases and compare
 * exact results, error texts included. The envelope tests go further: they hold unwrapJSON to
 * UnwrapByParsing, a plain reference that parses the whole reply, over hand-made bodies,
 * combinations of broken ciphers and random edits. The number tests take a reply through the
 * readers and back out through UserJSON. The tests share no state and can run in any order.
 */
#include "internal/shopauth/wire.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/shopauth/wire_reference_test.h"
#include "kit/json.h"

namespace internal::shopauth {
namespace {

TEST(WireTest, SignsTheCanonicalTextWithTheSecretsBytes) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hmacSHA256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(signCanonical("GET", "/auth/me", "1700000000000", ""), "GET\n/auth/me\n1700000000000\n");
  // The query string is part of the signed path, so a path signed without it would give another
  // signature.
  EXPECT_EQ(signCanonical("POST", "/auth/app-release/check?arch=amd64", "1", "{}"),
            "POST\n/auth/app-release/check?arch=amd64\n1\n{}");
}

TEST(WireTest, ErrorRuleGivesMessageThenBodyThenStatus) {
  struct Case {
    int status;
    std::string body;
    std::string message;  // the APIError's Message
    std::string text;     // its error text
  };
  // A message counts when it is a string with text in it, under a key of either case. A missing,
  // empty or numeric one makes the raw body the message, and a reply with no body falls back to
  // the status, as in the last case.
  for (const auto& c : std::vector<Case>{
           {500, R"({"message":"服务繁忙"})", "服务繁忙", "服务繁忙"},
           {500, R"({"MESSAGE":"upper"})", "upper", "upper"},
           {500, R"({"ok":false})", R"({"ok":false})", R"({"ok":false})"},
           {500, R"({"message":""})", R"({"message":""})", R"({"message":""})"},
           {502, "<html>bad gateway</html>", "<html>bad gateway</html>", "<html>bad gateway</html>"},
           {400, R"({"message":5})", R"({"message":5})", R"({"message":5})"},
           {500, "", "node auth status 500", "node auth status 500"},
       }) {
    APIError e = nodeAPIError(c.status, c.body);
    EXPECT_EQ(e.Status, c.status) << c.body;
    EXPECT_EQ(e.Message, c.message) << c.body;
    EXPECT_EQ(e.ToError().message(), c.text) << c.body;
  }
}

TEST(WireTest, APIErrorIsFoundThroughWrapping) {
  // Two layers of wrapping stand between the APIError and the caller, so a lookup at the outermost
  // error alone would miss it.
  kit::Error e = kit::Wrap(kit::Wrap(APIError{401, "未登录"}.ToError(), "inner"), "outer");
  auto api = AsAPIError(e);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 401);
  EXPECT_EQ(api->Message, "未登录");
  // An APIError without a message must still be recognised, so the lookup cannot depend on there
  // being an error text.
  auto empty = AsAPIError(APIError{500, ""}.ToError());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Message, "");
  // The text equals what nodeAPIError gives for a reply without a body, yet a plain error with the
  // same words must not pass for an APIError.
  EXPECT_FALSE(AsAPIError(kit::Error("node auth status 500")));
}

TEST(WireTest, UnwrapsOnlyAnEnvelopeThatCarriesACipher) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  std::string plain = R"({"ok":true,"message":"你好"})";
  // xorCycle serves to build the cipher here, as the same XOR with the same secret turns it back
  // into the plain text.
  std::string env = kit::Dump(kit::JSON{{"encrypted", true}, {"payloadCipher", Base64Encode(xorCycle(plain, secret))}});
  auto got = unwrapJSON(env, secret);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, plain);
  // Keys match without regard to case, and escapes spell them too.
  std::string upper = kit::Dump(kit::JSON{{"ENCRYPTED", true}, {"PayloadCipher", Base64Encode(xorCycle(plain, secret))}});
  // value_or turns a failure into an empty string, which differs from plain, so an error fails the
  // comparison as well.
  EXPECT_EQ(unwrapJSON(upper, secret).value_or(""), plain);

  // None of these is an envelope with a cipher to open, so each must come back byte for byte and
  // without an error, including bytes that are no JSON, an envelope inside an array and one that
  // is cut short.
  for (const std::string& body : {
           std::string(R"({"encrypted":true,"payloadCipher":""})"),
           std::string(R"({"encrypted":false,"payloadCipher":"AAAA"})"),
           std::string(R"({"encrypted":"yes","payloadCipher":"AAAA"})"),
           std::string(R"([{"encrypted":true,"payloadCipher":"AAAA"}])"),
           std::string("\x89PNG\r\n"),
           std::string("plain text"),
           std::string(""),
           std::string(R"({"encrypted":true,"payloadCipher":"AAAA")"),  // cut short
       }) {
    auto same = unwrapJSON(body, secret);
    ASSERT_TRUE(same) << body;
    EXPECT_EQ(*same, body);
  }
  // Once the flag is true and the cipher is a string with text, failing to decode it is an error
  // and the body is no longer passed through.
  auto bad = unwrapJSON(R"({"encrypted":true,"payloadCipher":"@@@@"})", secret);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "decode payloadCipher: illegal base64 data at input byte 0");
  // The same envelope opened above with its secret now fails, and does not come back still
  // encrypted.
  auto no_secret = unwrapJSON(env, "");
  ASSERT_FALSE(no_secret);
  EXPECT_EQ(no_secret.error().message(), "API_SIGN_SECRET is required to decrypt response");
}

// The envelope is opened in place, without parsing the reply into values;
// whatever the bytes, the outcome is the one of parsing it whole.
TEST(WireTest, UnwrapIsTheSameAsParsingTheWholeReply) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  const std::string plain = R"({"ok":true,"message":"你好"})";
  const std::string cipher = Base64Encode(xorCycle(plain, secret));
  // Puts braces around the text without checking it, so malformed members can be given as well.
  auto env = [&](std::string_view members) { return "{" + std::string(members) + "}"; };
  // The cipher as a quoted JSON string, ready to be spliced into the bodies below.
  const std::string c = "\"" + cipher + "\"";
  const std::string slashed = [&] {
    std::string out = "\"";
    for (char ch : cipher) {
      out += ch == '/' ? std::string("\\/") : ch == 'A' ? std::string("\\u0041") : std::string(1, ch);
    }
    return out + "\"";
  }();
  // The order matters at the top: the random rounds below edit the first eight bodies, which are
  // well-formed objects with both members, so new cases belong after those. The rest cover
  // repeated keys, escapes and broken UTF-8 in the cipher, numbers at the edge of a double, deep
  // nesting, bytes after the closing brace, and letters such as U+212A whose lower case is ASCII.
  // No outcome is written down; the reference decides it.
  const std::vector<std::string> bodies = {
      env(R"("encrypted":true,"payloadCipher":)" + c),
      " \t\r\n" + env(R"( "encrypted" : true , "payloadCipher" : )" + c + " ") + " \n",
      env(R"("ENCRYPTED":true,"PAYLOADCIPHER":)" + c),
      env(R"("\u0065ncrypted":true,"payload\u0043ipher":)" + c),
      env(R"("Encrypted":false,"encrypted":true,"payloadCipher":)" + c),
      env(R"("encrypted":true,"encrypted":false,"payloadCipher":)" + c),
      env(R"("encrypted":true,"payloadCipher":"QUJD","payloadCipher":)" + c),
      env(R"("encrypted":null,"Encrypted":true,"payloadCipher":)" + c),
      env(R"("encrypted":true,"payloadCipher":null)"),
      env(R"("encrypted":true,"payloadCipher":)" + slashed),
      env(R"("encrypted":true,"payloadCipher":"QUJD\u00e9")"),
      env(R"("encrypted":true,"payloadCipher":"QUJD)" "\xc3\xa9" R"(")"),
      env(R"("encrypted":true,"payloadCipher":"QU)" "\xff" R"(JD")"),
      env(R"("encrypted":true,"payloadCipher":"QUJ")"),
      env(R"("encrypted":true,"payloadCipher":"QU)" "\xe9" R"(")"),
      env(R"("encrypted":true,"payloadCipher":"QUJD\ud83d\ude00")"),
      env(R"("encrypted":true,"payloadCipher":"QUJD\ud83d")"),
      env(R"("encrypted":true,"payloadCipher":"QUJD\ude00")"),
      env(R"("encrypted":true,"payloadCipher":"QUJD\x")"),
      env(R"("encrypted":true,"payloadCipher":"QU)" "\x01" R"(JD")"),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"n":1e308,"m":-0,"k":[1.5E-400,0.0,true,false,null,{}])"),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"n":1.8e308)"),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"n":1.7976931348623158e308)"),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"n":)" + std::string(400, '9')),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"n":0.)" + std::string(400, '0') + "1e400"),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"n":)" + std::string(309, '1')),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"n":01)"),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"n":1.)"),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"n":-)"),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"n":+1)"),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"n":tru)"),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"s":"a)" "\xff\xfe" R"(b")"),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,)"),
      env(R"("encrypted":true,"payloadCipher":)" + c) + "x",
      env(R"("encrypted":true,"payloadCipher":)" + c) + "{}",
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"d":)" + std::string(127, '[') + std::string(127, ']')),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"d":)" + std::string(128, '[') + std::string(128, ']')),
      env(R"("encrypted":true /* note */,"payloadCipher":)" + c),
      "\xef\xbb\xbf" + env(R"("encrypted":true,"payloadCipher":)" + c),
      env(R"("inner":{"encrypted":true,"payloadCipher":)" + c + "}"),
      env(R"("encrypted":1,"payloadCipher":)" + c),
      env(R"("encrypted":true,"payloadCipher":["x"])"),
      env(R"("encrypted":true,")" + std::string(300, 'k') + R"(":1,"payloadCipher":)" + c),
      env(R"("encrypted":true,"payloadCipher":)" + c + std::string(1, '\0')),
      env(R"("encrypted":true,"payloadCipher":)" + c) + " " + std::string(1, '\0') + "]]\xff",
      env(R"("encrypted":true,"payloadCipher":)" + c) + std::string(1, '\0'),
      env(R"("encrypted":true,"payloadCipher":"@@@@")"),
      env(R"("encrypted":true,"payloadCipher":"")"),
      env(""),
      env(R"("a":"\u00")"),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"a":"\u)" "\x10\x10\x10\x10" R"(")"),
      env(R"("encrypted":true,"payloadCipher":)" + c + R"(,"a":"\uD83D\uDE00\u00E9\uFFFF")"),
      env(R"("encrypted":true,"payloadC\u0130pher":)" + c),
      env(R"("encrypted":true,"payloadC)" "\xc4\xb0" R"(pher":)" + c),
      env(R"("encrypted":true,"\u212aey":1,"payloadCipher":)" + c),
      [&] {
        std::string many;
        // Each round adds a member such as "k7":[7], with its comma, so the two envelope members
        // come last, behind 5000 others.
        for (int i = 0; i < 5000; ++i) many += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
        return env(many + R"("encrypted":true,"payloadCipher":)" + c);
      }(),
      R"({"message":"encrypted"})",
      "[1,2]",
  };
  for (const auto& body : bodies) {
    // Cut to 200 bytes, as the body with 5000 members would flood a failure report.
    SCOPED_TRACE(body.substr(0, 200));
    auto want = UnwrapByParsing(body, secret);
    auto got = unwrapJSON(body, secret);
    // Success or failure must agree first; after that either the texts or the error messages are
    // compared.
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().message());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
    // Without a secret, just success or failure is compared, not the message.
    EXPECT_EQ(unwrapJSON(body, "").has_value(), UnwrapByParsing(body, "").has_value());
  }
  // A cipher whose text holds a character beyond ASCII fails where Base64
  // decoding of the whole text fails, wherever the character stands.
  for (std::string_view head : {"", "Q", "QU", "QUJ", "QUJD", "QU=", "Q==", "QUJ=", "QU==", "QUJDQ", "\\/\\u0041B"}) {
    // The wide part comes as a raw character, as an escape, as a stray byte, as a surrogate pair
    // and as a cut-off sequence, since each takes its own way from reply bytes to string text.
    for (std::string_view wide : {"é", "\\u00e9", "\xff", "\\ud83d\\ude00", "\xe4\xb8", "\\u0800"}) {
      for (std::string_view tail : {"", "=", "A", "AA", "AAA", "AAAA", "==", "\\/A", "é"}) {
        std::string body = env(R"("encrypted":true,"payloadCipher":")" + std::string(head) + std::string(wide) +
                               std::string(tail) + "\"");
        auto want = UnwrapByParsing(body, secret);
        auto got = unwrapJSON(body, secret);
        // Both sides must fail here; agreement on success would not do.
        ASSERT_FALSE(want) << body;
        ASSERT_FALSE(got) << body;
        // The message carries the position of the bad input byte, so comparing it also checks
        // where decoding stopped.
        EXPECT_EQ(got.error().message(), want.error().message()) << body;
      }
    }
  }
  // Bytes changed at random in the envelope and around it.
  std::mt19937 rng(11);
  // Chosen to hit JSON structure, escapes, numbers and Base64 text, with bytes that are not ASCII
  // and a control character. Random bytes from the full range would seldom touch the grammar.
  const std::string alphabet = "{}[]\":,\\ u0eE.-+19/Aa\x80\xff\x01";
  for (int round = 0; round < 20000; ++round) {
    // Picks among the first eight bodies; reordering the list above changes what is edited here.
    std::string body = bodies[rng() % 8];
    // One to three edits, so a body usually stays close to a valid envelope.
    for (int k = 1 + rng() % 3; k > 0; --k) {
      // The index is valid even after erasures, since the bodies are far longer than the three
      // bytes that could be removed.
      size_t at = rng() % body.size();
      switch (rng() % 3) {
        case 0: body[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: body.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: body.erase(at, 1); break;
      }
    }
    auto want = UnwrapByParsing(body, secret);
    auto got = unwrapJSON(body, secret);
    // ASSERT stops at the first difference, so one fault does not print thousands of rounds.
    ASSERT_EQ(got.has_value(), want.has_value()) << body;
    if (want) {
      ASSERT_EQ(*got, *want) << body;
    } else {
      ASSERT_EQ(got.error().message(), want.error().message()) << body;
    }
  }
}

TEST(WireTest, Base64IsStrictStandardWithFill) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // One byte takes two characters and two fills, two bytes take three and one, three bytes take
  // four and none. The failing cases lack the fill, have too much of it, go on after it, have it
  // in the middle, or use the dash of the URL alphabet.
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"YQ==", "a"},
           {"YWI=", "ab"},
           {"YWJj", "abc"},
           {"YQ", std::nullopt},
           {"Y===", std::nullopt},
           {"YQ==YQ==", std::nullopt},
           {"YW=j", std::nullopt},
           {"YW-j", std::nullopt},
       }) {
    auto got = Base64Decode(c.text);
    if (c.bytes) {
      // The streamed text is evaluated when the assertion fails and not otherwise, so error() is
      // not called on a good result.
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.bytes) << c.text;
      // Encoding the bytes again must give the same text, which holds the encoder to the same
      // fill.
      EXPECT_EQ(Base64Encode(*got), c.text);
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(WireTest, PasswordCipherXorsWithTheCycledKey) {
  auto c = encryptPasswordXORBase64(Base64Encode("k1"), "abc");
  ASSERT_TRUE(c);
  // The key has two bytes and the password three, so the third byte meets the first key byte
  // again.
  EXPECT_EQ(*c, Base64Encode(std::string{char('a' ^ 'k'), char('b' ^ '1'), char('c' ^ 'k')}));
  // The fallback "x" keeps an error from passing as the empty result expected here.
  EXPECT_EQ(encryptPasswordXORBase64(Base64Encode("k"), "").value_or("x"), "");
  EXPECT_EQ(encryptPasswordXORBase64("", "abc").error().message(), "transport key is empty");
  // The prefix comes from the wrapping in encryptPasswordXORBase64, the rest from Base64Decode.
  EXPECT_EQ(encryptPasswordXORBase64("%%%%", "abc").error().message(),
            "decode transport key: illegal base64 data at input byte 0");
}

TEST(WireTest, FormEncodingSortsNamesAndKeepsValueOrder) {
  struct Case {
    Query query;
    std::string want;
  };
  // The first case gives b before a and expects a first, with 1 and 3 kept in order. Names sort by
  // byte, so B comes before a. A character beyond ASCII is escaped one UTF-8 byte at a time, and
  // both names and values are escaped.
  for (const auto& c : std::vector<Case>{
           {{{"b", {"2"}}, {"a", {"1", "3"}}}, "a=1&a=3&b=2"},
           {{}, ""},
           {{{"q", {"a b"}}}, "q=a+b"},
           {{{"q", {"-._~"}}}, "q=-._~"},
           {{{"q", {"中"}}}, "q=%E4%B8%AD"},
           {{{"k&=", {"v/?#+"}}}, "k%26%3D=v%2F%3F%23%2B"},
           {{{"B", {"x"}}, {"a", {"y"}}}, "B=x&a=y"},
           {{{"e", {}}}, ""},
           {{{"e", {""}}}, "e="},
       }) {
    EXPECT_EQ(EncodeForm(c.query), c.want);
  }
  // This and the next line show the two treatments of a space: %20 in a path, a plus sign in a
  // form.
  EXPECT_EQ(PathEscape("a/b c?"), "a%2Fb%20c%3F");
  EXPECT_EQ(QueryEscape("asr 1/x"), "asr+1%2Fx");
}

TEST(WireTest, GatewayNames) {
  for (const char* ok : {"douyin", "x1", "a_b"}) EXPECT_TRUE(ValidPlatform(ok)) << ok;
  // A digit or an underscore may stand inside a platform name but not at its start, which is why
  // 1x and _x fail while x1 passes.
  for (const char* bad : {"", "Douyin", "1x", "dou-yin", "dou yin", "_x"}) EXPECT_FALSE(ValidPlatform(bad)) << bad;
  for (const char* ok : {"123", "user_info", "a"}) EXPECT_TRUE(ValidAction(ok)) << ok;
  for (const char* bad : {"", "user-info", "A", "a/b"}) EXPECT_FALSE(ValidAction(bad)) << bad;
}

TEST(WireTest, RecordReadersFollowTheJSONRules) {
  // Members left out of a case below take their defaults, so the error cases give just a body and
  // a message.
  struct Case {
    std::string body;
    std::string error;  // empty: reads
    std::string id, username, status;
    double balance = 0;
    bool ok = false;
  };
  // The error texts are part of the contract: a member is named by its path, as in user.id, and a
  // reply of the wrong kind by its record name, authOK. Positions count from 1, and input that
  // ends too soon is reported one past its end: {"ok":true has 10 bytes and fails at byte 11.
  for (const auto& c : std::vector<Case>{
           {R"({"ok":true,"authToken":"t","user":{"id":123,"username":"u","status":1,"balance":12.5}})", "", "123", "u",
            "1", 12.5, true},
           // keys without regard to case; unknown keys ignored
           {R"({"OK":true,"AuthToken":"t","USER":{"ID":7,"UserName":"v","extra":[1,2]}})", "", "7", "v", "", 0, true},
           // null leaves zero values
           {R"({"ok":null,"user":null})", "", "", "", "", 0, false},
           {R"(null)", "", "", "", "", 0, false},
           {R"({"user":{"id":1.5}})", "", "1.5", "", "", 0, false},
           {R"({"ok":"true"})", "json: cannot unmarshal string into field ok of type bool"},
           {R"({"user":{"id":"123"}})", "json: cannot unmarshal string into field user.id of type json.Number"},
           {R"({"user":[1]})", "json: cannot unmarshal array into field user of type object"},
           {R"([1,2])", "json: cannot unmarshal array into field authOK of type object"},
           {R"({"ok":true)", "invalid JSON at byte 11"},
           {"", "invalid JSON at byte 1"},
           {std::string(200, '[') + std::string(200, ']'), "JSON nested too deep at byte 128"},
       }) {
    auto got = ReadAuthOK(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().message(), c.error) << c.body;
      // A failed read has no record, so the field checks below are skipped.
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error().message();
    EXPECT_EQ(got->user.ID, c.id) << c.body;
    EXPECT_EQ(got->user.Username, c.username) << c.body;
    EXPECT_EQ(got->user.Status, c.status) << c.body;
    EXPECT_EQ(got->user.Balance, c.balance) << c.body;
    EXPECT_EQ(got->OK, c.ok) << c.body;
  }
}

TEST(WireTest, ParseErrorsNeverQuoteTheBody) {
  // The body ends inside the string value, so parsing fails right at the password, where a parser
  // that quotes its input would show it.
  auto got = ReadAuthOK(R"({"password":"hunter2-secret)");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos) << got.error().message();
}

TEST(WireTest, UserIsWrittenWithEveryKeyAndBareNumbers) {
  User u;
  u.ID = "123";
  u.Status = "";
  u.Balance = 2;
  // The whole text is compared, so the order of the keys counts too. The id is held as text but
  // written as a bare number, and a status without text becomes 0.
  EXPECT_EQ(kit::Dump(UserJSON(u)),
            R"({"id":123,"username":"","nickname":"","email":"","mobile":"","status":0,"balance":2,"createdAt":""})");
  u.ID = "";
  u.Status = "1.5";
  EXPECT_EQ(UserJSON(u)["id"], 0);
  // Compared through Dump, which shows 1.5 without quotes; a string value would have them.
  EXPECT_EQ(kit::Dump(UserJSON(u)["status"]), "1.5");
}

// A number held as text is the text it came with, whatever a double or 64
// bits would make of it, and it is written back the same.
TEST(WireTest, NumbersKeepTheTextTheyCameWith) {
  // 18446744073709551616 is one past the largest unsigned 64-bit integer and -9223372036854775809
  // one below the smallest signed one, so neither fits. 18446744073709551615 and -7 do fit and are
  // written from their integer value. 1.50, 1e3 and 2E+10 would lose their spelling as doubles,
  // and 1e-400 would become zero.
  for (const std::string text : {"12345678901234567890123", "90071992547409930001", "18446744073709551616",
                                 "-9223372036854775809", "18446744073709551615", "-7", "1.50", "1e3", "2E+10",
                                 "0.1000000000000000000001", "-0.0", "1e-400"}) {
    SCOPED_TRACE(text);
    // Both members hold the same number, so the table has to keep a separate text for each of
    // them.
    auto ok = ReadAuthOK(R"({"ok":true,"user":{"status":)" + text + R"(,"id":)" + text + "}}");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->user.ID, text);
    EXPECT_EQ(ok->user.Status, text);
    std::string written = kit::Dump(UserJSON(ok->user));
    // rfind with position 0 looks at the start alone, so this tests that the output begins with
    // the bare id.
    EXPECT_EQ(written.rfind(R"({"id":)" + text + ",", 0), 0u) << written;
    EXPECT_NE(written.find(R"("status":)" + text + ","), std::string::npos) << written;
    auto me = ReadMeResp(R"({"ok":true,"user":{"id":)" + text + "}}");
    ASSERT_TRUE(me && me->user);
    EXPECT_EQ(me->user->ID, text);
    // The number stands in the second element, after another member, so its text is found just
    // when the table's addresses match the finished value.
    auto keys = ReadAPIKeys(R"({"ok":true,"list":[{"id":1},{"enabled":true,"id":)" + text + "}]}");
    ASSERT_TRUE(keys) << keys.error().message();
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[1].ID, text);
  }
  // The last of repeated keys counts, as for any member.
  auto twice = ReadAuthOK(R"({"user":{"id":1.25,"id":12345678901234567890123}})");
  ASSERT_TRUE(twice);
  // The text of the earlier 1.25 must not survive for the member that replaced it.
  EXPECT_EQ(twice->user.ID, "12345678901234567890123");
  // A held text that is no JSON number is written as 0, like an empty one.
  User u;
  u.ID = "12,3";
  u.Status = "1e";
  // Seven characters are the opening brace, the key, the colon and the 0.
  EXPECT_EQ(kit::Dump(UserJSON(u)).substr(0, 7), R"({"id":0)");
  EXPECT_NE(kit::Dump(UserJSON(u)).find(R"("status":0,)"), std::string::npos);
}

TEST(WireTest, ChatModeAndDecisionOnlyModels) {
  struct Case {
    std::vector<std::string> endpoints;
    std::string mode;
    bool decisions;
  };
  // Paths match without regard to case, outer blanks or a closing slash, and a full URL matches by
  // its path's end. With a chat path beside it, /v1/decisions no longer counts as decisions only;
  // a blank entry beside it changes nothing, and blanks alone do not qualify.
  for (const auto& c : std::vector<Case>{
           {{"/v1/chat/completions", "/v1/responses"}, "completions", false},
           {{" /V1/RESPONSES/ "}, "responses", false},
           {{"https://gw.example.com/api/responses"}, "responses", false},
           {{"/v1/embeddings"}, "", false},
           {{"/v1/decisions"}, "", true},
           {{"/v1/decisions", " "}, "", true},
           {{"/v1/decisions", "/v1/chat/completions"}, "completions", false},
           {{}, "", false},
           {{" ", ""}, "", false},
       }) {
    EXPECT_EQ(chatModeFromEndpoints(c.endpoints), c.mode) << ::testing::PrintToString(c.endpoints);
    EXPECT_EQ(decisionsOnly(c.endpoints), c.decisions) << ::testing::PrintToString(c.endpoints);
  }
}

TEST(WireTest, CatalogModelTruncatesTheContextWindow) {
  // The names carry outer blanks so that the trimming in catalogModelFromWeb shows.
  auto list = ReadWebCatalog(
      R"({"ok":true,"list":[{"name":" M ","cModelKey":" m1 ","modelType":" chat ","contextWindowTokens":128000.9,
          "inputPrice":1.5,"outputPrice":2},{"name":"N","contextWindowTokens":null},null]})");
  ASSERT_TRUE(list) << list.error().message();
  // The null element counts as a record with default values, so three are read.
  ASSERT_EQ(list->size(), 3u);
  CatalogModel m = catalogModelFromWeb((*list)[0]);
  EXPECT_EQ(m.Name, "M");
  EXPECT_EQ(m.OpenAIModel, "m1");
  EXPECT_EQ(m.ModelType, "chat");
  // The fraction is cut off and not rounded: 128000.9 gives 128000, where rounding would give
  // 128001.
  EXPECT_EQ(m.ContextWindow, 128000);
  // The window is null in this record, and the model shows that as 0.
  EXPECT_EQ(catalogModelFromWeb((*list)[1]).ContextWindow, 0);
  EXPECT_EQ(kit::Dump(CatalogModelJSON(m)),
            R"({"name":"M","openai_model":"m1","chat_mode":"","context_window":128000,"model_type":"chat","input_price":1.5,"output_price":2})");
}

TEST(WireTest, TranscriptionEnds) {
  struct Case {
    std::string status, text, message;
    bool ended;
    std::string result;  // text, or "error: ..."
  };
  // A status ends the wait in either case and with outer blanks, and the error shows it trimmed
  // and in capitals. Success with blank text is an error. A message, once trimmed, takes the place
  // of the task_status part, and both spellings of cancelled are accepted.
  for (const auto& c : std::vector<Case>{
           {"succeeded", " 你好 ", "", true, "你好"},
           {"SUCCEEDED", " ", "", true, "error: audio transcription succeeded but text is empty"},
           {" failed ", "", "", true, "error: audio transcription FAILED: task_status=FAILED"},
           {"FAILED", "", " bad audio ", true, "error: audio transcription FAILED: bad audio"},
           {"Canceled", "", "", true, "error: audio transcription CANCELED: task_status=CANCELED"},
           {"CANCELLED", "", "", true, "error: audio transcription CANCELLED: task_status=CANCELLED"},
           {"RUNNING", "", "", false, ""},
           {"", "", "", false, ""},
       }) {
    ASREnd end = asrTerminalText(ASROutput{"t", c.status, c.text, c.message});
    EXPECT_EQ(end.ended, c.ended) << c.status;
    // For a task still running the text is not looked at, as the table gives no result for it.
    if (!c.ended) continue;
    // end.text is itself a result: ended tells that the task is over, and the value or error
    // inside tells how.
    std::string got = end.text ? *end.text : "error: " + end.text.error().message();
    EXPECT_EQ(got, c.result) << c.status;
  }
}

TEST(WireTest, LogBodyMasksSecretsAndCaps) {
  std::string line = LogBody(R"({"ok":true,"authToken":"tok-123","plainKey" : "sk-abc","list":[{"api_key":"k9"}],"n":1})");
  // The values alone are replaced; the blanks around the colon stay as they came, and a key inside
  // a nested list is masked too.
  EXPECT_EQ(line, R"({"ok":true,"authToken":"***","plainKey" : "***","list":[{"api_key":"***"}],"n":1})");
  // The value alone is longer than the cap, so the secret must stay masked even when the line has
  // to be cut.
  std::string big = R"({"secret":")" + std::string(10000, 'x') + R"("})";
  std::string capped = LogBody(big);
  // The 3 allows for the ellipsis, which takes three bytes in UTF-8.
  EXPECT_LE(capped.size(), 512u + 3);
  EXPECT_EQ(capped.find("xxx"), std::string::npos);
  std::string long_text(2000, 'y');
  // A plain text of 2000 bytes keeps 512 of them, and the ellipsis marks the cut.
  EXPECT_EQ(LogBody(long_text).size(), 512u + std::string("…").size());
  // The newline is written as a visible escape, so a body cannot spread over several log lines.
  EXPECT_EQ(LogBody("a\nb"), "a\\x0ab");
}

}  // namespace
}  // namespace internal::shopauth
