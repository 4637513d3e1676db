// The Douyin tools over a scripted DouyinAccount: their ToolSpecs as the model
// sees them, the order of the checks, what each operation is asked, and how
// the answers are shaped. The operations' own rules are the Douyin
// service's and are tested there.
#include "app/tool/douyin.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "harness/tool/registry.h"
#include "kit/json.h"

namespace app::tool {
namespace {

using harness::core::Tool;
using ToolList = std::vector<std::shared_ptr<Tool>>;

// Answers every operation with the object (or list) a test set for it, or
// its error, and writes down each call as "Op|arg|arg".
class ScriptedAccount : public port::DouyinAccount {
 public:
  // Each override only names its operation and lists its arguments as text; object and list do the
  // recording and answering. The context is ignored, so it doesn't show up in the recorded calls.
  kit::Result<kit::JSON> AccountCore(const kit::Context&, std::string_view sec_uid) override {
    return object("AccountCore", {sec_uid});
  }
  kit::Result<kit::JSON> AccountOps30d(const kit::Context&, std::string_view sec_uid) override {
    return object("AccountOps30d", {sec_uid});
  }
  kit::Result<kit::JSON> AccountProfile(const kit::Context&, std::string_view sec_uid) override {
    return object("AccountProfile", {sec_uid});
  }
  kit::Result<kit::JSON> AccountWork(const kit::Context&, std::string_view sec_uid, std::string_view aweme) override {
    return object("AccountWork", {sec_uid, aweme});
  }
  // Numbers are recorded in decimal, so offset 20 and limit 11 for "s" read AccountWorks|s|20|11.
  kit::Result<kit::JSON> AccountWorks(const kit::Context&, std::string_view sec_uid, int64_t offset,
                                      int64_t limit) override {
    return object("AccountWorks", {sec_uid, std::to_string(offset), std::to_string(limit)});
  }
  // Operations that return a vector go through list, which answers with an empty list, not {"op":
  // name}, when nothing is set.
  kit::Result<std::vector<kit::JSON>> FansChart(const kit::Context&, std::string_view sec_uid,
                                                std::string_view chart) override {
    return list("FansChart", {sec_uid, chart});
  }
  kit::Result<kit::JSON> HotCreatorVideos(const kit::Context&, bool refresh) override {
    return object("HotCreatorVideos", {refresh ? "true" : "false"});
  }
  kit::Result<kit::JSON> HotSearch(const kit::Context&, bool refresh) override {
    return object("HotSearch", {refresh ? "true" : "false"});
  }
  kit::Result<kit::JSON> HotTopics(const kit::Context&, bool refresh) override {
    return object("HotTopics", {refresh ? "true" : "false"});
  }
  kit::Result<std::vector<kit::JSON>> LookupUsers(const kit::Context&, std::string_view name) override {
    return list("LookupUsers", {name});
  }
  kit::Result<kit::JSON> SimilarAccounts(const kit::Context&, std::string_view sec_uid) override {
    return object("SimilarAccounts", {sec_uid});
  }
  kit::Result<kit::JSON> VideoComments(const kit::Context&, std::string_view aweme, std::string_view cursor,
                                       int64_t count) override {
    return object("VideoComments", {aweme, cursor, std::to_string(count)});
  }
  kit::Result<kit::JSON> WorkAudience(const kit::Context&, std::string_view sec_uid, std::string_view aweme) override {
    return object("WorkAudience", {sec_uid, aweme});
  }
  kit::Result<kit::JSON> WorkCompare(const kit::Context&, std::string_view sec_uid, std::string_view aweme) override {
    return object("WorkCompare", {sec_uid, aweme});
  }
  kit::Result<kit::JSON> WorkIndex(const kit::Context&, std::string_view sec_uid, std::string_view aweme) override {
    return object("WorkIndex", {sec_uid, aweme});
  }
  kit::Result<kit::JSON> WorkInfo(const kit::Context&, std::string_view sec_uid, std::string_view aweme) override {
    return object("WorkInfo", {sec_uid, aweme});
  }

  // Returns a copy taken under the lock, so a test can compare it without holding mu.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

  // Taken by record, object, list and Calls. The tests fill answers and errors directly, between
  // calls, when no operation is running.
  std::mutex mu;
  std::vector<std::string> calls;            // guarded by mu
  std::map<std::string, kit::JSON> answers;  // by operation; {"op": name} when unset
  // An entry here wins over one in answers for the same operation, since record is consulted
  // first.
  std::map<std::string, kit::Error> errors;  // by operation

 private:
  // Writes the call down before looking for an error, so a failing operation still appears in
  // calls. An empty argument leaves its separator: VideoComments with no id, no cursor and count 0
  // becomes VideoComments|||0.
  std::optional<kit::Error> record(std::string_view op, std::initializer_list<std::string_view> args) {
    std::lock_guard l(mu);
    std::string line(op);
    for (auto a : args) line += "|" + std::string(a);
    calls.push_back(line);
    if (auto it = errors.find(std::string(op)); it != errors.end()) return it->second;
    return std::nullopt;
  }
  kit::Result<kit::JSON> object(std::string_view op, std::initializer_list<std::string_view> args) {
    if (auto err = record(op, args)) return kit::Fail(*err);
    // record has released mu by now. The mutex isn't recursive, so holding it across that call
    // would lock it twice on one thread.
    std::lock_guard l(mu);
    if (auto it = answers.find(std::string(op)); it != answers.end()) return it->second;
    return kit::JSON{{"op", op}};
  }
  kit::Result<std::vector<kit::JSON>> list(std::string_view op, std::initializer_list<std::string_view> args) {
    if (auto err = record(op, args)) return kit::Fail(*err);
    std::lock_guard l(mu);
    if (auto it = answers.find(std::string(op)); it != answers.end()) {
      // The value set for a list operation should be a JSON array; its elements become the items.
      return std::vector<kit::JSON>(it->second.begin(), it->second.end());
    }
    return std::vector<kit::JSON>{};
  }
};

// Written out in full instead of derived from the tables, so that a changed name or a shifted
// position shows up as a difference. The comments tool stands between GetDouyinVideoInfo and
// ListDouyinSimilarAccounts, although it is made with the live tools.
const std::vector<std::string> kNames = {
    "SearchDouyinUsers",         "GetDouyinHotSearch",        "GetDouyinHotTopics",
    "GetDouyinHotCreatorVideos", "GetDouyinAccountProfile",   "GetDouyinAccountOps30d",
    "GetDouyinAccountCore",      "ListDouyinAccountWorks",    "GetDouyinAccountWork",
    "GetDouyinVideoInfo",        "GetDouyinVideoComments",    "ListDouyinSimilarAccounts",
    "GetDouyinWorkAudience",     "GetDouyinWorkIndex",        "GetDouyinWorkCompare",
    "GetDouyinFansGender",       "GetDouyinFansAge",          "GetDouyinFansCityTier",
    "GetDouyinFansDeviceBrand",  "GetDouyinFansDevicePrice",  "GetDouyinFansProvince",
    "GetDouyinFansCity",         "GetDouyinFansInterest",     "GetDouyinFansInterestL2",
    "GetDouyinFansGenderTgi",    "GetDouyinFansAgeTgi",       "GetDouyinFansCityTierTgi",
    "GetDouyinFansDeviceBrandTgi", "GetDouyinFansDevicePriceTgi", "GetDouyinFansProvinceTgi",
    "GetDouyinFansCityTgi",      "GetDouyinFansInterestTgi",  "GetDouyinFansInterestL2Tgi",
};

// The tools expected to carry the 60 second limit; all the others must have 0.
const std::set<std::string> kLive = {"SearchDouyinUsers", "GetDouyinHotSearch", "GetDouyinHotTopics",
                                     "GetDouyinHotCreatorVideos", "GetDouyinVideoComments"};

// GoogleTest builds a new fixture for each test, so recorded calls, answers and errors set in one
// test don't reach the next.
class DouyinToolsTest : public ::testing::Test {
 protected:
  // An unknown name is recorded as a test failure and gives null. Run and Fail use the result at
  // once, so they must be given names from the list.
  std::shared_ptr<Tool> Find(std::string_view name) {
    for (auto& t : tools_) {
      if (t->Spec().Name == name) return t;
    }
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }
  // The output of a call that must succeed.
  std::string Run(std::string_view name, std::string_view args) {
    // Goes through Execute, the entry point of the Tool interface, so the path from raw arguments
    // to written output is covered and not just the row's run.
    auto r = Find(name)->Execute(kit::Context::Background(), args);
    if (!r) {
      ADD_FAILURE() << name << " " << args << ": " << r.error().message();
      return "";
    }
    // A call can succeed and still carry a result marked as an error, so both are checked.
    EXPECT_FALSE(r->IsError);
    return r->Output;
  }
  // The error of a call that must fail.
  std::string Fail(std::string_view name, std::string_view args) {
    // Expects the call itself to fail, which is different from an answer with IsError set. An
    // unexpected answer is printed to show what came back.
    auto r = Find(name)->Execute(kit::Context::Background(), args);
    if (r) {
      ADD_FAILURE() << name << " " << args << " answered " << r->Output;
      return "";
    }
    return r.error().message();
  }

  // Must be declared before tools_: members are initialized in the order of declaration, and
  // tools_ is built from this pointer.
  std::shared_ptr<ScriptedAccount> account_ = std::make_shared<ScriptedAccount>();
  ToolList tools_ = DouyinAccountTools(account_);
};

TEST_F(DouyinToolsTest, ThirtyThreeToolsInTheirOrderAllParallelAndAuto) {
  std::vector<std::string> names;
  for (const auto& t : tools_) {
    auto spec = t->Spec();
    names.push_back(spec.Name);
    SCOPED_TRACE(spec.Name);
    EXPECT_EQ(spec.Permission, "auto");
    EXPECT_TRUE(spec.Parallel);
    EXPECT_EQ(spec.Timeout, kLive.contains(spec.Name) ? std::chrono::seconds(60) : std::chrono::seconds(0));
    // Type, Group and Source are empty on a tool's own spec. Group and Source show up in the
    // registry's listing, as the registration test checks.
    EXPECT_TRUE(spec.Type.empty());
    EXPECT_TRUE(spec.Group.empty());
    EXPECT_TRUE(spec.Source.empty());
    EXPECT_FALSE(spec.Description.empty());
  }
  // Comparing whole vectors checks the names, their order and the count of 33 in one step.
  EXPECT_EQ(names, kNames);
}

TEST_F(DouyinToolsTest, RegisteredUnderTheDouyinGroupOnceOnly) {
  auto reg = harness::tool::NewRegistry();
  // ASSERT rather than EXPECT, because the listing checks below make no sense once a registration
  // has failed.
  for (const auto& t : tools_) ASSERT_TRUE(reg->RegisterApp(t, kDouyinGroup));
  EXPECT_EQ(reg->ListAll().size(), 33u);
  for (const auto& listed : reg->ListAll()) {
    EXPECT_EQ(listed.Group, "douyin") << listed.Name;
    EXPECT_EQ(listed.Source, "app") << listed.Name;
  }
  // A separate object with the same name, made by a second call to DouyinAccountTools. Its refusal
  // shows that the registry compares names, not pointers.
  auto again = reg->RegisterApp(DouyinAccountTools(account_).front(), kDouyinGroup);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "tool already registered: SearchDouyinUsers");
}

// The schema of every tool: exactly type, properties and (where any)
// required; each property exactly type and description.
TEST_F(DouyinToolsTest, SchemasHoldTheirPropertiesAndNothingElse) {
  const std::vector<std::string> sec{"sec_uid"}, work{"sec_uid", "aweme_id"};
  // Each entry holds the property names, then the required ones. Properties are listed
  // alphabetically, because that is how the JSON object yields its keys; required keeps the order
  // given to objectSchema, so sec_uid comes before aweme_id.
  const std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> special = {
      {"SearchDouyinUsers", {{"user_name"}, {"user_name"}}},
      {"GetDouyinHotSearch", {{"refresh"}, {}}},
      {"GetDouyinHotTopics", {{"refresh"}, {}}},
      {"GetDouyinHotCreatorVideos", {{"refresh"}, {}}},
      {"GetDouyinVideoComments", {{"aweme_id", "count", "cursor"}, {"aweme_id"}}},
      {"ListDouyinAccountWorks", {{"limit", "offset", "sec_uid"}, sec}},
      {"GetDouyinAccountWork", {{"aweme_id", "sec_uid"}, work}},
      {"GetDouyinVideoInfo", {{"aweme_id", "sec_uid"}, work}},
      {"GetDouyinWorkAudience", {{"aweme_id", "sec_uid"}, work}},
      {"GetDouyinWorkIndex", {{"aweme_id", "sec_uid"}, work}},
      {"GetDouyinWorkCompare", {{"aweme_id", "sec_uid"}, work}},
  };
  // One type per property name, whichever tool uses it, so a property shared by several tools
  // can't differ in type between them.
  const std::map<std::string, std::string> types = {{"sec_uid", "string"}, {"aweme_id", "string"},
                                                    {"offset", "integer"}, {"limit", "integer"},
                                                    {"user_name", "string"}, {"cursor", "string"},
                                                    {"count", "integer"}, {"refresh", "boolean"}};
  for (const auto& t : tools_) {
    auto spec = t->Spec();
    SCOPED_TRACE(spec.Name);
    // A reference into the local spec, which stays alive to the end of this loop step.
    const kit::JSON& schema = spec.Parameters.Get();
    // The eleven special tools have their own row. The other 22, which are the profile,
    // operations, KPI and benchmark tools and the eighteen charts, take just a required sec_uid.
    auto want = special.contains(spec.Name) ? special.at(spec.Name) : std::pair{sec, sec};
    std::set<std::string> keys;
    for (const auto& [k, _] : schema.items()) keys.insert(k);
    // A tool without required properties must leave the member out altogether; an empty required
    // list would fail here.
    const std::set<std::string> want_keys = want.second.empty()
                                                ? std::set<std::string>{"type", "properties"}
                                                : std::set<std::string>{"type", "properties", "required"};
    EXPECT_EQ(keys, want_keys);
    EXPECT_EQ(schema["type"], "object");
    std::vector<std::string> props;
    for (const auto& [k, p] : schema["properties"].items()) {
      props.push_back(k);
      // Together with the checks on type and description, a size of two rules out any further
      // member, such as a default or an enum.
      EXPECT_EQ(p.size(), 2u) << k;
      EXPECT_EQ(p["type"], types.at(k)) << k;
      EXPECT_TRUE(p["description"].is_string() && !p["description"].get<std::string>().empty()) << k;
    }
    EXPECT_EQ(props, want.first);
    if (!want.second.empty()) {
      EXPECT_EQ(schema["required"], want.second);
    }
  }
}

TEST_F(DouyinToolsTest, DescriptionsAndPropertyTextsAsWritten) {
  // Full texts, compared exactly. The two chart entries also show that the doubled braces of the
  // format strings came out single, as {chart, unit:占比, ...}, and that the title landed in its
  // slot.
  const std::map<std::string, std::string> quoted = {
      {"GetDouyinAccountProfile", "读取抖音帐号资料（不含头像/封面）。只读本地 analysis；没有数据说明页面还没分析过该帐号。"},
      {"GetDouyinVideoInfo",
       "读取作品 video_info：文案、互动、话题、标签、音乐名等（不含播放地址和图片）。只读本地 "
       "details；没有数据说明页面还没分析过该作品。"},
      {"ListDouyinSimilarAccounts", "读取对标帐号列表（不含头像和作品链接）。只读本地 analysis；没有数据说明页面还没分析过该帐号。"},
      {"GetDouyinWorkAudience", "读取作品观众画像（性别/年龄/省份占比）。只读本地作品详情；没有数据说明页面还没分析过该作品。"},
      {"GetDouyinWorkIndex", "读取作品指数趋势（播放/互动量与完播率等）。只读本地作品详情；没有数据说明页面还没分析过该作品。"},
      {"GetDouyinWorkCompare", "读取作品与同类对比（累计/日均、对照帐号）。只读本地作品详情；没有数据说明页面还没分析过该作品。"},
      {"GetDouyinHotSearch", "读取抖音热搜榜（热点+搜索词）。先用本地 1 小时缓存，refresh=true 才回源。"},
      {"GetDouyinHotTopics", "读取抖音实时热点。先用本地 1 小时缓存，refresh=true 才回源。"},
      {"GetDouyinHotCreatorVideos", "读取创作者热门视频榜。先用本地 1 小时缓存，refresh=true 才回源。"},
      {"GetDouyinFansGender",
       "读取粉丝性别。返回 {chart, unit:占比, items:[{name,value}]}。只读本地 analysis；没有数据说明页面还没分析过该帐号。"},
      {"GetDouyinFansInterestL2Tgi",
       "读取粉丝兴趣二级标签 TGI。返回 {chart, unit:TGI, items:[{name,value}]}。TGI 以 100 为平台均值，高于 100 "
       "表示该群体更集中。只读本地 analysis；没有数据说明页面还没分析过该帐号。"},
  };
  for (const auto& [name, text] : quoted) EXPECT_EQ(Find(name)->Spec().Description, text) << name;

  const std::string closing = "只读本地 analysis；没有数据说明页面还没分析过该帐号。";
  // For these longer descriptions only the shared closing sentence is checked, so their wording
  // can change without touching this test.
  for (const char* name : {"GetDouyinAccountOps30d", "GetDouyinAccountCore", "ListDouyinAccountWorks",
                           "GetDouyinAccountWork"}) {
    EXPECT_TRUE(Find(name)->Spec().Description.ends_with(closing)) << name;
  }

  // The return type is deduced as a value, so the properties are copied out before the temporary
  // spec they belong to is gone.
  auto props = [&](std::string_view name) { return Find(name)->Spec().Parameters.Get()["properties"]; };
  EXPECT_EQ(props("GetDouyinAccountProfile")["sec_uid"]["description"],
            "抖音帐号 sec_uid。取自当前页上下文或 GetDouyinAccountProfile 返回值，不要编造。");
  EXPECT_EQ(props("GetDouyinWorkIndex")["aweme_id"]["description"],
            "作品 aweme_id。取自作品列表、当前页上下文或 GetDouyinVideoInfo 返回值，不要编造。");
  // Compares the whole property, type included, between a live tool and a saved one.
  EXPECT_EQ(props("GetDouyinVideoComments")["aweme_id"], props("GetDouyinWorkIndex")["aweme_id"]);
  EXPECT_EQ(props("ListDouyinAccountWorks")["offset"]["description"], "跳过条数，从 0 开始");
  EXPECT_EQ(props("ListDouyinAccountWorks")["limit"]["description"], "本页条数，默认 10，最大 10");
  EXPECT_EQ(props("SearchDouyinUsers")["user_name"]["description"], "搜索关键词或抖音号");
  EXPECT_EQ(props("GetDouyinVideoComments")["cursor"]["description"], "翻页游标，来自上次返回的 cursor。首页不传。");
  EXPECT_EQ(props("GetDouyinVideoComments")["count"]["description"], "本页条数。不传则由上游默认。");
  EXPECT_EQ(props("GetDouyinHotTopics")["refresh"]["description"],
            "true 时忽略本地缓存，按页面「重新分析」回源并覆盖落库。默认 false：本地有完整数据就直接用。");
}

// The checks in their order, and what the operation is asked when they
// pass: one row per case, "" as the call when none may happen.
TEST_F(DouyinToolsTest, ArgumentChecksAndTheCallsTheyLetThrough) {
  // A row has either an error and no call, or a call and no error. The rows show that empty
  // arguments and null count as no arguments, that key case and unknown keys don't matter (SEC_UID
  // is read, other is ignored), and that saved tools trim ids while live ones don't: " 7 " reaches
  // WorkAudience as 7 but VideoComments as " 7 ". Odd page values such as offset -1 go through
  // unchanged.
  const struct {
    std::string tool, args, error, call;
  } cases[] = {
      {"GetDouyinAccountProfile", "", "sec_uid is required", ""},
      {"GetDouyinAccountProfile", "{}", "sec_uid is required", ""},
      {"GetDouyinAccountProfile", R"({"sec_uid":" \t "})", "sec_uid is required", ""},
      {"GetDouyinAccountProfile", "null", "sec_uid is required", ""},
      {"GetDouyinAccountProfile", R"({"SEC_UID":" MS4w ","other":1})", "", "AccountProfile|MS4w"},
      {"GetDouyinFansCityTgi", R"({"sec_uid":"s"})", "", "FansChart|s|cityTgi"},
      {"GetDouyinFansCityTier", R"({"sec_uid":" s"})", "", "FansChart|s|cityLabel"},
      {"GetDouyinAccountWork", "{}", "sec_uid is required", ""},
      {"GetDouyinWorkCompare", R"({"aweme_id":"7"})", "sec_uid is required", ""},
      {"GetDouyinWorkIndex", R"({"sec_uid":"s","aweme_id":"  "})", "aweme_id is required", ""},
      {"GetDouyinWorkAudience", R"({"sec_uid":" s ","aweme_id":" 7 "})", "", "WorkAudience|s|7"},
      {"GetDouyinVideoInfo", R"({"sec_uid":"s","aweme_id":"7"})", "", "WorkInfo|s|7"},
      {"ListDouyinAccountWorks", R"({"sec_uid":"s"})", "", "AccountWorks|s|0|0"},
      {"ListDouyinAccountWorks", R"({"sec_uid":"s","offset":20,"limit":11})", "", "AccountWorks|s|20|11"},
      {"ListDouyinAccountWorks", R"({"sec_uid":"s","offset":-1})", "", "AccountWorks|s|-1|0"},
      {"SearchDouyinUsers", "{}", "", "LookupUsers|"},
      {"SearchDouyinUsers", R"({"user_name":"  张三 "})", "", "LookupUsers|  张三 "},
      {"GetDouyinVideoComments", "", "", "VideoComments|||0"},
      {"GetDouyinVideoComments", R"({"aweme_id":" 7 ","cursor":"c1","count":-3})", "", "VideoComments| 7 |c1|-3"},
      {"GetDouyinHotSearch", "", "", "HotSearch|false"},
      {"GetDouyinHotTopics", R"({"refresh":true})", "", "HotTopics|true"},
      {"GetDouyinHotCreatorVideos", R"({"Refresh":false})", "", "HotCreatorVideos|false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    // Cleared for each row, so that the comparison below sees this row's call alone. No operation
    // is running here, so the lock isn't needed.
    account_->calls.clear();
    if (c.error.empty()) {
      Run(c.tool, c.args);
    } else {
      EXPECT_EQ(Fail(c.tool, c.args), c.error);
    }
    // Compares the whole list, so a second call, or one made despite a failed check, fails the row
    // as well.
    EXPECT_EQ(account_->Calls(), c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
}

TEST_F(DouyinToolsTest, ArgumentsOfTheWrongShapeFailInDecoding) {
  // Wrong types, text that isn't one complete JSON value, and a value that isn't an object.
  // Numbers aren't rounded (1.5 for limit fails) and strings aren't converted ("1" for offset
  // fails). Three blanks fail too, although an entirely empty text is accepted. The last row nests
  // 100000 arrays, which has to come back as an ordinary decoding error.
  const struct {
    std::string tool, args;
  } cases[] = {
      {"ListDouyinAccountWorks", R"({"sec_uid":"s","offset":"1"})"},
      {"ListDouyinAccountWorks", R"({"sec_uid":"s","limit":1.5})"},
      {"GetDouyinHotSearch", R"({"refresh":"true"})"},
      {"GetDouyinHotTopics", R"({"refresh":1})"},
      {"GetDouyinVideoComments", R"({"aweme_id":"7","count":2.5})"},
      {"GetDouyinVideoComments", R"({"aweme_id":7})"},
      {"SearchDouyinUsers", R"({"user_name":["a"]})"},
      {"GetDouyinAccountProfile", "[]"},
      {"GetDouyinAccountProfile", R"({"sec_uid":"s")"},
      {"GetDouyinAccountProfile", "   "},
      {"GetDouyinFansGender", R"({"sec_uid":"s"} {})"},
      {"GetDouyinFansAge", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters, or the deeply nested case would put 200000 brackets into the trace.
    SCOPED_TRACE(c.tool + " " + c.args.substr(0, 60));
    // Only the prefix is fixed; what follows depends on the decoding error.
    EXPECT_TRUE(Fail(c.tool, c.args).starts_with("decode tool args: "));
  }
  // One check after the loop is enough: the account is new for this test, so a call let through by
  // any row would still be listed.
  EXPECT_TRUE(account_->Calls().empty());
}

TEST_F(DouyinToolsTest, WithoutAnAccountEveryToolSaysSoBeforeReadingItsArguments) {
  // The arguments are deliberately not JSON. If a tool decoded them first, the message would start
  // with "decode tool args: " instead of naming the service.
  for (const auto& t : DouyinAccountTools(nullptr)) {
    auto r = t->Execute(kit::Context::Background(), "not json");
    ASSERT_FALSE(r) << t->Spec().Name;
    EXPECT_EQ(r.error().message(), "douyin account service is not configured");
  }
}

TEST_F(DouyinToolsTest, AnswersAreShapedAndWrittenWithSortedKeys) {
  // The operation sends its own title and labels, to show that the tool replaces both while
  // new_fans passes through untouched.
  account_->answers["AccountOps30d"] = {{"new_fans", 12}, {"title", "old"}, {"labels", "old"}};
  auto ops = kit::ParseJSON(Run("GetDouyinAccountOps30d", R"({"sec_uid":"s"})")).value();
  EXPECT_EQ(ops["title"], "近30天运营对比");
  EXPECT_EQ(ops["new_fans"], 12);
  // days plus nine figures with their changes: 1 + 9 * 2 = 19.
  EXPECT_EQ(ops["labels"].size(), 19u);
  EXPECT_EQ(ops["labels"]["days"], "统计天数");
  EXPECT_EQ(ops["labels"]["avg_shares_change"], "日均分享环比");

  // With an empty object from the operation, what is left is exactly what the tool adds. The text
  // is compared as written, so the sorted keys are checked too: labels before title, month before
  // month_change.
  account_->answers["AccountCore"] = kit::JSON::object();
  EXPECT_EQ(Run("GetDouyinAccountCore", R"({"sec_uid":"s"})"),
            R"({"labels":{"month":"近30天","month_change":"月环比","week":"近7天","week_change":"周环比"},)"
            R"("title":"周/月核心KPI"})");

  // value is set before name, yet name comes first in the output, since keys are sorted inside the
  // items as well.
  account_->answers["FansChart"] = kit::JSON::array({{{"value", 61.5}, {"name", "男"}}});
  EXPECT_EQ(Run("GetDouyinFansGenderTgi", R"({"sec_uid":"s"})"),
            R"({"chart":"粉丝性别","items":[{"name":"男","value":61.5}],"unit":"TGI"})");
  // The same scripted items under the share tool: only the unit differs from the TGI answer.
  EXPECT_EQ(Run("GetDouyinFansGender", R"({"sec_uid":"s"})"),
            R"({"chart":"粉丝性别","items":[{"name":"男","value":61.5}],"unit":"占比"})");

  // No answer is set for LookupUsers yet, so the script returns an empty list and the tool must
  // still write items as an array.
  EXPECT_EQ(Run("SearchDouyinUsers", R"({"user_name":"nobody"})"), R"({"items":[]})");
  account_->answers["LookupUsers"] = kit::JSON::array({{{"sec_uid", "MS4w"}, {"nickname", "<b>&"}}});
  EXPECT_EQ(Run("SearchDouyinUsers", R"({"user_name":"x"})"),
            R"({"items":[{"nickname":"\u003cb\u003e\u0026","sec_uid":"MS4w"}]})");

  account_->answers["HotSearch"] = {{"trending", kit::JSON::array()}, {"search", kit::JSON::array()}};
  EXPECT_EQ(Run("GetDouyinHotSearch", "{}"), R"({"search":[],"trending":[]})");
  // No shaping happens for the work tools: the operation's own title stays, and a null member is
  // written rather than dropped.
  account_->answers["WorkCompare"] = {{"title", "作品对比"}, {"z", 1}, {"a", nullptr}};
  EXPECT_EQ(Run("GetDouyinWorkCompare", R"({"sec_uid":"s","aweme_id":"7"})"), R"({"a":null,"title":"作品对比","z":1})");
}

TEST_F(DouyinToolsTest, AnOperationsErrorComesBackUnchanged) {
  const kit::Error missing("粉丝画像没有字段 cityTgi sec_uid=s");
  account_->errors.emplace("FansChart", missing);
  auto r = Find("GetDouyinFansCityTgi")->Execute(kit::Context::Background(), R"({"sec_uid":"s"})");
  ASSERT_FALSE(r);
  // Checks the error's identity through kit::Is besides its text, so a tool that built a new error
  // from the same message would be noticed.
  EXPECT_TRUE(kit::Is(r.error(), missing));
  EXPECT_EQ(r.error().message(), missing.message());

  // One operation for each remaining kind of run function: the user search, the comments, a hot
  // list and the paged works. FansChart above covers the charts.
  for (const char* op : {"LookupUsers", "VideoComments", "HotTopics", "AccountWorks"}) {
    account_->errors.emplace(op, kit::Error(std::string(op) + " failed"));
  }
  EXPECT_EQ(Fail("SearchDouyinUsers", "{}"), "LookupUsers failed");
  EXPECT_EQ(Fail("GetDouyinVideoComments", R"({"aweme_id":"7"})"), "VideoComments failed");
  EXPECT_EQ(Fail("GetDouyinHotTopics", ""), "HotTopics failed");
  // A limit of 11 is over the maximum named in the schema, yet the error is the operation's own,
  // so the tool itself doesn't judge the page size.
  EXPECT_EQ(Fail("ListDouyinAccountWorks", R"({"sec_uid":"s","limit":11})"), "AccountWorks failed");
}

}  // namespace
}  // namespace app::tool
