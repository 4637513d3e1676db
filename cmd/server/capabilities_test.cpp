// End-to-end: rules, experiences, skills and the built-in specialists with
// the release server binary, as the model sees them in its instructions and
// the agent finds them in its workspace.
#include <gtest/gtest.h>

#include "cmd/server/devserver_test.h"
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "harness/skill/testutil_test.h"
#include "kit/json.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/fixtures/rawdb.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"
#include "testing/wait/wait.h"

namespace {

using ::testing::wait::WaitUntil;

using namespace std::chrono_literals;
namespace fm = testing::fakemodel;
namespace ht = testing::httptest;

// Shared by the fixture's constructor and the Authorization header in Send, so both sides of the
// server's check use the same value.
const std::string kCapabilityToken = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
// Must not occur inside the uploaded zip bytes, since a match there would end the file part early.
constexpr char kCapabilityBoundary[] = "capability-form-boundary";

class Capabilities : public cmd::server::DevServerTest {
 protected:
  Capabilities() : DevServerTest(kCapabilityToken) {}

  // Takes the request by value because it appends the bearer header to its own copy. A body that
  // is not JSON gives a default JSON value beside the real status, so a test can still assert on
  // the status.
  std::pair<int, kit::JSON> Send(ht::RequestSpec spec) {
    spec.headers.emplace_back("Authorization", "Bearer " + kCapabilityToken);
    auto r = ht::Do(port_, spec);
    auto parsed = kit::ParseJSON(r.body);
    return {r.status, parsed ? *parsed : kit::JSON()};
  }
  std::pair<int, kit::JSON> UploadSkill(const std::string& zip) {
    std::string b = kCapabilityBoundary;
    // Each part opens with two dashes and the boundary, and the last delimiter carries two more
    // dashes at its end. The zip is joined as a std::string, by length, so zero bytes inside it
    // survive.
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pdf.zip\"\r\n\r\n" +
                       zip + "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"enabled\"\r\n\r\ntrue\r\n--" +
                       b + "\r\nContent-Disposition: form-data; name=\"scope\"\r\n\r\nglobal\r\n--" + b + "--\r\n";
    return Send({"POST", "/api/skills/import", {{"Content-Type", "multipart/form-data; boundary=" + b}}, body});
  }

  // name -> (id, updated_at, description, tool_names_json) of every stored profile.
  std::map<std::string, std::vector<std::string>> Profiles() {
    // Reads the agent database directly, past the HTTP interface, so the tests see what was really
    // stored.
    testing::fixtures::RawDB db(dir_ + "/data/agent.db");
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& name : db.Column("SELECT name FROM agent_profiles")) {
      std::vector<std::string> row;
      // The order here fixes the indexes the tests use: 0 id, 1 updated_at, 2 description, 3
      // tool_names_json, 4 source, 5 model_id. Add new columns at the end, or every index shifts.
      for (const char* col : {"id", "updated_at", "description", "tool_names_json", "source", "model_id"}) {
        // A column name cannot be a bound parameter, so it is joined into the SQL from the fixed
        // list above, while the profile name is bound.
        row.push_back(db.Text(std::string("SELECT ") + col + " FROM agent_profiles WHERE name = ?", {name}));
      }
      out[name] = row;
    }
    return out;
  }
};

// Follows one turn through the whole server: store the capabilities, open an instance on a
// workspace, let the scripted model call GetSkill, then inspect the two requests the model
// received and the files on disk.
TEST_F(Capabilities, PromptSectionsWorkspaceCopyAndGetSkill) {
  Start();
  // The base URL points at the fake model, so the turn's model requests are recorded there and
  // answered from its queue.
  auto [st, model] = Call("POST", "/api/models",
                          kit::JSON{{"name", "Fake"},
                                    {"openai_api_key", "sk-test-key-123456"},
                                    {"openai_model", "fake-1"},
                                    {"openai_base_url", fake_->base_url()},
                                    {"chat_mode", "completions"},
                                    {"extra_body", kit::JSON::object()},
                                    {"max_steps", 10},
                                    {"context_window", 32000}});
  ASSERT_EQ(st, 200) << model.dump();

  // 1. A rule, an experience, a text skill and a zip skill.
  ASSERT_EQ(Call("POST", "/api/rules", {{"name", "Tone"}, {"content", "formal"}, {"enabled", true}}).first, 200);
  ASSERT_EQ(Call("POST", "/api/experiences", {{"title", "称呼"}, {"content", "叫我老王"}, {"enabled", true}}).first,
            200);
  ASSERT_EQ(Call("POST", "/api/skills",
                 {{"name", "report"}, {"description", "when asked"}, {"content", "steps"}, {"enabled", true}})
                .first,
            200);
  // The folder in the zip (tools) and the skill's name (PDF Tools) differ on purpose of the checks
  // below: the prompt and GetSkill use the name, the workspace paths use the folder.
  auto [zst, zipped] = UploadSkill(harness::skill::testing::BuildZip(
      {{"tools/SKILL.md", harness::skill::testing::SkillMDText("PDF Tools", "Reads PDFs")}, {"tools/t/a.txt", "a"}}));
  ASSERT_EQ(zst, 200) << zipped.dump();

  std::string workspace = dir_ + "/ws";
  std::filesystem::create_directories(workspace + "/.agent-skills");
  // Planted before the instance exists, so that step 4 can show the skills folder is replaced and
  // not merely added to.
  std::ofstream(workspace + "/.agent-skills/by-hand.txt") << "placed by hand\n";
  auto [cst, inst] =
      Call("POST", "/api/instances", kit::JSON{{"workspace", workspace}, {"model_id", model["id"]}});
  ASSERT_EQ(cst, 200) << inst.dump();
  std::string id = inst["id"];

  // 2. A message; the model reads the zip skill, then answers.
  fake_->Enqueue(fm::chat::Answer("c1", {}, {{"call_skill", "GetSkill", R"({"name":"PDF Tools"})"}}));
  // Answers are consumed in the order queued: the tool call goes to the first request, this text
  // to the second, which carries the tool's result.
  fake_->Enqueue(fm::chat::Answer("c2", {"好的。"}, {}));
  // Status 202 only accepts the message; the turn goes on after the response, hence the wait
  // below.
  ASSERT_EQ(Call("POST", "/api/instances/" + id + "/messages", {{"content", "读 PDF"}}).first, 202);
  std::vector<fm::RecordedRequest> requests;
  // Each poll overwrites the snapshot, so after a timeout it still holds what had arrived. The
  // wait accepts two or more requests and the assertion after it demands exactly two, which also
  // catches an extra model call.
  WaitUntil([&] {
    requests = fake_->Requests();
    return requests.size() >= 2;
  });
  ASSERT_EQ(requests.size(), 2u);

  // 3. The sections, in order, with their texts.
  auto body = kit::ParseJSON(requests[0].body);
  ASSERT_TRUE(body);
  std::string system = (*body)["messages"][0]["content"];
  // Profile ids are not known in advance, so the expected agent lines are built from the stored
  // rows.
  auto profiles = Profiles();
  const std::string rules = "\n\n# Rules\n以下规则必须遵守：\n### Tone\nformal";
  const std::string experiences = "\n\n# Experiences\n以下是用户长期偏好与纠正说明，回复与操作时必须遵守：\n- 称呼: 叫我老王";
  // The report skill was created first, yet PDF Tools is expected first: the text pins the listing
  // order as well as the wording.
  const std::string skills = "\n\n# Skills\n- PDF Tools：Reads PDFs\n- report：when asked";
  // Each search string starts with the blank line before its heading, so the separator between
  // sections is checked too.
  size_t r = system.find(rules), e = system.find(experiences), s = system.find(skills), a = system.find("\n\n# Agents\n");
  ASSERT_NE(r, std::string::npos) << system;
  ASSERT_NE(e, std::string::npos) << system;
  ASSERT_NE(s, std::string::npos) << system;
  ASSERT_NE(a, std::string::npos) << system;
  EXPECT_LT(r, e);
  EXPECT_LT(e, s);
  EXPECT_LT(s, a);
  // Cuts the prompt at the agents heading, so the searches below cannot match text from an earlier
  // section.
  std::string agents = system.substr(a);
  // This specialist's line is compared with its full description; the two after it only by name
  // and id.
  EXPECT_NE(agents.find("- 全球搜索助理（" + profiles["全球搜索助理"][0] +
                        "）：全球搜索、网页检索、公开资料。负责公开网页的全球检索。主 Agent "
                        "遇到查资料、找新闻、核事实、搜公开网页时必须委派本助理，不要自己搜索。"),
            std::string::npos)
      << agents;
  EXPECT_NE(agents.find("- 中文互联网搜搜（" + profiles["中文互联网搜搜"][0] + "）："), std::string::npos) << agents;
  EXPECT_NE(agents.find("- 模型助理（" + profiles["模型助理"][0] + "）："), std::string::npos) << agents;
  // This profile is stored, as the next test shows, but must not be offered to the model in the
  // prompt.
  EXPECT_EQ(agents.find("压缩上下文助理"), std::string::npos) << agents;

  // 4. The workspace holds the package files; the hand-placed file is gone.
  std::ifstream copied(workspace + "/.agent-skills/tools/t/a.txt");
  // A missing file reads as an empty string, so the comparison below fails in that case as well.
  std::string text((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "a");
  EXPECT_TRUE(std::filesystem::exists(workspace + "/.agent-skills/tools/SKILL.md"));
  EXPECT_FALSE(std::filesystem::exists(workspace + "/.agent-skills/by-hand.txt"));

  // 5. GetSkill answered with those workspace paths.
  auto second = kit::ParseJSON(requests[1].body);
  ASSERT_TRUE(second);
  std::string output;
  // Keeps the content of the last tool message; if there is none, the output stays empty and the
  // parse assertion reports it.
  for (const auto& m : (*second)["messages"]) {
    if (m.value("role", "") == "tool") output = m.value("content", "");
  }
  auto view = kit::ParseJSON(output);
  ASSERT_TRUE(view) << output;
  // Array equality also fixes the order, and the paths are relative to the workspace root.
  EXPECT_EQ((*view)["files"], kit::JSON::array({".agent-skills/tools/SKILL.md", ".agent-skills/tools/t/a.txt"}));
}

// Runs three starts over the same data folder and compares the stored profiles after each one.
TEST_F(Capabilities, SpecialistsFollowTheirCatalogueAcrossStarts) {
  Start();
  auto first = Profiles();
  // The specialists whose tools are registered: the workspace tools bring
  // those of the file library, notebooks, plans, kanban and briefings, the
  // platform gateway tools those of the nine platforms, the Douyin and
  // transcript tools the last one.
  ASSERT_EQ(first.size(), 21u);
  // Twenty of the twenty-one profiles are named here; the count above covers the remaining one.
  for (const char* name : {"全球搜索助理", "中文互联网搜搜", "模型助理", "压缩上下文助理", "工作空间助理", "工作空间分析",
                           "文档助理", "思维笔记助理", "计划助理", "看板助理", "简报助理", "抖音分析助理", "小红书助理",
                           "Instagram助理", "TikTok助理", "微博助理", "Twitter助理", "Reddit助理", "LinkedIn助理",
                           "YouTube助理"}) {
    // Must come before the indexing: operator[] on a missing name would insert an empty row, and
    // reading element 4 of it would be out of range.
    ASSERT_TRUE(first.contains(name)) << name;
    EXPECT_EQ(first[name][4], "system");
  }
  EXPECT_EQ(first["全球搜索助理"][5], "preset:G-SEARCH");
  Stop();

  // A second start writes nothing.
  Start();
  // The rows include updated_at, so a rewrite with equal values but a new timestamp would fail
  // here too.
  EXPECT_EQ(Profiles(), first);
  Stop();

  // A changed description comes back; a tool the user bound stays.
  {
    // The inner scope closes this connection before the next start, and the server was stopped
    // above, so the edit does not compete with it.
    testing::fixtures::RawDB db(dir_ + "/data/agent.db");
    db.Exec("UPDATE agent_profiles SET description = 'mine', tool_names_json = '[\"Read\"]' WHERE name = ?",
            {std::string("全球搜索助理")});
  }
  Start();
  auto third = Profiles();
  // Only the description and tool list are compared for the edited profile, since its timestamp
  // may change when the description is restored.
  EXPECT_EQ(third["全球搜索助理"][2], first["全球搜索助理"][2]);
  EXPECT_EQ(third["全球搜索助理"][3], "[\"Read\"]");
  // An untouched profile keeps its whole row, timestamp included.
  EXPECT_EQ(third["模型助理"], first["模型助理"]);
}

}  // namespace
