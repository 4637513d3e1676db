// The client against the fake account service: signing, the envelope, the
// error rule, the account calls, the gateway, the catalogue and transcription.
#include "internal/shopauth/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "internal/shopauth/account.h"
#include "kit/json.h"
#include "testing/fakeaccount/fakeaccount.h"

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand instead of through a sanitizer header, so both signatures must match those of
// the runtime: with C linkage the linker does not compare parameter types.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                                         void (*on_free)(const volatile void*));
// The free hook is handed a pointer and no size, so the size has to be asked of the allocator.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace internal::shopauth {
namespace {

namespace fa = ::testing::fakeaccount;
using namespace std::chrono_literals;

// The most heap bytes that this thread held at once while fn ran, beyond
// what it held before, from the sanitizer's allocator hooks; nothing in a
// build without them.
namespace heap {
// These are per thread, so what other threads allocate meanwhile does not count towards the
// result. While the flag is false the hooks return without touching the totals.
thread_local bool counting = false;
// Signed, because fn may free blocks that were allocated before counting began, which takes held
// below zero. most starts at zero and only grows.
thread_local int64_t held = 0, most = 0;
#if defined(__SANITIZE_ADDRESS__)
// Allocating 100 and 50, freeing 100 and allocating 30 moves held through 100, 150, 50 and 80, and
// most stays at 150.
void OnMalloc(const volatile void*, size_t n) {
  if (!counting) return;
  held += static_cast<int64_t>(n);
  most = std::max(most, held);
}
// A block counted on this thread but freed on another is not taken off here.
void OnFree(const volatile void* p) {
  if (counting) held -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
}
#endif
}  // namespace heap

// When it returns nothing, fn has not run, so a caller must check the result before it looks at
// anything fn should have filled in.
std::optional<int64_t> PeakHeap(const std::function<void()>& fn) {
#if defined(__SANITIZE_ADDRESS__)
  // The static makes the installation happen once per process. A second installation would have
  // each allocation reported twice and double the numbers.
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(heap::OnMalloc, heap::OnFree) != 0;
  if (!hooked) return std::nullopt;
  // Both totals are cleared before counting starts, so an earlier measurement on this thread
  // leaves nothing behind.
  heap::held = heap::most = 0;
  heap::counting = true;
  fn();
  heap::counting = false;
  return heap::most;
#else
  (void)fn;
  return std::nullopt;
#endif
}

// Each test gets a fake server and a client of its own, so tokens, cookies, scripted replies and
// the journal do not pass from one test to another.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to start first, because the client is built from its address and secret. A
    // fatal failure in SetUp makes gtest skip the test body.
    auto s = fa::Server::Start();
    ASSERT_TRUE(s) << s.error().message();
    fake_ = std::move(*s);
    auto c = Client::NewClient(fake_->base_url(), fake_->secret());
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
  }
  // Goes through the real login, so the client ends up with both a token and a session cookie. The
  // journal is then emptied, so that a test's own first request is entry 0 and its counts do not
  // include the login.
  void LogIn() {
    auto u = Account(*client_).Login("demo", "pa55-w0rd!", "1234");
    ASSERT_TRUE(u) << u.error().message();
    fake_->ClearJournal();
  }
  std::unique_ptr<fa::Server> fake_;
  std::shared_ptr<Client> client_;
};

TEST(ClientBaseTest, BaseURLChecks) {
  struct Case {
    std::string base;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"  ", "NODE_API_BASE is required"},
           {"127.0.0.1:8080", "parse NODE_API_BASE: parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"},
           {"localhost:8080", "NODE_API_BASE must include scheme and host"},
           {"http://", "NODE_API_BASE must include scheme and host"},
           {"/just/a/path", "NODE_API_BASE must include scheme and host"},
           {"http://a\x01" "b", "parse NODE_API_BASE: parse \"http://a\\x01b\": net/url: invalid control character in URL"},
           {"https://api.example.com/base", ""},
       }) {
    auto got = Client::NewClient(c.base, "s");
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.base;
    } else {
      ASSERT_FALSE(got) << c.base;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Rebuilds the signature from what the server recorded. Taking the timestamp from the request and
// not from the clock means that a tick between sending and checking cannot fail the test.
TEST_F(ClientTest, SignedGetSignsThePathAndTheTimestampItSends) {
  LogIn();
  auto me = Account(*client_).Me();
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ(me->ID, "123");
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.target, "/auth/me");
  ASSERT_TRUE(r.Header("x-timestamp"));
  EXPECT_EQ(*r.Header("x-signature"),
            hmacSHA256Hex(fake_->secret(), "GET\n/auth/me\n" + *r.Header("x-timestamp") + "\n"));
  EXPECT_TRUE(r.signature_ok);
  // A GET has no body and so names no content type, and the login travels in x-auth-token, not in
  // the authorization header.
  EXPECT_FALSE(r.Header("content-type"));
  EXPECT_FALSE(r.Header("authorization"));
  EXPECT_TRUE(r.Header("x-auth-token"));
  // The session cookie the login set comes back.
  EXPECT_NE(r.Header("cookie").value_or("").find("fake_session="), std::string::npos);
}

// The first request fetches the transport key and goes unsigned; the second carries the password
// enciphered with that key and is signed.
TEST_F(ClientTest, LoginMakesTwoRequestsWithASortedSignedBody) {
  auto u = Account(*client_).Login("demo", "pa55-w0rd!", "1234");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Nickname, "演示用户");
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/auth/password-transport-key");
  EXPECT_FALSE(reqs[0].Header("x-signature"));
  EXPECT_EQ(reqs[1].target, "/auth/login");
  EXPECT_TRUE(reqs[1].signature_ok);
  EXPECT_EQ(reqs[1].Header("content-type").value_or(""), "application/json");
  // The expected cipher is computed from the key the fake holds now, which must still be the one
  // it handed to the login.
  std::string cipher = Base64Encode(xorCycle("pa55-w0rd!", fake_->CurrentTransportKey()));
  // Comparing the whole text, not parsed JSON, pins the alphabetical order of the keys and the
  // absence of spaces.
  EXPECT_EQ(reqs[1].body, R"({"captcha":"1234","login":"demo","passwordCipher":")" + cipher + "\"}");
  EXPECT_FALSE(client_->Token().empty());
}

// The steps build on each other: the token stays empty through the refused and malformed replies,
// the successful registration fills it, and the logouts at the end need it to be there.
TEST_F(ClientTest, AccountReplies) {
  // A refused login with ok false keeps the token empty.
  auto bad = Account(*client_).Login("demo", "wrong", "1");
  ASSERT_FALSE(bad);
  // The refusal comes with status 200, so it is the ok member of the body that makes it an error.
  EXPECT_EQ(AsAPIError(bad.error())->Status, 200);
  EXPECT_EQ(bad.error().message(), "账号或密码错误");
  EXPECT_TRUE(client_->Token().empty());

  // A reply that says ok but brings an empty token is an error too, since there would be nothing
  // to sign in with afterwards.
  fake_->Fixture("POST", "/auth/login", fa::Reply::JSON(200, {{"ok", true}, {"authToken", ""}}));
  EXPECT_EQ(Account(*client_).Login("demo", "pa55-w0rd!", "1").error().message(), "login response missing authToken");
  fake_->Fixture("POST", "/auth/register", fa::Reply::JSON(200, {{"ok", true}}));
  EXPECT_EQ(Account(*client_).Register({{"username", "n"}, {"password", "p"}}).error().message(),
            "/auth/register response missing authToken");
  // An ok of the wrong type is reported as a parse error, ahead of the token that is missing here
  // as well.
  fake_->Fixture("POST", "/auth/register", fa::Reply::JSON(200, {{"ok", 1}}));
  EXPECT_EQ(Account(*client_).Register({{"password", "p"}}).error().message(),
            "parse /auth/register: json: cannot unmarshal number into field ok of type bool");
  // The scripted registration reply must go before the next step, which needs the fake's own
  // answer.
  fake_->ClearScripts();

  // A registration sends the form without the password, with its cipher.
  fake_->ClearJournal();
  // The form brings a passwordCipher of its own, "x", which the computed one must replace.
  auto reg = Account(*client_).Register({{"username", "neo"}, {"password", "s3cret"}, {"code", "42"}, {"passwordCipher", "x"}});
  ASSERT_TRUE(reg) << reg.error().message();
  auto sent = fake_->RequestsTo("/auth/register")[0].Json();
  EXPECT_FALSE(sent.contains("password"));
  EXPECT_EQ(sent["code"], "42");
  EXPECT_EQ(sent["passwordCipher"], Base64Encode(xorCycle("s3cret", fake_->CurrentTransportKey())));

  // Codes ignore ok.
  fake_->Fixture("POST", "/auth/email-code", fa::Reply::JSON(200, {{"ok", false}, {"message", "稍后再试"}}));
  EXPECT_EQ(Account(*client_).SendEmailCode("a@b").value_or(""), "稍后再试");
  EXPECT_EQ(fake_->RequestsTo("/auth/email-code")[0].body, R"({"email":"a@b"})");

  // A failed logout keeps the token; 2xx empties it.
  fake_->ForceStatus("/auth/logout", 500, "");
  // The forced reply has an empty body, so the message is made from the status alone.
  auto out = Account(*client_).Logout();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "node auth status 500");
  EXPECT_FALSE(client_->Token().empty());
  fake_->ClearScripts();
  EXPECT_TRUE(Account(*client_).Logout());
  EXPECT_TRUE(client_->Token().empty());
  EXPECT_EQ(fake_->RequestsTo("/auth/logout").back().body, "{}");
}

// The tokens are revoked on the server only, so the client still sends the one it holds and learns
// from the 401 that it no longer counts.
TEST_F(ClientTest, MeTurnsA401IntoNotLoggedIn) {
  LogIn();
  fake_->RevokeTokens();
  auto me = Account(*client_).Me();
  ASSERT_FALSE(me);
  EXPECT_EQ(AsAPIError(me.error())->Status, 401);
  EXPECT_EQ(me.error().message(), "未登录");
}

// The message of the 400 can be read only once the body is unwrapped, so a client that judged the
// status first would not find the text expected here.
TEST_F(ClientTest, AScrambledReplyIsUnwrappedBeforeItsStatusIsJudged) {
  fake_->SetScramble(true);
  fake_->Fixture("GET", "/auth/site-options", fa::Reply::JSON(400, {{"message", "站点维护中"}}));
  auto o = Account(*client_).GetSiteOptions();
  ASSERT_FALSE(o);
  EXPECT_EQ(AsAPIError(o.error())->Status, 400);
  EXPECT_EQ(o.error().message(), "站点维护中");
  fake_->ClearScripts();
  // Scrambling is switched on again after the scripts are cleared, so that the successful reply is
  // a scrambled one whatever the clearing resets.
  fake_->SetScramble(true);
  auto ok = Account(*client_).GetSiteOptions();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->BrandLogoURL, fake_->base_url() + "/logo.png");
  // The captcha is never unwrapped.
  auto cap = Account(*client_).GetCaptcha();
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->second, "image/svg+xml");
}

// With an empty content type the client falls back to SVG with a charset. On failure the server's
// own "boom" is replaced by a fixed text, while the status 502 is kept.
TEST_F(ClientTest, CaptchaTypeAndFailure) {
  fake_->Fixture("GET", "/auth/captcha", fa::Reply::Text(200, "<svg/>", ""));
  EXPECT_EQ(Account(*client_).GetCaptcha()->second, "image/svg+xml; charset=utf-8");
  fake_->Fixture("GET", "/auth/captcha", fa::Reply::JSON(502, {{"message", "boom"}}));
  auto bad = Account(*client_).GetCaptcha();
  EXPECT_EQ(bad.error().message(), "获取验证码失败");
  EXPECT_EQ(AsAPIError(bad.error())->Status, 502);
}

// The key request is unsigned and does not depend on the secret, so the 403 comes from the login
// request itself.
TEST_F(ClientTest, ABadSignatureIsRefusedWith403) {
  auto other = Client::NewClient(fake_->base_url(), "not-the-secret");
  ASSERT_TRUE(other);
  auto u = Account(**other).Login("demo", "pa55-w0rd!", "1");
  ASSERT_FALSE(u);
  EXPECT_EQ(AsAPIError(u.error())->Status, 403);
}

// An empty secret is accepted when the client is built and missed only when a request has to be
// signed. The unsigned key request therefore still reaches the server, the login after it does
// not, and the site options keep working.
TEST_F(ClientTest, WithoutASecretSignedCallsSendNothing) {
  auto c = Client::NewClient(fake_->base_url(), "");
  ASSERT_TRUE(c);
  auto u = Account(**c).Login("demo", "pa55-w0rd!", "1");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "API_SIGN_SECRET is required");
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/auth/password-transport-key");
  EXPECT_TRUE(Account(**c).GetSiteOptions());
}

// Account requests and logos use only the scheme and host of the base, whereas the gateway address
// keeps its path. The trailing slash is folded: "/some/base/" gives "/some/base/api/v1", without a
// double slash.
TEST_F(ClientTest, TheBasePathIsDroppedAndLogosBecomeAbsolute) {
  auto c = Client::NewClient(fake_->base_url() + "/some/base/", fake_->secret());
  ASSERT_TRUE(c);
  ASSERT_TRUE(Account(**c).GetSiteOptions());
  EXPECT_EQ(fake_->Requests().back().target, "/auth/site-options");
  EXPECT_EQ((*c)->GatewayOpenAIBaseURL(), fake_->base_url() + "/some/base/api/v1");
  struct Case {
    std::string in, out;
  };
  // An absolute address is only trimmed. A relative one is resolved against the root of the host,
  // so "./logo.png" becomes "/logo.png" and not "/some/base/logo.png".
  for (const auto& l : std::vector<Case>{
           {"", ""},
           {"  ", ""},
           {" https://cdn.example.com/a.png ", "https://cdn.example.com/a.png"},
           {"logo.png", fake_->base_url() + "/logo.png"},
           {"./logo.png", fake_->base_url() + "/logo.png"},
           {"/img/logo.png?v=2", fake_->base_url() + "/img/logo.png?v=2"},
       }) {
    EXPECT_EQ(Account(**c).absoluteAssetURL(l.in).value_or("error"), l.out) << l.in;
  }
  // The inner message shows "/%zz", because the slash is put in front before the path is parsed.
  EXPECT_EQ(Account(**c).absoluteAssetURL("%zz").error().message(),
            "brand logo url \"%zz\": parse node path: parse \"/%zz\": invalid URL escape \"%zz\"");
}

TEST_F(ClientTest, GatewayChecksNamesAndEncodesTheQuery) {
  struct Case {
    std::string method, platform, action;
    std::string error;
  };
  // The lower-case "get" passes in these rows, since the complaint is about the platform or the
  // action. The platform itself is matched with its case, so "Douyin" is refused.
  for (const auto& c : std::vector<Case>{
           {"PUT", "douyin", "x", "method must be GET or POST"},
           {"get", "Douyin", "x", "unknown platform"},
           {"get", "1x", "x", "unknown platform"},
           {"get", "dou-yin", "x", "unknown platform"},
           {"get", "douyin", "a-b", "unknown action"},
           {"get", "douyin", "", "unknown action"},
       }) {
    shopapi::Reply a = client_->Platform(kit::Context::Background(), c.method, c.platform, c.action, {}, "");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error->message(), c.error);
    // Status 0 means that no HTTP reply was received; the request count after the loop confirms
    // that nothing was sent.
    EXPECT_EQ(a.status, 0);
  }
  EXPECT_EQ(fake_->RequestCount(), 0u);
  // Method and platform are trimmed and the method is put in upper case. An action may consist of
  // digits, although a platform may not begin with one. The query is sorted by key and keeps the
  // order of values within a key: b=2, a=1, a=3 goes out as a=1&a=3&b=2.
  shopapi::Reply a = client_->Platform(kit::Context::Background(), " post ", " douyin ", "123",
                                       {{"b", {"2"}}, {"a", {"1", "3"}}}, R"({"k":"v"})");
  ASSERT_TRUE(a.ok()) << a.error->message();
  auto r = fake_->Requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/douyin/v1/123?a=1&a=3&b=2");
  EXPECT_EQ(r.body, R"({"k":"v"})");
  EXPECT_FALSE(r.Header("x-signature"));
  // Any status passes through, unwrapped.
  fake_->SetScramble(true);
  fake_->Fixture("GET", "/api/douyin/v1/hot_words", fa::Reply::JSON(418, {{"code", 9}}));
  // ok() tells only that a reply was read, so a 418 is no error here and its status is left to the
  // caller.
  shopapi::Reply t = client_->Douyin(kit::Context::Background(), "GET", "hot_words", {}, "");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.status, 418);
  EXPECT_EQ(t.body, R"({"code":9})");
  EXPECT_EQ(fake_->Requests().back().target, "/api/douyin/v1/hot_words");
}

// The reply is held back for 20 seconds and the test allows 10, so a client that sat out the delay
// would fail the time check.
TEST_F(ClientTest, CancellationEndsARequestAtOnce) {
  fake_->SetDelay("/auth/models", 20s);
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Waiting until the server has the request makes the cancel hit one that is under way, not one
    // that has yet to start.
    fake_->WaitForRequests(1, 10s);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = client_->ListWebModels(ctx);
  // Joined before the first ASSERT, because that can return early, and destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kit::ErrCanceled)) << got.error().message();
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(got.error().message().rfind("node request: ", 0), 0u) << got.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ClientTest, RepliesAreReadWholeUpToTheLimit) {
  std::string bytes(300000, 'z');
  for (bool length : {true, false}) {
    fake_->ServeFile("/files/core.bin", bytes, length);
    shopapi::Reply a = client_->doCtx(kit::Context::Background(), "GET", "/files/core.bin", true, "");
    ASSERT_TRUE(a.ok()) << a.error->message();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.size(), bytes.size()) << "with Content-Length: " << length;
  }
  // The file served last has no Content-Length, so the limit has to take effect while the body is
  // being read.
  client_->SetReplyLimitForTesting(1000);
  shopapi::Reply big = client_->ForwardJSON(kit::Context::Background(), "GET", "/files/core.bin", "");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error->message(), "read node response: reply too large: reply body exceeds 1000 bytes");
  EXPECT_TRUE(kit::Is(*big.error, kit::ErrPeerBound));
  // The status line had arrived before the body grew too large, so the status is reported along
  // with the error.
  EXPECT_EQ(big.status, 200);
}

// Reading and opening a scrambled reply holds at most twice its size: the
// reply as it came, then beside it the plain body, and nothing else large.
TEST_F(ClientTest, AScrambledReplyIsOpenedInTwiceItsSize) {
  // About 6 MiB, so that the small allocations of a request hardly weigh against the body.
  const std::string plain = R"({"code":0,"data":")" + std::string(6 << 20, 'x') + "\"}";
  fa::Reply reply = fa::Reply::Text(200, fa::Scramble(plain, fake_->secret()), "application/json");
  reply.scramble = false;
  // Taken before the reply is moved into the fixture, after which its body can no longer be relied
  // on.
  const auto size = static_cast<int64_t>(reply.body.size());
  fake_->Fixture("GET", "/api/douyin/v1/big", std::move(reply));
  shopapi::Reply a;
  auto peak = PeakHeap([&] { a = client_->Platform(kit::Context::Background(), "GET", "douyin", "big", {}, ""); });
  // The skip comes before the checks on the reply, because without hooks the request was never
  // made.
  if (!peak) GTEST_SKIP() << "this build has no allocator hooks";
  ASSERT_TRUE(a.ok()) << a.error->message();
  EXPECT_EQ(a.body, plain);
  EXPECT_LE(*peak, 2 * size) << "the peak was " << static_cast<double>(*peak) / static_cast<double>(size)
                             << " times the reply";

  // The same with every "/" of the cipher written as an escape, as some
  // writers of JSON do.
  std::string escaped;
  // JSON reads "\/" as "/", so both forms stand for the same cipher, but this text is longer and
  // cannot be used as it lies.
  for (char ch : fa::Scramble(plain, fake_->secret())) {
    if (ch == '/') escaped += '\\';
    escaped += ch;
  }
  const auto escaped_size = static_cast<int64_t>(escaped.size());
  fake_->Fixture("GET", "/api/douyin/v1/escaped", fa::Reply::Text(200, std::move(escaped), "application/json"));
  // The body left in a from the last request was allocated before counting restarts, so it does
  // not add to this peak.
  peak = PeakHeap([&] { a = client_->Platform(kit::Context::Background(), "GET", "douyin", "escaped", {}, ""); });
  ASSERT_TRUE(a.ok()) << a.error->message();
  EXPECT_EQ(a.body, plain);
  EXPECT_LE(*peak, 2 * escaped_size);

  // A plain reply of many members that names the envelope's key is looked
  // at without being held twice.
  std::string many = R"({"encrypted":false)";
  // Adds members k0, k1 and so on until the text reaches 4 MiB. With so many tiny members, a
  // parsed tree would need far more memory than the text, which the bound below would show.
  for (int i = 0; many.size() < (4u << 20); ++i) many += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  many += "}";
  fake_->Fixture("GET", "/api/douyin/v1/many", fa::Reply::Text(200, many, "application/json"));
  peak = PeakHeap([&] { a = client_->Platform(kit::Context::Background(), "GET", "douyin", "many", {}, ""); });
  ASSERT_TRUE(a.ok()) << a.error->message();
  EXPECT_EQ(a.body, many);
  EXPECT_LE(*peak, 2 * static_cast<int64_t>(many.size()));
}

// Eight threads with 25 calls each make the 200 requests expected below; the login is not among
// them, as LogIn empties the journal.
TEST_F(ClientTest, ManyCallersShareTheCookiesAndConnections) {
  LogIn();
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // Threads only count their failures, and the total is checked once all of them have been
        // joined.
        if (!Account(*client_).Me()) ++failures;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 200u);
  for (const auto& r : reqs) {
    EXPECT_TRUE(r.signature_ok);
    EXPECT_NE(r.Header("cookie").value_or("").find("fake_session="), std::string::npos);
  }
}

// It takes two requests: one for the list of keys, which gives the id, and one that reveals the
// text of key 9.
TEST_F(ClientTest, TheFirstEnabledKeyIsRevealed) {
  LogIn();
  auto key = client_->ResolveUserAPIKey(kit::Context::Background());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "sk-fake-key-9");
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/auth/me/ai-api-keys/9/reveal");

  struct Case {
    std::vector<fa::AIKey> keys;
    std::string error;
  };
  // The rows are a list with only a disabled key, an empty list, and an enabled key whose revealed
  // text is blank.
  for (const auto& c : std::vector<Case>{
           {{{7, false, "a"}}, "没有可用的 API Key"},
           {{}, "没有可用的 API Key"},
           {{{9, true, " "}}, "API Key 明文为空"},
       }) {
    fake_->SetKeys(c.keys);
    auto got = client_->ResolveUserAPIKey(kit::Context::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // An id has to be a JSON number. The string "9" is refused, and the error names the member by
  // its path, list.id.
  fake_->Fixture("GET", "/auth/me/ai-api-keys", fa::Reply::JSON(200, {{"list", {{{"id", "9"}, {"enabled", true}}}}}));
  EXPECT_EQ(client_->ResolveUserAPIKey(kit::Context::Background()).error().message(),
            "parse ai api keys: json: cannot unmarshal string into field list.id of type json.Number");
}

// A key id beyond 64 bits is asked for under its own digits.
TEST_F(ClientTest, AKeyIdBeyondSixtyFourBitsIsRevealedAsItCame) {
  LogIn();
  // Larger than 2^64, about 1.8e19, and with more digits than a double can hold, so passing
  // through either type would change the path asked for.
  const std::string id = "90071992547409930001";
  // Written as text because nlohmann would store a number this large as a double and lose its last
  // digits.
  const std::string list = R"({"ok":true,"list":[{"id":)" + id + R"(,"enabled":true}]})";
  fake_->Fixture("GET", "/auth/me/ai-api-keys", fa::Reply::Text(200, list, "application/json"));
  fake_->Fixture("GET", "/auth/me/ai-api-keys/" + id + "/reveal",
                 fa::Reply::JSON(200, {{"ok", true}, {"plainKey", "sk-big-id"}}));
  auto key = client_->ResolveUserAPIKey(kit::Context::Background());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "sk-big-id");
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/auth/me/ai-api-keys/" + id + "/reveal");
}

TEST_F(ClientTest, TheAudioModelIsTheFirstAudioItemWithAKey) {
  // The first item matches by type but has a blank key and is passed over. The second matches once
  // trimmed and compared without case, and its key is trimmed to "asr-2", so the third is not
  // reached.
  fake_->SetModels({{{"modelType", "audio"}, {"modelKey", " "}},
                    {{"modelType", " Audio "}, {"modelKey", " asr-2 "}},
                    {{"modelType", "audio"}, {"modelKey", "asr-3"}}});
  EXPECT_EQ(client_->ResolveAudioModelKey(kit::Context::Background()).value_or(""), "asr-2");
  // An explicit empty array, since empty braces would make a JSON null.
  fake_->SetModels(nlohmann::json::array());
  EXPECT_EQ(client_->ResolveAudioModelKey(kit::Context::Background()).error().message(), "没有可用的音频识别模型");
}

class TranscriptionTest : public ClientTest {
 protected:
  // The base set-up must run first, as it creates the client used here. The login is needed to
  // look up the API key, and the interval of 1 ms keeps a full run of 120 polls short.
  void SetUp() override {
    ClientTest::SetUp();
    LogIn();
    client_->SetASRTiming({.interval = 1ms, .polls = 120});
  }
};

// The status is recognised in lower case, and both the audio address and the returned text are
// trimmed.
TEST_F(TranscriptionTest, ASubmitThatSucceededPollsNothing) {
  fake_->SetASR({.submit_status = "succeeded", .polls = {}, .text = " 识别文本 "});
  auto text = client_->TranscribeAudio(kit::Context::Background(), " https://cdn.example.com/a.mp3 ");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "识别文本");
  auto submit = fake_->RequestsTo("/api/v1/audio-transcription");
  ASSERT_EQ(submit.size(), 1u);
  EXPECT_EQ(submit[0].body,
            R"({"model":"asr-1","input":{"file_urls":["https://cdn.example.com/a.mp3"]},"parameters":{"language_hints":["zh","en"]}})");
  // The gateway is called with the revealed API key as a bearer token, not with a request
  // signature.
  EXPECT_EQ(submit[0].Header("authorization").value_or(""), "Bearer sk-fake-key-9");
  EXPECT_FALSE(submit[0].Header("x-signature"));
  for (const auto& r : fake_->Requests()) EXPECT_EQ(r.path.find("/tasks/"), std::string::npos);
}

TEST_F(TranscriptionTest, PollsUntilTheTaskEnds) {
  // The empty status in the middle counts as still running, so three polls are made before the
  // text comes back.
  fake_->SetASR({.submit_status = "PENDING", .polls = {"RUNNING", "", "SUCCEEDED"}, .text = "好"});
  EXPECT_EQ(client_->TranscribeAudio(kit::Context::Background(), "u").value_or(""), "好");
  auto polls = fake_->Requests();
  size_t n = 0;
  for (const auto& r : polls) {
    if (r.path.find("/tasks/") != std::string::npos) {
      ++n;
      EXPECT_EQ(r.target, "/api/v1/audio-transcription/tasks/task-1?model=asr-1");
    }
  }
  EXPECT_EQ(n, 3u);
  // " failed " is trimmed and put in upper case before it is judged. As the task gives no message,
  // the error falls back to the status.
  fake_->SetASR({.submit_status = "PENDING", .polls = {" failed "}, .message = ""});
  EXPECT_EQ(client_->TranscribeAudio(kit::Context::Background(), "u").error().message(),
            "audio transcription FAILED: task_status=FAILED");
}

TEST_F(TranscriptionTest, GivesUpAfter120Polls) {
  fake_->SetASR({.submit_status = "PENDING", .polls = {"RUNNING"}});
  auto got = client_->TranscribeAudio(kit::Context::Background(), "u");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "audio transcription poll timeout task_id=task-1");
  size_t n = 0;
  // The comparison adds 1 for a poll and 0 for another request, so n counts the polls alone.
  for (const auto& r : fake_->Requests()) n += r.path.find("/tasks/") != std::string::npos;
  EXPECT_EQ(n, 120u);
}

TEST_F(TranscriptionTest, GatewayErrorsEndAtOnce) {
  fake_->SetASR({.submit_status = "PENDING", .polls = {"RUNNING"}});
  // The poll itself answers 500, and its nested error message is trimmed and returned with that
  // status instead of being polled past.
  fake_->On("GET", "/api/v1/audio-transcription/tasks/task-1",
            [](const fa::Request&) { return fa::Reply::JSON(500, {{"error", {{"message", " quota exceeded "}}}}); });
  auto got = client_->TranscribeAudio(kit::Context::Background(), "u");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "quota exceeded");
  EXPECT_EQ(AsAPIError(got.error())->Status, 500);
  // The submit succeeds, but a task id of blanks counts as missing, since there would be nothing
  // to poll.
  fake_->Fixture("POST", "/api/v1/audio-transcription", fa::Reply::JSON(200, {{"output", {{"task_id", "  "}}}}));
  EXPECT_EQ(client_->TranscribeAudio(kit::Context::Background(), "u").error().message(),
            "audio transcription missing task_id");
  EXPECT_EQ(client_->TranscribeAudio(kit::Context::Background(), " ").error().message(), "audio url is required");
}

TEST_F(TranscriptionTest, ACancelDuringTheWaitReturnsAtOnce) {
  // With an hour between polls, only the cancel can bring the call back in reasonable time.
  client_->SetASRTiming({.interval = std::chrono::hours(1), .polls = 120});
  fake_->SetASR({.submit_status = "PENDING", .polls = {"RUNNING"}});
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // The submit is the fourth request (key list, reveal, models, submit).
    fake_->WaitForRequests(4, 10s);
    cancel();
  });
  auto got = client_->TranscribeAudio(ctx, "u");
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kit::ErrCanceled)) << got.error().message();
  for (const auto& r : fake_->Requests()) EXPECT_EQ(r.path.find("/tasks/"), std::string::npos);
}

}  // namespace
}  // namespace internal::shopauth
