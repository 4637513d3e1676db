/*
 * Tests which bad argument New reports first, the exact keys and values of the JSON, the uptime,
 * the archive-root supplier, the failure paths and use from several threads. The tests build their
 * services from TestConfig, with no server running. Two of them change something outside their
 * service, the log sink and the version record, and put it back before an assertion can end the
 * test early.
 */
#include "internal/envinfo/service.h"

#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/envinfo/version.h"
#include "internal/platform/process.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/text.h"

namespace internal::envinfo {
namespace {

// Passes every check of New, so a case can break just what it is about. The values differ from
// each other, so a report field filled from the wrong setting shows. DBDriver, NodeAPIBase,
// APISignSecret and LocalAPIToken hold texts that must not turn up in the report.
config::Config TestConfig() {
  config::Config c;
  c.Port = 3210;
  c.GinMode = "release";
  c.MCPConfig = "mcp.json";
  c.DataDir = "/var/halvora";
  c.MaxSteps = 40;
  c.DBDriver = "sqlite-driver-name";
  c.DBDSN = "/var/halvora/agent.db";
  c.AppDBDSN = "/var/halvora/app.db";
  c.AppFTSDBDSN = "/var/halvora/app_fts.db";
  c.KnowledgeFTSDBDSN = "/var/halvora/knowledge_fts.db";
  c.NodeAPIBase = "http://127.0.0.1:1/account-base";
  c.APISignSecret = "sign-secret-value";
  c.LocalAPIToken = std::string(32, 'k');
  return c;
}

// Given at +08:00, so that a report keeping the local offset would not match the expected UTC
// text.
kit::Time WholeSecondLocal() { return *kit::ParseRFC3339("2026-01-02T11:04:05+08:00"); }

TEST(EnvInfoNew, ChecksInOrder) {
  struct Case {
    // edit damages a good start time and configuration; want is the error message, or null where
    // New must succeed. Rows with two faults prove the order: with GinMode and DataDir both empty,
    // the gin mode is named.
    std::function<void(kit::Time&, config::Config&)> edit;
    const char* want;
  } cases[] = {
      {[](kit::Time& t, config::Config& c) { t = kit::Time{}; c = config::Config{}; }, "started at is required"},
      {[](kit::Time&, config::Config& c) { c = config::Config{}; }, "port must be > 0"},
      {[](kit::Time&, config::Config& c) { c.Port = -3; c.GinMode = ""; }, "port must be > 0"},
      {[](kit::Time&, config::Config& c) { c.GinMode = ""; c.DataDir = ""; }, "gin mode is required"},
      {[](kit::Time&, config::Config& c) { c.DataDir = ""; c.MaxSteps = 0; }, "data dir is required"},
      {[](kit::Time&, config::Config& c) { c.DBDSN = ""; c.AppDBDSN = ""; }, "agent db dsn is required"},
      {[](kit::Time&, config::Config& c) { c.AppDBDSN = ""; }, "app db dsn is required"},
      {[](kit::Time&, config::Config& c) { c.MaxSteps = 0; }, "max steps must be > 0"},
      {[](kit::Time&, config::Config& c) { c.AppFTSDBDSN = ""; c.KnowledgeFTSDBDSN = ""; }, nullptr},
  };
  for (const Case& c : cases) {
    kit::Time t = WholeSecondLocal();
    config::Config cfg = TestConfig();
    c.edit(t, cfg);
    auto svc = New(t, cfg);
    if (c.want == nullptr) {
      EXPECT_TRUE(svc) << svc.error().message();
    } else {
      ASSERT_FALSE(svc) << c.want;
      EXPECT_EQ(svc.error().message(), c.want);
    }
  }
}

TEST(EnvInfoSnapshot, JSONKeysValuesAndNoSecrets) {
  auto svc = New(WholeSecondLocal(), TestConfig());
  ASSERT_TRUE(svc);
  auto snap = (*svc)->Snapshot(kit::Context::Background());
  ASSERT_TRUE(snap) << snap.error().message();
  kit::OrderedJSON j = ToJSON(*snap);

  // Lists the keys in iteration order, so the comparisons below catch a changed order as well as a
  // missing or extra key.
  auto keys = [](const kit::OrderedJSON& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(j), (V{"app", "runtime", "config", "workspace"}));
  EXPECT_EQ(keys(j["app"]), (V{"name", "version", "version_code", "compiler"}));
  EXPECT_EQ(keys(j["runtime"]), (V{"os", "arch", "pid", "started_at", "uptime_sec", "executable", "cwd"}));
  EXPECT_EQ(keys(j["config"]), (V{"port", "gin_mode", "data_dir", "agent_db", "app_db", "app_fts_db",
                                  "knowledge_fts_db", "max_steps", "mcp_config"}));
  EXPECT_EQ(keys(j["workspace"]), (V{"archive_root"}));

  EXPECT_EQ(j["app"]["name"], "Halvora");
  EXPECT_EQ(j["app"]["version"], "0.2.3");
  EXPECT_EQ(j["app"]["version_code"], 14);
  std::string compiler = j["app"]["compiler"];
  EXPECT_TRUE(kit::HasPrefix(compiler, "g++ ") || kit::HasPrefix(compiler, "clang ")) << compiler;

  EXPECT_EQ(j["runtime"]["os"], "linux");
  EXPECT_EQ(j["runtime"]["arch"], "amd64");
  EXPECT_EQ(j["runtime"]["pid"], ::getpid());
  // 11:04:05 at +08:00 is 03:04:05 UTC.
  EXPECT_EQ(j["runtime"]["started_at"], "2026-01-02T03:04:05Z");
  EXPECT_TRUE(j["runtime"]["uptime_sec"].is_number_float());
  EXPECT_EQ(j["runtime"]["executable"], *internal::platform::ExecutablePath());
  EXPECT_EQ(j["runtime"]["cwd"], std::filesystem::current_path().string());

  EXPECT_EQ(j["config"]["port"], 3210);
  EXPECT_EQ(j["config"]["gin_mode"], "release");
  EXPECT_EQ(j["config"]["data_dir"], "/var/halvora");
  EXPECT_EQ(j["config"]["agent_db"], "/var/halvora/agent.db");
  EXPECT_EQ(j["config"]["app_db"], "/var/halvora/app.db");
  EXPECT_EQ(j["config"]["app_fts_db"], "/var/halvora/app_fts.db");
  EXPECT_EQ(j["config"]["knowledge_fts_db"], "/var/halvora/knowledge_fts.db");
  EXPECT_EQ(j["config"]["max_steps"], 40);
  EXPECT_EQ(j["config"]["mcp_config"], "mcp.json");
  EXPECT_EQ(j["workspace"]["archive_root"], "");

  std::string text = kit::Dump(j);
  // The whole text is searched, so a hidden value is caught under any key. Eight of the token's 32
  // letters are enough, which finds a shortened token too.
  for (const char* hidden : {"sqlite-driver-name", "account-base", "sign-secret-value", "kkkkkkkk"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

TEST(EnvInfoSnapshot, StartedAtIsUTCWithTrimmedFractionAndUptimeGrows) {
  // The service is built at least 1.5 s after this start, so the uptime cannot be lower. The upper
  // bound leaves room for a slow machine, yet a value in milliseconds, 1500 or more, would fail
  // it.
  kit::Time start = kit::Now().Add(std::chrono::milliseconds(-1500));
  auto svc = New(start, TestConfig());
  ASSERT_TRUE(svc);
  auto a = (*svc)->Snapshot(kit::Context::Background());
  auto b = (*svc)->Snapshot(kit::Context::Background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->runtime.started_at, kit::FormatStored(start));
  EXPECT_TRUE(kit::HasSuffix(a->runtime.started_at, "Z"));
  EXPECT_GE(a->runtime.uptime_sec, 1.5);
  EXPECT_LT(a->runtime.uptime_sec, 600);
  EXPECT_GT(b->runtime.uptime_sec, a->runtime.uptime_sec);

  // Trailing zeros go but the fraction stays: .500 is written as .5.
  auto half = New(*kit::ParseRFC3339("2026-01-02T03:04:05.500+00:00"), TestConfig());
  ASSERT_TRUE(half);
  EXPECT_EQ((*half)->Snapshot(kit::Context::Background())->runtime.started_at, "2026-01-02T03:04:05.5Z");
}

TEST(EnvInfoSnapshot, ArchiveRootSupplier) {
  auto svc = New(WholeSecondLocal(), TestConfig());
  ASSERT_TRUE(svc);
  Service& s = **svc;
  // An error would give "x" here, so "" shows that having no supplier counts as success.
  EXPECT_EQ(s.archiveRootPath(kit::Context::Background()).value_or("x"), "");

  // The supplier gets the caller's context and runs without the lock: it
  // may even replace itself.
  static const int key = 0;
  // The address of the static key identifies the value in the context. Finding "req-1" inside the
  // supplier proves that Snapshot hands on the caller's context.
  kit::Context ctx = kit::WithValue(kit::Context::Background(), &key, std::string("req-1"));
  s.SetArchiveRoot([&s](const kit::Context& c) -> kit::Result<std::string> {
    const std::string* v = c.ValueAs<std::string>(&key);
    if (!v || *v != "req-1") return kit::Fail("wrong context");
    s.SetArchiveRoot([](const kit::Context&) -> kit::Result<std::string> { return std::string("/srv/second"); });
    return std::string("/srv/library");
  });
  auto snap = s.Snapshot(ctx);
  ASSERT_TRUE(snap) << snap.error().message();
  // The running supplier's answer counts although it has replaced itself; the next Snapshot is the
  // first to ask the new one.
  EXPECT_EQ(snap->workspace.archive_root, "/srv/library");
  EXPECT_EQ(s.Snapshot(ctx)->workspace.archive_root, "/srv/second");

  const kit::Error boom("library store unreadable");
  s.SetArchiveRoot([&](const kit::Context&) -> kit::Result<std::string> { return kit::Fail(boom); });
  std::vector<std::string> logs;
  kit::SetLogSink([&](std::string_view l) { logs.emplace_back(l); });
  auto failed = s.Snapshot(ctx);
  // The sink refers to the local logs, so it is removed before an assertion can end the test and
  // leave it installed.
  kit::SetLogSink(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "archive workspace: library store unreadable");
  EXPECT_TRUE(kit::Is(failed.error(), boom));
  // Exactly one line: archiveRootPath logs the failure and Snapshot passes it on without logging
  // again.
  EXPECT_EQ(logs, std::vector<std::string>{"archive workspace: library store unreadable"});
}

TEST(EnvInfoSnapshot, ContextAndVersionFailures) {
  auto svc = New(WholeSecondLocal(), TestConfig());
  ASSERT_TRUE(svc);
  auto none = (*svc)->Snapshot(kit::Context());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "context is required");

  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  cancel();
  auto ended = (*svc)->Snapshot(ctx);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(kit::Is(ended.error(), kit::ErrCanceled));

  OverrideVersionRecordForTesting(R"({"versionName":"0.2.3","versionCode":-1})");
  auto bad = (*svc)->Snapshot(kit::Context::Background());
  // Takes the override away before an assertion can return, as it would otherwise stay in force
  // for later tests.
  OverrideVersionRecordForTesting(std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "app version code must be >= 0, got -1");
}

TEST(EnvInfoSnapshot, ConcurrentSnapshotsAndSupplierChanges) {
  auto svc = New(WholeSecondLocal(), TestConfig());
  ASSERT_TRUE(svc);
  std::shared_ptr<Service> s = *svc;
  std::vector<std::thread> threads;
  // Thread 0 replaces the supplier 50 times while the other three take 50 snapshots each. Which
  // root a snapshot sees depends on timing, so only its success is checked.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([s, i] {
      for (int n = 0; n < 50; ++n) {
        if (i == 0) {
          s->SetArchiveRoot([n](const kit::Context&) -> kit::Result<std::string> { return std::to_string(n); });
        } else {
          EXPECT_TRUE(s->Snapshot(kit::Context::Background()));
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace internal::envinfo
