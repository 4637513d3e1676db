/*
 * Checks the system information report both through a registered tool and Runner, as Call does,
 * and directly through Prompt. Reports are parsed into ordered JSON, since the order of members is
 * part of what is checked. Tests that compare two reports first pass them through Steady, which
 * takes out the values that move with time. Tests of zones and locales change the process's
 * environment through EnvGuard, which puts the old values back at the end of each case, so they
 * must not run beside other threads that read the environment.
 */
#include "harness/tool/builtin/sysinfo.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "kit/clock.h"
#include "kit/json.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::tool::builtin {
namespace {

// Sets (or unsets, for nullopt) environment variables for one scope.
class EnvGuard {
 public:
  void Set(const char* name, std::optional<std::string> value) {
    // The old value is copied before Put runs, since setenv may make the pointer from getenv
    // invalid. The name is kept as a bare pointer and must outlive the guard; the tests pass
    // literals.
    const char* old = ::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    Put(name, value);
  }
  ~EnvGuard() {
    // Restores in reverse, so a variable set twice ends with its first value: for A, then B, then
    // C, the saved values are A and B, and putting back B and then A leaves A. The tzset after it
    // makes the C library take up the restored TZ.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Put(it->first, it->second);
    ::tzset();
  }

 private:
  static void Put(const char* name, const std::optional<std::string>& value) {
    // Unset and set to empty are kept apart here, because an empty TZ has a meaning of its own.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::shared_ptr<::internal::envinfo::Service> EnvService(
    std::shared_ptr<const kit::WallClock> clock = kit::RealClock()) {
  ::internal::config::Config c;
  c.Port = 3210;
  c.GinMode = "release";
  c.MCPConfig = "mcp.json";
  c.DataDir = "/var/halvora";
  c.MaxSteps = 40;
  c.DBDSN = "/var/halvora/agent.db";
  c.AppDBDSN = "/var/halvora/app.db";
  c.LocalAPIToken = std::string(32, 'k');
  // The start time is taken from the same clock that the service gets, so uptime is not measured
  // between two different clocks.
  auto svc = ::internal::envinfo::New(clock->Now(), c, clock);
  EXPECT_TRUE(svc) << svc.error().message();
  // A null service is refused by NewGetSystemInfo, so a failure here also stops the test that
  // asked for it.
  return svc ? *svc : nullptr;
}

class SystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tool = NewGetSystemInfo(EnvService());
    ASSERT_TRUE(tool) << tool.error().message();
    tool_ = *tool;
    auto reg = NewRegistry();
    ASSERT_TRUE(reg->Register(tool_));
    runner_ = std::make_unique<Runner>(reg);
  }

  static kit::Context Ctx(const std::string& workspace = "/home/u/ws") {
    return core::WithEnv(kit::Context::Background(), core::ExecEnv{"inst1", workspace, 0, "main"});
  }

  core::ToolResult Call(const std::string& args, const kit::Context& ctx = Ctx()) {
    // A tool that fails still gives a result here, with IsError set, so the expectation below
    // covers only a failure of the runner itself.
    auto r = runner_->Run(ctx, core::ToolCall{"", "call1", "GetSystemInfo", args});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : core::ToolResult{};
  }

  static kit::OrderedJSON Parse(const std::string& text) {
    auto j = kit::ParseOrderedJSON(text);
    EXPECT_TRUE(j) << text;
    return j ? *j : kit::OrderedJSON();
  }

  // The members that change from one moment to the next removed.
  static kit::OrderedJSON Steady(kit::OrderedJSON j) {
    j.erase("time");
    // Uptime sits two levels down, inside the environment report.
    j["software"]["runtime"].erase("uptime_sec");
    return j;
  }

  std::shared_ptr<GetSystemInfoTool> tool_;
  std::unique_ptr<Runner> runner_;
};

TEST_F(SystemInfoTest, ReportsMembersInOrder) {
  core::ToolResult r = Call("");
  ASSERT_FALSE(r.IsError) << r.Output;
  EXPECT_FALSE(r.Pause);
  EXPECT_TRUE(r.Todos.IsNil());
  // Fixes the layout as well as the first member: each level is indented by two spaces.
  EXPECT_TRUE(kit::HasPrefix(r.Output, "{\n  \"arch\": ")) << r.Output;

  kit::OrderedJSON j = Parse(r.Output);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "cwd", "home_dir", "hostname", "language", "num_cpu", "os",
                                            "software", "time", "timezone", "timezone_abbr", "username",
                                            "utc_offset_sec", "weekday", "workspace"}));
#if defined(__x86_64__)
  EXPECT_EQ(j["arch"], "amd64");
#endif
  EXPECT_EQ(j["os"], "linux");
  // The working folder is that of the test process, while the workspace is the text from the
  // context and need not exist on disk.
  EXPECT_EQ(j["cwd"], std::filesystem::current_path().string());
  EXPECT_EQ(j["workspace"], "/home/u/ws");
  EXPECT_GE(j["num_cpu"].get<int64_t>(), 1);
  EXPECT_FALSE(j["hostname"].get<std::string>().empty());
  EXPECT_FALSE(j["username"].get<std::string>().empty());
  EXPECT_FALSE(j["home_dir"].get<std::string>().empty());
  EXPECT_FALSE(j["language"].get<std::string>().empty());
  EXPECT_FALSE(j["timezone_abbr"].get<std::string>().empty());

  // The environment report keeps its own member order.
  std::vector<std::string> sw;
  for (auto it = j["software"].begin(); it != j["software"].end(); ++it) sw.push_back(it.key());
  // This order is not alphabetical, config coming after runtime, so sorting the nested object
  // would fail here.
  EXPECT_EQ(sw, (std::vector<std::string>{"app", "runtime", "config", "workspace"}));
  EXPECT_EQ(j["software"]["config"]["port"], 3210);

  // Time, offset and weekday describe one moment.
  auto t = kit::ParseRFC3339(j["time"].get<std::string>());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->offset_sec, j["utc_offset_sec"].get<int64_t>());
  static const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // Adding the offset before gmtime_r gives the local calendar day without using the zone again.
  // For 23:30 UTC and an offset of 28800, the sum falls at 07:30 on the next day.
  time_t secs = t->Unix() + t->offset_sec;
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  EXPECT_EQ(j["weekday"], kDays[tm.tm_wday]);
}

TEST_F(SystemInfoTest, ArgumentsChangeNothing) {
  kit::OrderedJSON base = Steady(Parse(Call("").Output));
  // "null" counts as an empty object, and members named like those of the report do not override
  // it.
  for (const char* args : {"{}", "null", R"({"workspace":"/x","os":"windows"})"}) {
    core::ToolResult r = Call(args);
    ASSERT_FALSE(r.IsError) << args << ": " << r.Output;
    EXPECT_EQ(Steady(Parse(r.Output)), base) << args;
  }
  // An array is refused while decoding. The text before the decoding error is put there on the way
  // through the runner.
  core::ToolResult bad = Call("[1]");
  EXPECT_TRUE(bad.IsError);
  EXPECT_TRUE(kit::HasPrefix(bad.Output, "tool GetSystemInfo execute: decode tool args: ")) << bad.Output;

  auto prompt = tool_->Prompt(Ctx());
  ASSERT_TRUE(prompt) << prompt.error().message();
  EXPECT_EQ(Steady(Parse(*prompt)), base);
}

TEST_F(SystemInfoTest, InstancesDifferOnlyInWorkspace) {
  kit::OrderedJSON a = Steady(Parse(Call("", Ctx("/ws/a")).Output));
  kit::OrderedJSON b = Steady(Parse(Call("", Ctx("/ws/<b&c>")).Output));
  EXPECT_EQ(a["workspace"], "/ws/a");
  // Parsing turns the escapes back, so the value equals the original path; the escapes can be seen
  // only in the raw text below.
  EXPECT_EQ(b["workspace"], "/ws/<b&c>");
  a.erase("workspace");
  b.erase("workspace");
  EXPECT_EQ(a, b);
  // Markup characters are written as escapes.
  std::string raw = Call("", Ctx("/ws/<b&c>")).Output;
  EXPECT_NE(raw.find(R"("/ws/\u003cb\u0026c\u003e")"), std::string::npos) << raw;
}

TEST_F(SystemInfoTest, NeedsEnvironment) {
  auto r = runner_->Run(kit::Context::Background(), core::ToolCall{"", "c", "GetSystemInfo", "{}"});
  // The runner's own result is good; the tool's failure is inside it and carries a prefix. Prompt,
  // called directly, returns the same message without one.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(r->Output, "tool GetSystemInfo execute: tool exec env is missing from context");
  auto prompt = tool_->Prompt(kit::Context::Background());
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().message(), "tool exec env is missing from context");

  auto none = NewGetSystemInfo(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "envinfo is required");
  // The constructor accepts a null service, so the check inside report is the one that answers
  // here.
  auto bare = GetSystemInfoTool(nullptr).Prompt(Ctx());
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "envinfo is required");
}

TEST_F(SystemInfoTest, TimeZones) {
  // POSIX zone texts count the hours to add to local time to reach UTC, so "XYZ-3" lies three
  // hours east: 10800 seconds, "+03:00". A leading colon makes no difference for a zone name.
  // "UTC" is still called "Local"; only the empty TZ gives the zone name "UTC".
  struct Case {
    std::optional<std::string> tz;
    int64_t offset;
    std::string suffix;
    std::string zone;
    std::string abbr;
  } cases[] = {
      // The location of the local zone is named "Local", whatever zone it
      // is; its abbreviation and offset tell the zone apart.
      {"Asia/Shanghai", 28800, "+08:00", "Local", "CST"},
      {":Asia/Shanghai", 28800, "+08:00", "Local", "CST"},
      {"/usr/share/zoneinfo/Asia/Kolkata", 19800, "+05:30", "Local", "IST"},
      {"UTC", 0, "Z", "Local", "UTC"},
      {"XYZ-3", 10800, "+03:00", "Local", "XYZ"},
      // An empty TZ means UTC without any zone information.
      {"", 0, "Z", "UTC", "UTC"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so TZ is restored before the next one sets it.
    EnvGuard env;
    env.Set("TZ", c.tz);
    kit::OrderedJSON j = Parse(Call("").Output);
    EXPECT_EQ(j["utc_offset_sec"], c.offset) << *c.tz;
    EXPECT_TRUE(kit::HasSuffix(j["time"].get<std::string>(), c.suffix)) << j["time"];
    EXPECT_EQ(j["timezone"], c.zone) << *c.tz;
    EXPECT_EQ(j["timezone_abbr"], c.abbr) << *c.tz;
  }
}

// The time, its weekday and its offset are those of the clock the server
// hands out, in the machine's zone.
TEST_F(SystemInfoTest, TellsTheTimeOfTheHandedClock) {
  // Half an hour before midnight UTC on a Sunday. Eight hours further east it is already 07:30 on
  // Monday, so a weekday taken from UTC would fail the first case.
  auto clock = std::make_shared<kit::ManualClock>(*kit::ParseRFC3339("2026-03-01T23:30:00Z"));
  auto tool = NewGetSystemInfo(EnvService(clock));
  ASSERT_TRUE(tool) << tool.error().message();
  // Needs its own registry and runner, because the fixture's tool runs on the real clock.
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->Register(*tool));
  Runner runner(reg);
  struct Case {
    std::string tz, time, weekday;
  } cases[] = {
      {"Asia/Shanghai", "2026-03-02T07:30:00+08:00", "Monday"},
      {"UTC", "2026-03-01T23:30:00Z", "Sunday"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.Set("TZ", c.tz);
    auto r = runner.Run(Ctx(), core::ToolCall{"", "call1", "GetSystemInfo", ""});
    ASSERT_TRUE(r) << r.error().message();
    kit::OrderedJSON j = Parse(r->Output);
    EXPECT_EQ(j["time"], c.time) << c.tz;
    EXPECT_EQ(j["weekday"], c.weekday) << c.tz;
  }
}

TEST(SystemInfoLocale, TagFromEnvironment) {
  // Covers the order LC_ALL, LC_MESSAGES, LANG. Empty values are passed over in the second row,
  // and in the third LC_ALL beats LANG. "C.UTF-8" loses its encoding before it is seen to be "C",
  // and "fr" stays as it is, having no region.
  struct Case {
    std::optional<std::string> lc_all, lc_messages, lang;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "zh_CN.UTF-8", "zh-CN"},
      {"", "", "zh_CN.UTF-8", "zh-CN"},
      {"de_DE@euro", std::nullopt, "zh_CN.UTF-8", "de-DE"},
      {std::nullopt, "ja_JP.eucJP", "zh_CN.UTF-8", "ja-JP"},
      {std::nullopt, std::nullopt, "C.UTF-8", "en-US"},
      {std::nullopt, std::nullopt, "POSIX", "en-US"},
      {std::nullopt, std::nullopt, std::nullopt, "en-US"},
      {"", "", "", "en-US"},
      {std::nullopt, std::nullopt, "fr", "fr"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    // All three are set or unset in each case, so the locale of the machine running the test
    // cannot change the outcome.
    env.Set("LC_ALL", c.lc_all);
    env.Set("LC_MESSAGES", c.lc_messages);
    env.Set("LANG", c.lang);
    auto tag = userLocale();
    ASSERT_TRUE(tag);
    EXPECT_EQ(*tag, c.want) << c.lang.value_or("(unset)");
  }
}

TEST(SystemInfoSpec, Spec) {
  // The spec is built without touching the service, so a null one will do.
  core::ToolSpec s = GetSystemInfoTool(nullptr).Spec();
  EXPECT_EQ(s.Name, "GetSystemInfo");
  EXPECT_EQ(s.Permission, "auto");
  EXPECT_TRUE(s.Parallel);
  EXPECT_FALSE(s.Description.empty());
  EXPECT_EQ(s.Parameters, (kit::JSON{{"type", "object"}, {"properties", kit::JSON::object()}}));
}

}  // namespace
}  // namespace harness::tool::builtin
