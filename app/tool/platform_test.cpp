// The platform gateway tools through the real account service client
// against the fake account service on 127.0.0.1: the query and body each
// call sends, the reply as the model reads it, and the failures; and the
// specs of the social tools, made once.
#include "app/tool/platform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "internal/shopapi/catalogue.h"
#include "app/tool/douyin.h"
#include "app/tool/transcript.h"
#include "harness/tool/registry.h"
#include "internal/shopauth/service.h"
#include "kit/json.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/tempdir.h"

namespace app::tool {
namespace {

namespace fa = ::testing::fakeaccount;
using harness::core::Tool;

// Runs the platform tools through the real account client against a fake server that journals each
// request. A test sets a canned reply with Fixture where the body or status matters, runs a tool
// by name with Call, and reads back through Sent what reached the gateway path. SetUp logs in
// before the tools are used and then empties the journal, so the request counts cover the tool
// calls alone. The tests after the fixture check queryValue directly and the sharing of specs,
// with no server.
class PlatformToolsTest : public ::testing::Test {
 protected:
  // The order is fixed: the client needs the address and secret of the running server, and the
  // tools need the client. The ASSERT lines stop SetUp at the first step that fails.
  void SetUp() override {
    auto s = fa::Server::Start();
    ASSERT_TRUE(s) << s.error().message();
    fake_ = std::move(*s);
    auto svc = internal::shopauth::Service::NewService(dir_.path(), fake_->base_url(), fake_->secret(), "");
    ASSERT_TRUE(svc) << svc.error().message();
    shop_ = *svc;
    ASSERT_TRUE(shop_->Login("demo", "pa55-w0rd!", "1"));
    tools_ = PlatformGatewayTools(shop_);
    // Drops what the login sent; otherwise the tests that expect a RequestCount of 0 would count
    // it.
    fake_->ClearJournal();
  }

  std::shared_ptr<Tool> Find(std::string_view name) {
    for (auto& t : tools_) {
      if (t->Spec().Name == name) return t;
    }
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }
  // name must be one from the catalogue, since the result of Find is used directly. args goes to
  // the tool as raw text, so a test can pass malformed JSON too.
  kit::Result<harness::core::ToolResult> Call(std::string_view name, std::string_view args) {
    return Find(name)->Execute(kit::Context::Background(), args);
  }
  // The requests that reached a gateway path.
  std::vector<fa::Request> Sent(std::string_view path) { return fake_->RequestsTo(path); }

  // Members are destroyed in reverse order, so the tools and the client go before the server they
  // talk to and the directory the client was given.
  testing::fixtures::TempDir dir_{"platform-tools"};
  std::unique_ptr<fa::Server> fake_;
  std::shared_ptr<internal::shopauth::Service> shop_;
  std::vector<std::shared_ptr<Tool>> tools_;
};

TEST_F(PlatformToolsTest, EveryRowIsOneToolRegisteredUnderItsPlatform) {
  auto rows = internal::shopapi::platformGatewaySpecs();
  ASSERT_EQ(tools_.size(), rows.size());
  auto reg = harness::tool::NewRegistry();
  // Tools and rows are paired by index, so this checks the order of PlatformGatewayTools as well
  // as its contents.
  for (size_t i = 0; i < rows.size(); i++) {
    auto spec = tools_[i]->Spec();
    SCOPED_TRACE(spec.Name);
    EXPECT_EQ(spec.Name, rows[i].Name);
    EXPECT_EQ(spec.Group, rows[i].Group);
    EXPECT_EQ(spec.Description, rows[i].Title + "。" + rows[i].Description);
    EXPECT_EQ(spec.Permission, "auto");
    EXPECT_TRUE(spec.Parallel);
    EXPECT_EQ(spec.Timeout, std::chrono::seconds(90));
    EXPECT_TRUE(spec.Type.empty());
    // The source is empty on the tool itself. Registration supplies it, as the "app" seen in the
    // listing below shows.
    EXPECT_TRUE(spec.Source.empty());
    ASSERT_TRUE(reg->RegisterApp(tools_[i], spec.Group));
  }
  std::map<std::string, int> per_group;
  for (const auto& t : reg->ListAll()) {
    EXPECT_EQ(t.Source, "app");
    per_group[t.Group]++;
  }
  // The counts add up to 79, the number platform.h promises. A row added to or taken from the
  // catalogue has to be matched here.
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"douyin", 5},
                                                    {"instagram", 7},
                                                    {"linkedin", 6},
                                                    {"reddit", 7},
                                                    {"tiktok", 18},
                                                    {"twitter", 6},
                                                    {"weibo", 9},
                                                    {"xiaohongshu", 13},
                                                    {"youtube", 8}}));
}

TEST_F(PlatformToolsTest, SchemasTypeEveryParameterAsAStringInRowOrderOfRequired) {
  for (const auto& row : internal::shopapi::platformGatewaySpecs()) {
    SCOPED_TRACE(row.Name);
    const kit::JSON schema = Find(row.Name)->Spec().Parameters.Get();
    EXPECT_EQ(schema["type"], "object");
    ASSERT_TRUE(schema["properties"].is_object());
    EXPECT_EQ(schema["properties"].size(), row.Params.size());
    kit::JSON required = kit::JSON::array();
    for (const auto& p : row.Params) {
      // Compares the whole property object, so an extra key such as a default or an enum would
      // fail as well as a wrong type.
      EXPECT_EQ(schema["properties"][p.Name], (kit::JSON{{"type", "string"}, {"description", p.Description}}));
      if (p.Required) required.push_back(p.Name);
    }
    // Without required parameters the key is left out altogether instead of holding an empty
    // array. The sizes of 2 and 3 rule out any other top-level key.
    if (required.empty()) {
      EXPECT_FALSE(schema.contains("required"));
      EXPECT_EQ(schema.size(), 2u);
    } else {
      // JSON arrays compare element by element, so the required names must also stand in row
      // order.
      EXPECT_EQ(schema["required"], required);
      EXPECT_EQ(schema.size(), 3u);
    }
  }
}

TEST_F(PlatformToolsTest, ArgumentsBecomeTheQueryOfTheAction) {
  fake_->Fixture("GET", "/api/tiktok/v1/search_videos", fa::Reply::JSON(200, {{"list", kit::JSON::array()}}));
  // Every way an argument can go is in this one call: the keyword is trimmed, 20, 2.5 and true
  // become text, null and the blank string are dropped, and "nope" is no parameter of the row.
  // "Keyword" differs in case, so it must not replace "keyword".
  auto r = Call("SearchTikTokVideos",
                R"({"keyword":"  skin care ","count":20,"offset":2.5,"region":true,"sort_type":null,)"
                R"("publish_time":"  ","nope":"x","Keyword":"shadowed"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, R"({"list":[]})");
  auto sent = Sent("/api/tiktok/v1/search_videos");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // The parameters arrive in key order, not in the order of the arguments, and the inner space is
  // encoded as a plus.
  EXPECT_EQ(sent[0].query, "count=20&keyword=skin+care&offset=2.5&region=true");
  EXPECT_TRUE(sent[0].body.empty());
}

// Empty text and null read as no arguments, and blank values count as missing, the ideographic
// space U+3000 included. Names match by exact case, so KEYWORD does not fill keyword.
TEST_F(PlatformToolsTest, ARequiredParameterLeftBlankSendsNothing) {
  for (const char* args : {"", "{}", "null", R"({"keyword":" \t\n"})", R"({"keyword":"\u3000"})", R"({"keyword":null})",
                           R"({"keyword":""})", R"({"KEYWORD":"case matters for a map"})"}) {
    auto r = Call("SearchXiaohongshuNotes", args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().message(), "keyword is required") << args;
  }
  // The first missing parameter in row order names the failure.
  auto r = Call("GetTikTokLiveProducts", R"({"page_size":"5"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "room_id is required");
  r = Call("GetTikTokLiveProducts", R"({"room_id":"1"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "author_id is required");
  // Run checks the required parameters while it builds the query, before it calls the gateway, so
  // none of these calls may leave a request.
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

// geo_code is a default of the row but not one of its parameters. Run reads only declared
// parameters from the arguments, so the 103644278 in the second call is dropped, and the loop over
// the defaults then adds 92000000.
TEST_F(PlatformToolsTest, TheLinkedInRegionIsAlwaysWorldwide) {
  for (const char* args : {R"({"keywords":"pm"})", R"({"keywords":"pm","geo_code":"103644278"})"}) {
    // Cleared on each pass, so that exactly one request is expected both times.
    fake_->ClearJournal();
    ASSERT_TRUE(Call("SearchLinkedInJobs", args)) << args;
    auto sent = Sent("/api/linkedin/v1/search_jobs");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "geo_code=92000000&keywords=pm") << args;
  }
}

TEST_F(PlatformToolsTest, APostCarriesItsParametersInTheQueryAndTheBody) {
  fake_->Fixture("POST", "/api/douyin/v1/multi_search", fa::Reply::JSON(200, {{"ok", true}}));
  auto r = Call("SearchDouyinMulti", R"({"keyword":"露营 & <装备>"})");
  ASSERT_TRUE(r) << r.error().message();
  auto sent = Sent("/api/douyin/v1/multi_search");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // QueryValue gives the decoded text, so the ampersand and the angle brackets must survive the
  // encoding of the query as well as the JSON body below.
  EXPECT_EQ(sent[0].QueryValue("keyword"), "露营 & <装备>");
  EXPECT_EQ(sent[0].Json(), (nlohmann::json{{"keyword", "露营 & <装备>"}}));
  EXPECT_EQ(sent[0].Header("Content-Type").value_or(""), "application/json");

  // A second POST action, to show that the method comes from the catalogue row. Sent filters by
  // path, so the earlier search does not count here.
  ASSERT_TRUE(Call("GetDouyinSecUserIds", R"({"url":"https://www.douyin.com/user/x"})"));
  ASSERT_EQ(Sent("/api/douyin/v1/sec_user_ids").size(), 1u);
  EXPECT_EQ(Sent("/api/douyin/v1/sec_user_ids")[0].method, "POST");
}

TEST_F(PlatformToolsTest, ToolsWithoutParametersCallWithAnEmptyQuery) {
  for (const auto& [tool, path] : {std::pair{"GetTikTokTrendingWords", "/api/tiktok/v1/trending_words"},
                                   std::pair{"GetRedditTrending", "/api/reddit/v1/trending"}}) {
    fake_->Fixture("GET", path, fa::Reply::Text(200, "[1,2]"));
    auto r = Call(tool, R"({"anything":"ignored"})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Output, "[1,2]");
    ASSERT_EQ(Sent(path).size(), 1u);
    // The whole request target equals the path, so neither the undeclared argument nor a bare
    // question mark may follow it.
    EXPECT_EQ(Sent(path)[0].target, path);
  }
}

TEST_F(PlatformToolsTest, RepliesReachTheModelAsTheyCame) {
  const std::string path = "/api/weibo/v1/user_info";
  // Below 300 the body is handed on byte for byte, blanks and non-JSON text included, and an empty
  // one becomes "{}". From 300 on the call fails with the trimmed body, or with the status when
  // nothing is left after trimming: "  \n" with 500 gives "status 500". An empty error marks a row
  // that must succeed.
  const struct {
    int status;
    std::string body;
    std::string output;  // of a success
    std::string error;   // of a failure
  } cases[] = {
      {200, R"({"b":1,"a":[2]})", R"({"b":1,"a":[2]})", ""},
      {200, "  not json at all\n", "  not json at all\n", ""},
      {200, "", "{}", ""},
      {204, "", "{}", ""},
      {302, "", "", "GetWeiboUserInfo: status 302"},
      {404, "\n {\"error\":\"user not found\"} \n", "", R"(GetWeiboUserInfo: {"error":"user not found"})"},
      {500, "  \n", "", "GetWeiboUserInfo: status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Set again for each row, because the path is the same and only the reply differs.
    fake_->Fixture("GET", path, fa::Reply::Text(c.status, c.body, "application/json"));
    auto r = Call("GetWeiboUserInfo", R"({"uid":"1669879400"})");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Output, c.output);
      EXPECT_FALSE(r->IsError);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(PlatformToolsTest, LoggedOutTheGatewayRefusesLocallyAndTheToolSaysWhich) {
  ASSERT_TRUE(shop_->Logout());
  // Comes after Logout, so that a request made by logging out cannot disturb the count of 0 at the
  // end.
  fake_->ClearJournal();
  // Has to exist before the call, since the log line is written while the tool runs.
  testing::fixtures::LogCapture log;
  auto r = Call("SearchInstagram", R"({"keyword":"coffee"})");
  ASSERT_FALSE(r);
  // The error the model sees is prefixed with the tool name only; the log line also names the
  // platform and the action.
  EXPECT_EQ(r.error().message(), "SearchInstagram: 未登录");
  EXPECT_TRUE(log.Has("SearchInstagram instagram/search: 未登录"));
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_F(PlatformToolsTest, BadArgumentsFailInDecodingAndSendNothing) {
  // Valid JSON that is no object fails here just like broken JSON. Blanks alone are an error too,
  // although the empty string reads as no arguments. The bracket rows are well-formed but nested
  // too deep, once 5000 levels at the top and once 300 levels inside a parameter.
  for (const std::string& args :
       {std::string("[]"), std::string("\"keyword\""), std::string(R"({"keyword":"a")"), std::string("  "),
        std::string(R"({"keyword":"a"} x)"), std::string(5000, '[') + std::string(5000, ']'),
        R"({"keyword":)" + std::string(300, '[') + std::string(300, ']') + "}"}) {
    auto r = Call("SearchWeibo", args);
    // Cut to 40 characters, because one of the inputs is 10000 brackets long.
    ASSERT_FALSE(r) << args.substr(0, 40);
    EXPECT_TRUE(r.error().message().starts_with("decode tool args: ")) << r.error().message();
  }
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_F(PlatformToolsTest, WithoutAGatewayEveryToolSaysSo) {
  for (const auto& t : PlatformGatewayTools(nullptr)) {
    // The text is not JSON, yet the failure is about the gateway: Run looks for the gateway before
    // it decodes the arguments.
    auto r = t->Execute(kit::Context::Background(), "not json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "shop gateway is not configured");
  }
}

TEST(QueryValueTest, EveryKindOfValueAsQueryText) {
  // The type of the JSON value picks the path: integers print exactly, while doubles print as
  // int64 if whole and in range, else as shortest digits without an exponent. For 1e-7 the digit
  // is "1" and the point lies at 1 - 7 = -6, which gives "0.", six zeros and the 1. 2^63 is just
  // past the int64 range and takes the digit path, -2^63 is just inside it. 9007199254740993.0 is
  // already rounded to ...992 by the C++ literal.
  const struct {
    kit::JSON value;
    std::string want;
  } cases[] = {
      {nullptr, ""},
      {true, "true"},
      {false, "false"},
      {20, "20"},
      {-7, "-7"},
      {20.0, "20"},
      {-0.0, "0"},
      {0.0, "0"},
      {2.5, "2.5"},
      {-0.1, "-0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {1e23, "1" + std::string(23, '0')},  // the exact value is 99999999999999991611392
      {1.5e300, "15" + std::string(299, '0')},
      {1e-7, "0.0000001"},
      {-2.5e-10, "-0.00000000025"},
      {9007199254740993.0, "9007199254740992"},
      {9.2233720368547758e18, "9223372036854776000"},   // 2^63: beyond int64, shortest form
      {-9.2233720368547758e18, "-9223372036854775808"},  // -2^63: the least int64
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
      {"  padded\t", "padded"},
      {"", ""},
      {kit::JSON::array({1, "a", nullptr}), R"([1,"a",null])"},
      {kit::JSON{{"b", 1}, {"a", "<&>"}}, R"({"a":"<&>","b":1})"},
      {kit::JSON::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.value), c.want) << c.value.dump();
  // A parsed double literal goes the same way.
  EXPECT_EQ(queryValue(kit::ParseJSON("1e21").value()), "1000000000000000000000");
  // The minus sign makes this a double equal to zero, which numberText catches before any other
  // rule.
  EXPECT_EQ(queryValue(kit::ParseJSON("-0.0").value()), "0");
  // A long id of this kind must stay an integer from parsing to text. It is above 2^53, and going
  // through a double would lose the last digit.
  EXPECT_EQ(queryValue(kit::ParseJSON("7350000000000000001").value()), "7350000000000000001");
}

// The social tools make their specs once: every set of them hands out the
// same schemas, and each spec is the same when asked again.
TEST(SocialToolSpecsTest, EachSpecIsMadeOnceAndShared) {
  // Null services are enough, since only the specs are read and no tool is run.
  auto sets = [] {
    std::vector<std::shared_ptr<Tool>> all = PlatformGatewayTools(nullptr);
    for (auto& t : DouyinAccountTools(nullptr)) all.push_back(std::move(t));
    all.push_back(NewExtractTranscript(nullptr));
    return all;
  };
  // Two separate sets of tool objects, so that equal addresses below can come only from sharing.
  auto first = sets();
  auto second = sets();
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    harness::core::ToolSpec a = first[i]->Spec();
    harness::core::ToolSpec b = second[i]->Spec();
    // Compares addresses, not contents: a and b are separate specs that must refer to one schema
    // object. A schema rebuilt for each set would be equal but fail here.
    EXPECT_EQ(&a.Parameters.Get(), &b.Parameters.Get()) << a.Name;
    EXPECT_EQ(a, b) << a.Name;
    // Asks the same tool a second time, which must give an equal spec.
    EXPECT_EQ(first[i]->Spec(), a) << a.Name;
  }
}

}  // namespace
}  // namespace app::tool
