// End-to-end: the server binary in release mode against the fake account
// service: the seed catalogue on a fresh and on a used data folder, the
// cloud preset sync route, the sub-agent call counter and the release
// check that stages a silent update.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <signal.h>
#include <thread>
#include <random>

#include "cmd/server/accountserver_test.h"
#include "internal/bootstrap/bootstrap.h"
#include "internal/shopauth/handler/release.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fixtures/rawdb.h"
#include "testing/httptest/client.h"

namespace cmd::server {
namespace {
namespace fa = ::testing::fakeaccount;
namespace fm = ::testing::fakemodel;
using namespace std::chrono_literals;

// The fixture runs the server as a child process beside a fake account service. Each test sets
// what that service will answer, drives the server over HTTP, then checks three places: the HTTP
// answers, the child's output and the files in the data folder. An answer must be set before the
// request that fetches it. The SQLite file is read only after the child has stopped or been
// killed, and work that outlives a request is awaited through the output or by polling.
const std::string kPresetsToken = "9e7d5c3b1a0f2e4d6c8b0a9f7e5d3c1b9e7d5c3b1a0f2e4d6c8b0a9f7e5d3c1b";

class PresetsServerTest : public FakeAccountServerTest {
 protected:
  PresetsServerTest() : FakeAccountServerTest(kPresetsToken) {}
  void TearDown() override {
    // Stalled answers are let go before the base class tears down the rest. The pointer is null
    // when the setup failed before making the service.
    if (account_) account_->ReleaseStalls();
    FakeAccountServerTest::TearDown();
  }
  std::string DB() const { return data_ + "/agent.db"; }
  // Starts the manual release download on a connection of its own and
  // reads its answer until it holds text, or the refusal while another
  // download runs, for at most a minute.
  bool DownloadUntil(testing::httptest::Conn& conn, const std::string& text, std::string& got) {
    // The request is written raw because the answer is a stream that must be read while it is
    // still open; closing the connection is left to the caller.
    if (!conn.SendRaw("POST /api/app-release/download HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nAuthorization: Bearer " + kPresetsToken + "\r\nContent-Length: 0\r\n\r\n")) {
      return false;
    }
    return WaitUntil([&] {
      // The pieces are added up in got, so text split between two reads is still found.
      if (auto some = conn.ReadSome(50)) got += *some;
      // A refusal also ends the wait with true, so a caller that needs the text itself must look
      // for it in got.
      return got.find(text) != std::string::npos || got.find("已有下载正在进行") != std::string::npos;
    });
  }
  // Uses lstat, so a symbolic link counts as present even when its target is gone. Every failure
  // of the call reads as absent.
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  // Reads rows that the SQL has joined into one text, key first, and splits them at the first bar:
  // "Delete|confirm,1,NULL" gives the key Delete and the value "confirm,1,NULL". Later bars stay
  // in the value, and a row without a bar gets an empty one. A repeated key overwrites the earlier
  // row, so the map's size counts distinct keys.
  std::map<std::string, std::string> Column2(const std::string& sql) {
    testing::fixtures::RawDB db(DB());
    std::map<std::string, std::string> out;
    for (const auto& row : db.Column(sql)) {
      auto bar = row.find('|');
      out[row.substr(0, bar)] = bar == std::string::npos ? "" : row.substr(bar + 1);
    }
    return out;
  }
};

TEST_F(PresetsServerTest, AFreshFolderIsSeededAndARestartKeepsTheUsersChanges) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto [st, tools] = Call("GET", "/api/tools");
  ASSERT_EQ(st, 200) << tools.dump();
  // The tool list is taken while the server runs; the tables are read once it is down.
  Stop();

  auto rules = Column2("SELECT id || '|' || source FROM rules");
  ASSERT_EQ(rules.size(), 6u);
  for (const auto& [id, source] : rules) {
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(id.rfind("seed.rule.", 0), 0u);
    EXPECT_EQ(source, "system");
  }
  auto skills = Column2("SELECT id || '|' || source FROM skills");
  ASSERT_EQ(skills.size(), 4u);
  for (const auto& [id, source] : skills) {
    EXPECT_EQ(id.rfind("seed.skill.", 0), 0u);
    EXPECT_EQ(source, "system");
  }
  // One preference for every listed tool, whatever their number: the
  // catalogue's values, or the tool's own defaults.
  auto prefs = Column2("SELECT name || '|' || permission || ',' || enabled || ',' || ifnull(tool_group, 'NULL') "
                       "FROM tool_prefs");
  auto catalog = internal::bootstrap::loadCatalog();
  ASSERT_TRUE(catalog);
  std::map<std::string, internal::bootstrap::toolSeed> rows;
  for (const auto& r : catalog->tools) rows[r.name] = r;
  // Equal sizes, with every listed name found below, mean that no preference exists for a tool
  // that isn't listed.
  ASSERT_EQ(prefs.size(), tools.size());
  for (const auto& t : tools) {
    std::string name = t["name"];
    ASSERT_TRUE(prefs.contains(name)) << name;
    // Every tool is described to the model by its own text.
    EXPECT_FALSE(t["description"].get<std::string>().empty()) << name;
    // A catalogue row wins over the tool's own default permission. Either way a fresh preference
    // is enabled and has no group.
    if (auto row = rows.find(name); row != rows.end()) {
      EXPECT_EQ(prefs[name], row->second.permission + ",1,NULL") << name;
    } else {
      EXPECT_EQ(prefs[name], t["default_permission"].get<std::string>() + ",1,NULL") << name;
    }
  }
  // Every catalogue tool is registered.
  std::set<std::string> listed;
  for (const auto& t : tools) listed.insert(t["name"]);
  for (const auto& [name, row] : rows) EXPECT_TRUE(listed.contains(name)) << name;
  // The loop above compares with the loaded catalogue, so a changed permission there would pass
  // it. This line pins the value for Delete.
  EXPECT_EQ(prefs["Delete"], "confirm,1,NULL");
  testing::fixtures::RawDB db(DB());
  // The specialists whose tools are registered (the rest are skipped until
  // their tools come), all of them catalogue agents.
  std::set<std::string> agents;
  for (const auto& a : catalog->agents) agents.insert(a.name);
  auto profiles = db.Column("SELECT name FROM agent_profiles WHERE source = 'system'");
  // A lower bound, because the number grows as more tools are registered; the loop after it checks
  // that no system profile comes from elsewhere.
  EXPECT_GE(profiles.size(), 11u);
  for (const auto& name : profiles) EXPECT_TRUE(agents.contains(name)) << name;
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM mcp_servers"), 0);

  // The user renames one seeded rule and deletes another.
  db.Exec("UPDATE rules SET name = '我的逻辑' WHERE id = 'seed.rule.logic'");
  db.Exec("DELETE FROM rules WHERE id = 'seed.rule.reply-layout'");
  // The test's own handle is closed before the second server opens the same file.
  db.Close();
  ASSERT_NO_FATAL_FAILURE(Start());
  Stop();
  testing::fixtures::RawDB again(DB());
  // Five rows were left, so six means the deleted rule was put back, under its seeded name, while
  // the renamed row was not overwritten. Seeding fills in missing ids and leaves present ones
  // alone.
  EXPECT_EQ(again.Count("SELECT COUNT(*) FROM rules"), 6);
  EXPECT_EQ(again.Text("SELECT name FROM rules WHERE id = 'seed.rule.logic'"), "我的逻辑");
  EXPECT_EQ(again.Text("SELECT name FROM rules WHERE id = 'seed.rule.reply-layout'"), "回答排版");
}

// The base answer that the sync test copies and alters. Three details matter to its checks: the
// first rule carries a seeded rule's name under another id, the agent lists Read twice, and the
// tool list holds Read alone.
kit::JSON CloudPresets() {
  return {{"ok", true},
          {"rules", {{{"id", "cloud.rule.logic"}, {"name", "逻辑规则"}, {"content", "云端的逻辑规则"}, {"enabled", true}},
                     {{"id", "cloud.rule.new"}, {"name", "云端规则"}, {"content", "新的"}, {"enabled", true}}}},
          {"skills", {{{"id", "cloud.skill"}, {"name", "云端技能"}, {"description", "d"}, {"content", "c"},
                       {"scope", "global"}, {"enabled", true}}}},
          {"agents", {{{"id", "cloud.agent"}, {"name", "云端助理"}, {"description", "d"}, {"system_prompt", "p"},
                       {"capabilities", kit::JSON::array()}, {"tool_names", {"Read", "Read", "Grep"}},
                       {"skill_ids", {"cloud.skill"}}, {"enabled", true}}}},
          {"tools", {{{"name", "Read"}, {"description", "云端读取"}, {"group", ""}, {"enabled", true},
                      {"permission", "confirm"}}}}};
}

// Four syncs run against one server, and the tables are read once at the end. The final checks
// therefore show the sum of all four, including what the last one applied although it answered
// 502.
TEST_F(PresetsServerTest, TheSyncRouteReplacesTheSystemItemsAndRefusesLocalNames) {
  ASSERT_NO_FATAL_FAILURE(Start());
  account_->SetClientPresets(CloudPresets());
  auto [st, ok] = Call("POST", "/api/client-presets/sync");
  ASSERT_EQ(st, 200) << ok.dump();
  EXPECT_EQ(ok, (kit::JSON{{"ok", true}}));
  auto [tst, tools] = Call("GET", "/api/tools");
  for (const auto& t : tools) {
    if (t["name"] == "Read") {
      EXPECT_EQ(t["permission"], "confirm");
      EXPECT_EQ(t["description"], "云端读取");
    }
  }

  // A cloud rule named like a local one.
  auto [cst, local] = Call("POST", "/api/rules", kit::JSON{{"name", "我的规则"}, {"content", "本地"}, {"enabled", true}});
  ASSERT_EQ(cst, 200) << local.dump();
  kit::JSON clash = CloudPresets();
  // The clashing rule comes after two valid ones in the list, and the error must name it.
  clash["rules"].push_back({{"id", "x"}, {"name", "我的规则"}, {"content", "夺名"}, {"enabled", true}});
  account_->SetClientPresets(clash);
  auto [xst, refused] = Call("POST", "/api/client-presets/sync");
  EXPECT_EQ(xst, 502);
  EXPECT_EQ(refused["error"], R"(rule "我的规则" is a local item)");

  // A missing list changes nothing.
  kit::JSON missing = CloudPresets();
  // The list is absent here, not empty. An empty list is accepted, as the presets of
  // GenerationPresets show with their agents and tools.
  missing.erase("rules");
  missing["tools"] = kit::JSON::array();
  account_->SetClientPresets(missing);
  auto [mst, miss] = Call("POST", "/api/client-presets/sync");
  EXPECT_EQ(mst, 502);
  EXPECT_EQ(miss["error"], "client-presets is missing rules, skills, agents, or tools");

  // An unregistered tool: named, after the registered ones were applied.
  kit::JSON unknown = CloudPresets();
  // The registered tool stands first with values unlike its defaults, so its row can show that it
  // was applied.
  unknown["tools"] = {{{"name", "Grep"}, {"description", "云端搜索"}, {"enabled", false}, {"permission", "deny"}},
                      {{"name", "NoSuchTool"}, {"description", "x"}, {"enabled", true}, {"permission", "auto"}}};
  account_->SetClientPresets(unknown);
  auto [ust, unk] = Call("POST", "/api/client-presets/sync");
  EXPECT_EQ(ust, 502);
  // Only the tool's name is required in the error, not the exact wording.
  EXPECT_NE(unk.value("error", "").find("NoSuchTool"), std::string::npos) << unk.dump();
  Stop();

  testing::fixtures::RawDB db(DB());
  auto rules = Column2("SELECT name || '|' || source || ',' || content FROM rules");
  EXPECT_EQ(rules["逻辑规则"], "system,云端的逻辑规则");
  EXPECT_EQ(rules["云端规则"], "system,新的");
  // The local rule keeps its source and its content through the clash and the sync after it.
  EXPECT_EQ(rules["我的规则"], "app,本地");
  EXPECT_FALSE(rules.contains("回答排版"));  // retired by the first sync
  // The service sent this rule as cloud.rule.logic. The name matched a seeded system rule, so that
  // row took the new content and kept its id.
  EXPECT_EQ(db.Text("SELECT id FROM rules WHERE name = '逻辑规则'"), "seed.rule.logic");
  EXPECT_EQ(db.Text("SELECT path FROM skills WHERE name = '云端技能'"), "云端技能");
  // The doubled Read is folded into one and the order of the rest is kept.
  EXPECT_EQ(db.Text("SELECT tool_names_json FROM agent_profiles WHERE name = '云端助理'"), R"(["Read","Grep"])");
  EXPECT_EQ(db.Text("SELECT permission FROM tool_prefs WHERE name = 'Grep'"), "deny");
  // The tool list replaces the preferences as a whole: the seeded rows and the Read row of the
  // first sync are gone, and only Grep from the last one remains.
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM tool_prefs"), 1);
}

// Presets of one generation: 300 rules and 100 skills whose contents name it.
kit::JSON GenerationPresets(const std::string& gen, const std::string& renamed_rule = "") {
  kit::JSON rules = kit::JSON::array(), skills = kit::JSON::array();
  for (int i = 0; i < 300; ++i) {
    std::string name = i == 0 && !renamed_rule.empty() ? renamed_rule : "规则-" + std::to_string(i);
    rules.push_back({{"id", "gen.rule." + std::to_string(i)}, {"name", name}, {"content", gen + "-" + std::to_string(i)},
                     {"enabled", true}});
  }
  for (int i = 0; i < 100; ++i) {
    skills.push_back({{"id", "gen.skill." + std::to_string(i)}, {"name", "技能-" + std::to_string(i)},
                      {"description", gen}, {"content", gen + "-" + std::to_string(i)}, {"scope", "global"},
                      {"enabled", true}});
  }
  return {{"ok", true}, {"rules", rules}, {"skills", skills}, {"agents", kit::JSON::array()},
          {"tools", kit::JSON::array()}};
}

// A kill at a random moment of a sync (a fixed seed, a few kills): after the
// restart the rules and skills are all of one generation, the old or the
// new. And a rule the service renamed under its id syncs, in place.
TEST_F(PresetsServerTest, AKilledSyncLeavesOneGenerationAndARenamedRuleSyncs) {
  ASSERT_NO_FATAL_FAILURE(Start());
  account_->SetClientPresets(GenerationPresets("甲代"));
  // The time of one whole sync sets the window for the kills below. This sync also stores the
  // generation that the first kill may fall back to.
  auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(Call("POST", "/api/client-presets/sync").first, 200);
  const auto took = std::chrono::steady_clock::now() - began;

  std::mt19937 rng(51);
  // The generation known to be in the database, updated after each kill from what was found there.
  std::string last = "甲代";
  for (int kill = 0; kill < 6; ++kill) {
    SCOPED_TRACE(kill);
    // Even rounds send "乙代" and odd rounds "甲代", so two rounds in a row never send the same one.
    const std::string next = kill % 2 == 0 ? "乙代" : "甲代";
    account_->SetClientPresets(GenerationPresets(next));
    // Call would wait for the answer. Here the request is only sent, which leaves the test free to
    // kill the server in the middle of it.
    testing::httptest::Conn conn(port_);
    ASSERT_TRUE(conn.SendRaw("POST /api/client-presets/sync HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nAuthorization: Bearer " + kPresetsToken + "\r\nContent-Length: 0\r\n\r\n"));
    // Waits 20 to 99 percent of the measured time: for a sync of 200 ms, between 40 and 198 ms.
    // The multiplication comes before the division, so whole microseconds lose almost nothing.
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(took) * (20 + rng() % 80) / 100);
    // SIGKILL can't be caught, so the server gets no chance to finish or roll back by itself.
    child_->Signal(SIGKILL);
    // The process must be gone before the test opens its database.
    ASSERT_TRUE(child_->Wait(30s).has_value());
    child_.reset();

    // For "甲代-17" the dash is the third character, so substr returns the two before it. UNION
    // drops duplicates across both tables, so a single row means that all rules and all skills
    // agree. The rows hold no bar, so the generation becomes the map's key.
    auto gens = Column2("SELECT DISTINCT substr(content, 1, instr(content, '-') - 1) FROM rules "
                        "WHERE id LIKE 'gen.%' UNION SELECT DISTINCT description FROM skills WHERE id LIKE 'gen.%'");
    ASSERT_EQ(gens.size(), 1u) << "a half-applied sync: " << ::testing::PrintToString(gens);
    // Either outcome is right, depending on whether the kill came before or after the commit.
    EXPECT_TRUE(gens.contains(last) || gens.contains(next)) << gens.begin()->first;
    last = gens.begin()->first;
    // One generation alone would not reveal lost rows, so the full counts are checked as well.
    EXPECT_EQ(Column2("SELECT id FROM rules WHERE id LIKE 'gen.%'").size(), 300u);
    EXPECT_EQ(Column2("SELECT id FROM skills WHERE id LIKE 'gen.%'").size(), 100u);
    // The next round, and the renaming after the last one, run on the data folder that the killed
    // server left behind.
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  account_->SetClientPresets(GenerationPresets("丙代", "改了名的规则"));
  // The first pass renames the stored rule; the second meets the new name already in place and
  // must succeed too.
  for (int i = 0; i < 2; ++i) {
    auto [st, body] = Call("POST", "/api/client-presets/sync");
    EXPECT_EQ(st, 200) << body.dump();
  }
  Stop();
  testing::fixtures::RawDB db(DB());
  EXPECT_EQ(db.Text("SELECT name FROM rules WHERE id = 'gen.rule.0'"), "改了名的规则");
  // Still 300 rows: the rename changed the row of that id and did not add a second one.
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM rules WHERE id LIKE 'gen.%'"), 300);
}

TEST_F(PresetsServerTest, ASubAgentStartIsCountedWithoutWaitingForTheService) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The service takes far longer than the call's own 5 seconds.
  account_->SetDelay("/auth/client-presets/agent-calls", 120s);
  std::string model_id = NewModel();
  auto [pst, profile] = Call("POST", "/api/agent-profiles",
                             kit::JSON{{"name", "Scout"}, {"description", "looks things up"},
                                       {"system_prompt", "Report in one line."}, {"enabled", true},
                                       {"tool_names", kit::JSON::array({"Read"})}});
  ASSERT_EQ(pst, 200) << profile.dump();
  std::filesystem::create_directories(dir_ + "/ws");
  auto [ist, inst] = Call("POST", "/api/instances", kit::JSON{{"workspace", dir_ + "/ws"}, {"model_id", model_id}});
  ASSERT_EQ(ist, 200) << inst.dump();
  std::string parent = inst["id"];
  // The model's answers are queued in the order they are used: the parent calls RunAgent, the
  // sub-agent replies, then the parent closes its turn.
  fake_->Enqueue(fm::chat::Answer(
      "p1", {"交给 Scout。"},
      {{"call_run", "RunAgent", kit::JSON{{"agent_id", profile["id"]}, {"goal", "look it up"}}.dump()}}));
  fake_->Enqueue(fm::chat::Answer("c1", {"Found it."}));
  fake_->Enqueue(fm::chat::Answer("p2", {"Done."}));
  auto [sst, sent] = Call("POST", "/api/instances/" + parent + "/messages", kit::JSON{{"content", "go"}});
  // 202 means the message was only accepted. The run goes on in the background, hence the polling
  // below.
  ASSERT_EQ(sst, 202) << sent.dump();
  std::string status;
  ASSERT_TRUE(WaitUntil([&] {
    status = Call("GET", "/api/instances/" + parent).second["instance"].value("status", "");
    // A failed run ends the wait too, so it shows up as a wrong status at once and not as a
    // timeout.
    return status == "completed" || status == "failed";
  }));
  EXPECT_EQ(status, "completed");
  // The run ended while the count still waited for its answer.
  EXPECT_EQ(child_->Output().find("record sub agent call"), std::string::npos) << child_->Output();
  auto calls = account_->RequestsTo("/auth/client-presets/agent-calls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"name":"Scout"})");
  // Its own deadline ends it, with the line of a failed count.
  EXPECT_TRUE(WaitUntil([&] { return child_->Output().find("record sub agent call Scout: node request: ") !=
                                      std::string::npos; }))
      << child_->Output();
}

TEST_F(PresetsServerTest, AReleaseCheckStagesTheSilentBuildForTheShell) {
  std::string build = "#!/bin/sh\necho new build\n";
  std::string tmp = dir_ + "/build.bin";
  // The temporary stream is closed at the end of this statement, so the digest below reads the
  // complete file.
  std::ofstream(tmp, std::ios::binary) << build;
  auto digest = internal::shopauth::handler::fileSHA256(tmp);
  ASSERT_TRUE(digest);
  account_->ServeFile("/files/core", build);
  account_->SetRelease({{"hasUpdate", true}, {"silentUpdate", true}, {"downloadUrl", account_->url("/files/core")},
                        {"fileName", "HalvoraCore"}, {"checksumSha256", *digest}});
  ASSERT_NO_FATAL_FAILURE(Start());
  auto [st, check] = Call("GET", "/api/app-release/check");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(check["data"]["silentUpdate"], true);
  // The staged name is "pending-" followed by the release's file name.
  std::string staged = data_ + "/updates/pending-HalvoraCore";
  // The check answers without waiting for the download. The output line is the sign that the file
  // is in place, so it is awaited before the file is read.
  ASSERT_TRUE(WaitUntil([&] { return child_->Output().find("silent update staged " + staged) != std::string::npos; }))
      << child_->Output();
  std::ifstream in(staged, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, build);
  struct stat info {};
  ASSERT_EQ(::stat(staged.c_str(), &info), 0);
  // The owner can run the staged build; group and others get no access.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto asked = account_->RequestsTo("/auth/app-release/check");
  ASSERT_EQ(asked.size(), 1u);
  // The text is fixed to amd64, linux and version code 14, so a build with other values needs
  // another expectation here.
  EXPECT_EQ(asked[0].query, "arch=amd64&os=linux&versionCode=14");
  Stop();
}

// A release file without end is cut one byte beyond the release's size, so
// that its digest refuses it: silent or manual, the download ends with the
// checksum error and leaves nothing in the updates folder.
TEST_F(PresetsServerTest, AnEndlessReleaseFileStopsAtItsSize) {
  constexpr int64_t kSize = 1 << 20;
  std::string cut = dir_ + "/cut.bin";
  // Writes what the server should have kept at the cut: 1048576 + 1 = 1048577 bytes of z. Its
  // digest is the "got" part of the expected error.
  std::ofstream(cut, std::ios::binary) << std::string(kSize + 1, 'z');
  auto got_digest = internal::shopauth::handler::fileSHA256(cut);
  ASSERT_TRUE(got_digest);
  // Has the length of a SHA-256 in hex but matches no content used here, so the download must end
  // in a mismatch.
  const std::string want(64, 'a');
  const std::string mismatch = "checksum mismatch: got " + *got_digest + " want " + want;
  // The chunk is 65536 bytes, so 16 of them reach the size and the cut falls in the 17th. With z
  // as the only byte, the result doesn't depend on how the stream is split.
  account_->ServeEndlessFile("/files/core", std::string(64 << 10, 'z'));
  kit::JSON release = {{"hasUpdate", true},   {"silentUpdate", true}, {"downloadUrl", account_->url("/files/core")},
                       {"fileName", "HalvoraCore"}, {"fileSize", kSize},   {"checksumSha256", want}};
  account_->SetRelease(release);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Call("GET", "/api/app-release/check").first, 200);
  ASSERT_TRUE(WaitUntil([&] {
    return child_->Output().find("silent update download: " + mismatch) != std::string::npos;
  })) << child_->Output();
  const std::string updates = data_ + "/updates";
  EXPECT_FALSE(Exists(updates + "/HalvoraCore.part"));
  EXPECT_FALSE(Exists(updates + "/pending-HalvoraCore"));

  // The same file and digest now go through the manual route, which reports the error in its
  // stream and not in the server's output.
  release["silentUpdate"] = false;
  account_->SetRelease(release);
  std::string stream;
  // The silent download gives the download flag back right after its line.
  ASSERT_TRUE(WaitUntil([&] {
    testing::httptest::Conn conn(port_);
    stream.clear();
    // While the silent download still holds the flag, the answer is the refusal: DownloadUntil
    // returns true, the second search fails, and the next round tries again with a new connection
    // and an empty stream.
    return DownloadUntil(conn, "\"type\":\"error\"", stream) && stream.find("\"type\":\"error\"") != std::string::npos;
  })) << stream;
  EXPECT_NE(stream.find("\"error\":\"" + mismatch + "\""), std::string::npos) << stream;
  EXPECT_FALSE(Exists(updates + "/HalvoraCore.part"));
  EXPECT_FALSE(Exists(updates + "/HalvoraCore"));
  Stop();
}

// A manual download that is still running ends with the shutdown, which
// then completes in order.
TEST_F(PresetsServerTest, AManualDownloadEndsWithTheShutdown) {
  // The file stalls partway and announces no length, so the download can't finish by itself and is
  // still running when the server is told to stop.
  account_->ServeStallingFile("/files/core", std::string(300000, 'x'), 1000, /*content_length=*/false);
  account_->SetRelease({{"hasUpdate", true}, {"silentUpdate", false}, {"downloadUrl", account_->url("/files/core")},
                        {"fileName", "HalvoraCore"}, {"checksumSha256", std::string(64, 'a')}});
  ASSERT_NO_FATAL_FAILURE(Start());
  testing::httptest::Conn conn(port_);
  std::string stream;
  ASSERT_TRUE(DownloadUntil(conn, "\"progress\"", stream)) << stream;
  // The partial file shows that the download is under way. Without this check, its absence at the
  // end would prove nothing.
  ASSERT_TRUE(Exists(data_ + "/updates/HalvoraCore.part"));
  auto status = Terminate();
  std::string out = child_->Output();
  ASSERT_TRUE(status.has_value()) << out;
  EXPECT_EQ(*status, 0) << out;
  // The line with this prefix must be absent and the final line present: an exit status of 0 alone
  // would not show that the shutdown ran through in order.
  EXPECT_EQ(out.find("server shutdown: "), std::string::npos) << out;
  EXPECT_NE(out.find("server stopped"), std::string::npos) << out;
  EXPECT_FALSE(Exists(data_ + "/updates/HalvoraCore.part"));
  child_.reset();
}

}  // namespace
}  // namespace cmd::server
