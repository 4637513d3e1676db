// The account Service with a real token file in a temp folder and the fake
// account service: the logged-in state machine and the sealed file.
#include "internal/shopauth/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"

namespace internal::shopauth {
namespace {

namespace fa = ::testing::fakeaccount;
using namespace std::chrono_literals;

// Gives each test its own fake account service and an empty data folder, so tokens and files never
// pass from one test to the next.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fa::Server::Start();
    ASSERT_TRUE(s) << s.error().message();
    fake_ = std::move(*s);
  }
  // Each call builds a new Service over the same folder and server, which is how the tests play a
  // restart. It returns null after recording a failure.
  std::shared_ptr<Service> Open(std::string label = "") {
    auto svc = Service::NewService(dir_.path(), fake_->base_url(), fake_->secret(), std::move(label));
    EXPECT_TRUE(svc) << svc.error().message();
    return svc ? *svc : nullptr;
  }
  std::filesystem::path TokenFile() const { return dir_ / "runtime-id"; }

  testing::fixtures::TempDir dir_{"shopauth"};
  std::unique_ptr<fa::Server> fake_;
};

// The leftover file is no valid seal, yet nothing complains: without a client the file is not read
// at all. Calls that need the service name the missing setting, Me reports no user, and Logout
// still deletes the file.
TEST(ServiceNoBaseTest, WithoutTheServiceOnlyMeAndLogoutAnswer) {
  testing::fixtures::TempDir dir("shopauth-nobase");
  dir.Write("runtime-id", "left over");
  auto svc = Service::NewService(dir.path(), "", "", "");
  ASSERT_TRUE(svc);
  EXPECT_EQ((*svc)->Captcha().error().message(), "NODE_API_BASE is required");
  EXPECT_EQ((*svc)->Login("a", "b", "c").error().message(), "NODE_API_BASE is required");
  shopapi::Reply a = (*svc)->Platform(kit::Context::Background(), "GET", "douyin", "x", {}, "");
  EXPECT_EQ(a.error->message(), "NODE_API_BASE is required");
  // Status 0 tells a missing configuration apart from the 401 of a logged-out user.
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ((*svc)->ModelCatalog(kit::Context::Background()).error().message(), "NODE_API_BASE is required");
  auto me = (*svc)->Me();
  ASSERT_TRUE(me);
  EXPECT_FALSE(*me);
  EXPECT_TRUE((*svc)->Logout());
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime-id"));
}

TEST_F(ServiceTest, ALoginIsSealedAndSurvivesARestart) {
  ::mode_t old = ::umask(0);  // the file is 0600 whatever the umask
  // The test makes the client itself because Service does not expose the token, which is compared
  // below with the file and the request header.
  auto client = Client::NewClient(fake_->base_url(), fake_->secret());
  ASSERT_TRUE(client) << client.error().message();
  auto svc = Service::NewService(dir_.path(), *client, "");
  ASSERT_TRUE(svc) << svc.error().message();
  auto u = (*svc)->Login("demo", "pa55-w0rd!", "1234");
  ::umask(old);
  ASSERT_TRUE(u) << u.error().message();
  std::string token = (*client)->Token();
  ASSERT_FALSE(token.empty());
  struct stat st {};
  ASSERT_EQ(::stat(TokenFile().c_str(), &st), 0);
  // The seal adds a 12-byte nonce and a 16-byte tag, and GCM keeps the length of the text, hence
  // 28 bytes more than the token.
  EXPECT_EQ(st.st_size, static_cast<off_t>(token.size() + 28));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string sealed = dir_.Read("runtime-id");
  // The token must not appear in the file as plain text.
  EXPECT_EQ(sealed.find(token), std::string::npos);

  // A second start is logged in and sends the token.
  auto again = Open();
  EXPECT_TRUE(again->LoggedIn());
  // Emptied so that the last request in the journal can only come from the Me call that follows.
  fake_->ClearJournal();
  auto me = again->Me();
  ASSERT_TRUE(me && *me) << (me ? "no user" : me.error().message());
  EXPECT_EQ(fake_->Requests().back().Header("x-auth-token").value_or(""), token);
  // No temporary file stays beside it.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// Each save draws a new random nonce, so the same token gives different bytes that open to the
// same text. The second Clear finds no file and must succeed as well, after which Load returns an
// empty token without an error.
TEST_F(ServiceTest, TwoSavesOfOneTokenDiffer) {
  auto store = FileStore::NewFileStoreForDataDir(dir_.path(), "");
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Save("tok"));
  std::string first = dir_.Read("runtime-id");
  ASSERT_TRUE((*store)->Save("tok"));
  EXPECT_NE(first, dir_.Read("runtime-id"));
  EXPECT_EQ((*store)->Load().value_or(""), "tok");
  EXPECT_TRUE((*store)->Clear());
  EXPECT_TRUE((*store)->Clear());
  // The fallback "x" would show if Load failed, so this checks for a successful empty result and
  // not only for a missing token.
  EXPECT_EQ((*store)->Load().value_or("x"), "");
}

TEST_F(ServiceTest, AnUnreadableTokenFileStartsLoggedOut) {
  struct Case {
    std::string bytes;
    std::string line;
  };
  // A well-formed seal under a different label: its length is right, 12 + 3 + 16 = 31 bytes, and
  // only the tag check can reject it.
  auto other = sealLocal("another.label", "tok");
  ASSERT_TRUE(other);
  // The three cases stop at different checks in openLocal: 5 bytes do not hold a nonce, 31 bytes
  // fail the tag, and 20 bytes hold a nonce but no complete tag, which reads as a failed
  // authentication.
  for (const auto& c : std::vector<Case>{
           {"short", "load shop auth token: decrypt shop auth token: local blob too short"},
           {*other, "load shop auth token: decrypt shop auth token: open local blob: cipher: message authentication failed"},
           {std::string(20, 'x'), "load shop auth token: decrypt shop auth token: open local blob: cipher: message authentication failed"},
       }) {
    dir_.Write("runtime-id", c.bytes);
    testing::fixtures::LogCapture log;
    auto svc = Open();
    EXPECT_TRUE(log.Has(c.line)) << c.line;
    EXPECT_FALSE(svc->LoggedIn());
    // The file stays until the next save or clear.
    EXPECT_TRUE(std::filesystem::exists(TokenFile()));
  }
}

// The label is the only input of the key, so another label cannot open the file. The token is then
// treated as unreadable and the service starts logged out, without an error from the factory.
TEST_F(ServiceTest, ALabelChangeLogsOut) {
  auto svc = Open("label-one");
  ASSERT_TRUE(svc->Login("demo", "pa55-w0rd!", "1"));
  EXPECT_TRUE(Open("label-one")->LoggedIn());
  EXPECT_FALSE(Open("label-two")->LoggedIn());
}

// The server forgets the token while the client still holds it, so Me learns of the expiry from
// the reply. It must then clear both copies and report no user instead of an error.
TEST_F(ServiceTest, AnExpiredTokenLogsOutAndRemovesTheFile) {
  auto svc = Open();
  ASSERT_TRUE(svc->Login("demo", "pa55-w0rd!", "1"));
  fake_->RevokeTokens();
  auto me = svc->Me();
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_FALSE(*me);
  EXPECT_FALSE(svc->LoggedIn());
  EXPECT_FALSE(std::filesystem::exists(TokenFile()));
  // A gateway call now answers the local 401 without a request.
  fake_->ClearJournal();
  // The action name is deliberately malformed: the answer is still the local 401, which shows that
  // the login test comes first.
  shopapi::Reply a = svc->Platform(kit::Context::Background(), "GET", "douyin", "Bad-Name", {}, "");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.error->message(), "未登录");
  EXPECT_EQ(svc->DouyinHot(kit::Context::Background()).status, 401);
  EXPECT_EQ(svc->TranscribeAudio(kit::Context::Background(), "u").error().message(), "未登录");
  EXPECT_EQ(svc->NodeJSON(kit::Context::Background(), "POST", "/auth/x", true, "{}").status, 401);
  // No request may have left for any of the four calls above.
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

// An unreachable service says nothing about the token, so Me and Logout both fail and leave memory
// and file in place. The login works again once the service is back.
TEST_F(ServiceTest, MeThatCannotReachTheServiceKeepsTheLogin) {
  auto svc = Open();
  ASSERT_TRUE(svc->Login("demo", "pa55-w0rd!", "1"));
  fake_->Stop();
  auto me = svc->Me();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().message().rfind("node request: ", 0), 0u) << me.error().message();
  EXPECT_TRUE(svc->LoggedIn());
  EXPECT_FALSE(svc->Logout());
  EXPECT_TRUE(svc->LoggedIn());
  EXPECT_TRUE(std::filesystem::exists(TokenFile()));
}

// A 401 to the logout means the session is already over, so Logout reports success and clears both
// copies.
TEST_F(ServiceTest, LogoutAnswered401StillLogsOut) {
  auto svc = Open();
  ASSERT_TRUE(svc->Login("demo", "pa55-w0rd!", "1"));
  fake_->RevokeTokens();
  EXPECT_TRUE(svc->Logout());
  EXPECT_FALSE(svc->LoggedIn());
  EXPECT_FALSE(std::filesystem::exists(TokenFile()));
}

// A regular file stands where the data folder should be. The factory succeeds, because reading the
// token fails at most with a log line, and the first save is what fails, at creating the folder.
// The login is reported as an error although the token stays in memory.
TEST_F(ServiceTest, ALoginThatCannotBeSavedFailsButStaysInUse) {
  testing::fixtures::TempDir parent("shopauth-ro");
  parent.Write("data", "a file where the folder should be");
  auto svc = Service::NewService(parent.Path("data"), fake_->base_url(), fake_->secret(), "");
  ASSERT_TRUE(svc);
  auto u = (*svc)->Login("demo", "pa55-w0rd!", "1");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message().rfind("mkdir shop auth dir: ", 0), 0u) << u.error().message();
  EXPECT_TRUE((*svc)->LoggedIn());
}

// Logins and logouts racing each other leave the file as the memory token
// says: both change under one lock.
TEST_F(ServiceTest, ConcurrentLoginsAndLogoutsKeepFileAndMemoryTogether) {
  auto svc = Open();
  // Which thread wins differs from round to round, so no fixed outcome is expected, only that both
  // copies agree once all three are done. Me takes part because it can clear the token as well.
  for (int round = 0; round < 10; ++round) {
    std::thread a([&] { (void)svc->Login("demo", "pa55-w0rd!", "1"); });
    std::thread b([&] { (void)svc->Logout(); });
    std::thread c([&] { (void)svc->Me(); });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(svc->LoggedIn(), std::filesystem::exists(TokenFile())) << "round " << round;
  }
}

// Logged out, the catalogue costs one request, for the list, and carries no key.
TEST_F(ServiceTest, TheCatalogueRevealsAKeyOnlyWhenLoggedIn) {
  auto svc = Open();
  auto out = svc->ModelCatalog(kit::Context::Background());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->APIKey, "");
  EXPECT_EQ(out->BaseURL, fake_->base_url() + "/api/v1");
  EXPECT_EQ(fake_->RequestCount(), 1u);
  ASSERT_EQ(out->Models.size(), 2u);  // the decision-only model is left out
  EXPECT_EQ(out->Models[0].ChatMode, "completions");
  EXPECT_EQ(out->Models[1].Name, "ASR");

  ASSERT_TRUE(svc->Login("demo", "pa55-w0rd!", "1"));
  fake_->ClearJournal();
  out = svc->ModelCatalog(kit::Context::Background());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->APIKey, "sk-fake-key-9");
  // The list again, plus two requests to find the user's key.
  EXPECT_EQ(fake_->RequestCount(), 3u);
  // With a login but no key the whole catalogue call fails; it does not fall back to the
  // logged-out form with an empty key.
  fake_->SetKeys({});
  EXPECT_EQ(svc->ModelCatalog(kit::Context::Background()).error().message(), "没有可用的 API Key");
}

// The quiet cases cover https, the loopback forms with and without a port, and an empty base,
// which means no service.
TEST(InsecureBaseTest, WarnsForPlainHTTPBeyondLoopback) {
  for (const char* quiet : {"https://api.example.com", "http://127.0.0.1:8080", "http://localhost", "http://[::1]:9",
                            ""}) {
    EXPECT_FALSE(InsecureBaseWarning(quiet)) << quiet;
  }
  // The last two begin like loopback hosts but are ordinary domain names, so comparing only the
  // start of the host would miss them.
  for (const char* loud : {"http://api.example.com", "http://127.0.0.1.evil.com", "http://localhost.example"}) {
    EXPECT_TRUE(InsecureBaseWarning(loud)) << loud;
  }
}

}  // namespace
}  // namespace internal::shopauth
