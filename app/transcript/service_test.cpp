/*
 * Drives the transcript service against two in-memory fakes, one for the audio source and one for
 * the recognition. Each fake records its calls before it answers, so the tests can check which
 * collaborator was reached, with what text, and that a refused address reaches neither the
 * recognition nor the log in full. The fixture builds fresh fakes and a fresh service for each
 * test; a test changes a fake's public members to steer the next call. The address splitter is
 * also tested alone at the end.
 */
#include "app/transcript/service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "kit/text.h"
#include "testing/fixtures/logcapture.h"

namespace app::transcript {
namespace {

// The Douyin service as the transcript service meets it: the play address
// of a known work, or the platform's refusal of a logged-out user.
class FakeSource : public AudioSource {
 public:
  kit::Result<std::string> ResolveAudioPlayURL(const kit::Context&, std::string_view aweme_id,
                                               std::string_view known) override {
    std::lock_guard lk(mu);
    // Joined as "<work id>|<known address>", so "123|" proves that the known address was passed
    // empty.
    calls.push_back(std::string(aweme_id) + "|" + std::string(known));
    // A set failure wins over the answer, whatever the answer holds.
    if (!fail.empty()) return kit::Fail(fail);
    return answer;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  // The blanks around the address and around the fake recognition text below make the tests show
  // that the service trims both.
  std::string answer = " https://cdn.example/a.mp3 ";
  std::string fail;
};

// The account service's recognition: a text, or its 401 "未登录".
class FakeAPI : public API {
 public:
  kit::Result<std::string> TranscribeAudio(const kit::Context&, std::string_view url) override {
    std::lock_guard lk(mu);
    urls.push_back(std::string(url));
    if (logged_out) return kit::Fail(kNotLoggedIn);
    return text;
  }
  // One shared value, so a test can compare the returned error with it as a whole and not just by
  // message.
  inline static const kit::Error kNotLoggedIn{"未登录"};
  std::mutex mu;
  std::vector<std::string> urls;
  std::string text = "  recognised  ";
  bool logged_out = false;
};

class TranscriptTest : public ::testing::Test {
 protected:
  // Dereferences the result unchecked; both fakes are non-null, so New succeeds.
  void SetUp() override { svc_ = *Service::New(source_, api_); }
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  std::shared_ptr<Service> svc_;
  kit::Context ctx_ = kit::Context::Background();
};

TEST(TranscriptNewTest, ChecksTheSourceFirst) {
  EXPECT_EQ(Service::New(nullptr, nullptr).error().message(), "transcript audio source is required");
  EXPECT_EQ(Service::New(std::make_shared<FakeSource>(), nullptr).error().message(),
            "transcript audio api is required");
}

TEST_F(TranscriptTest, Addresses) {
  struct Case {
    const char* url;
    const char* want;  // "" for success, else the message
  };
  const Case cases[] = {
      {"https://cdn.example/a.mp3", ""},
      {"HTTPS://cdn.example/a.mp3", ""},
      {"  http://cdn.example:8080/a.mp3?sig=1  ", ""},
      {"ftp://cdn.example/a.mp3", "transcript url must be http or https: ftp://cdn.example/a.mp3"},
      {"cdn.example/a.mp3", "transcript url must be http or https: cdn.example/a.mp3"},
      {"https:///x", "transcript url host is required: https:///x"},
      {"https:x", "transcript url host is required: https:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The fixture lives through the whole table, so the record is cleared or an earlier success
    // would show up in a later case.
    api_->urls.clear();
    auto r = svc_->Extract(ctx_, Input{"", c.url});
    std::string trimmed(kit::TrimSpace(c.url));
    // A non-empty expected message marks a failing case.
    if (*c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_TRUE(api_->urls.empty());
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->URL, trimmed);
      EXPECT_EQ(r->Text, "recognised");
      // The upper-case scheme must arrive unchanged: only the check ignores case.
      EXPECT_EQ(api_->urls, std::vector<std::string>{trimmed});
    }
  }
}

TEST_F(TranscriptTest, AnUnparsableAddressIsLoggedWithoutItsQuery) {
  testing::fixtures::LogCapture log;
  // "%zz" is no valid escape, so splitting fails before any scheme or host check. The log line
  // ends at the "?", which drops both token and fragment.
  auto r = svc_->Extract(ctx_, Input{"", "https://cdn.example/a%zz.mp3?token=secret#frag"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("parse transcript url: ")) << r.error().message();
  // The parse failure stays attached as the single cause under the added prefix.
  EXPECT_EQ(r.error().causes().size(), 1u);
  EXPECT_TRUE(log.HasPart("parse transcript url https://cdn.example/a%zz.mp3: "));
  EXPECT_FALSE(log.HasPart("secret"));
  EXPECT_TRUE(api_->urls.empty());
}

TEST_F(TranscriptTest, AnAddressWinsOverAWorkID) {
  auto r = svc_->Extract(ctx_, Input{"123", "https://cdn.example/b.mp3"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(source_->calls.empty());
  EXPECT_EQ(ResultJSON(*r), R"({"url":"https://cdn.example/b.mp3","text":"recognised"})");
}

TEST_F(TranscriptTest, AWorkIDIsResolvedThenTranscribed) {
  // The blank address does not count as given, so the trimmed work id is used.
  auto r = svc_->Extract(ctx_, Input{" 123 ", " "});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(source_->calls, std::vector<std::string>{"123|"});
  EXPECT_EQ(api_->urls, std::vector<std::string>{"https://cdn.example/a.mp3"});
  EXPECT_EQ(ResultJSON(*r), R"({"aweme_id":"123","text":"recognised"})");
  source_->answer = " \n";
  EXPECT_EQ(svc_->Extract(ctx_, Input{"123", ""}).error().message(), "social audio url is empty");
  // The answer is still blank from the step above, but the source's own failure comes first and
  // keeps its message.
  source_->fail = "aweme_id is required";
  EXPECT_EQ(svc_->Extract(ctx_, Input{"123", ""}).error().message(), "aweme_id is required");
}

TEST_F(TranscriptTest, RecognitionFaultsPassThrough) {
  // U+3000, the ideographic space, is trimmed like ASCII white space, so both inputs count as
  // missing.
  EXPECT_EQ(svc_->Extract(ctx_, Input{" ", "\u3000"}).error().message(), "aweme_id or url is required");
  api_->text = " \n\t ";
  EXPECT_EQ(svc_->Extract(ctx_, Input{"", "https://a.example/x"}).error().message(),
            "audio transcription text is empty");
  api_->logged_out = true;
  // Goes through the work id, so the error has to pass unchanged after a successful resolve.
  auto r = svc_->Extract(ctx_, Input{"1", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FakeAPI::kNotLoggedIn);
}

TEST(TranscriptSplitTest, Parts) {
  // The scheme keeps its letter case here; Extract lowers it for its own comparison.
  EXPECT_EQ(SplitURL("HTTPS://Host.example:443/p")->Scheme, "HTTPS");
  EXPECT_EQ(SplitURL("https://user@host.example/p")->Host, "host.example");
  EXPECT_EQ(SplitURL("http://[::1]:80/p")->Host, "[::1]");
  EXPECT_EQ(SplitURL("host.example/p")->Scheme, "");
  // Without "//" the text before the colon is a scheme, not a host with a port.
  EXPECT_EQ(SplitURL("host.example:80")->Scheme, "host.example");
  EXPECT_FALSE(SplitURL("://x"));
  EXPECT_FALSE(SplitURL("http://host:80x/"));
  // The control character is refused before any splitting starts.
  EXPECT_FALSE(SplitURL("http://ho\x01st/"));
}

}  // namespace
}  // namespace app::transcript
