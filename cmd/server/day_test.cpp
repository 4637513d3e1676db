// A day of use, end to end: the server binary in release mode with a token,
// against the fake account service, its media CDN and the fake model. The
// user registers and logs in, chats with a hosted model on the live socket,
// syncs the presets, saves a creator's analysis and asks an agent about its
// fans, downloads two videos and plays one through the relay, extracts a
// work's copy; the process is killed outright mid-download and nothing
// acknowledged is lost; a customer-finding task runs to its target and its
// workbook is exported; a release download cut by a kill stages nothing,
// the next one stages the silent update; with an approved command and a
// waiting one still running, SIGTERM stops everything clean; the desktop
// shell, started on a virtual display, swaps the staged build in and runs it
// on the same data; and after the shell is closed, its last write is there.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "app/customerfind/readback_test.h"
#include "cmd/server/accountserver_test.h"
#include "internal/shopauth/handler/release.h"
#include "kit/json.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fakeaccount/gateway.h"
#include "testing/fakeaccount/media.h"
#include "testing/fakeaccount/social.h"
#include "testing/fakemodel/byinstructions.h"
#include "testing/httptest/websocket.h"

namespace cmd::server {
namespace {
namespace fa = ::testing::fakeaccount;
namespace fm = ::testing::fakemodel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fixture starts the server with this token, and later steps look for it in a command's
// environment and in the collected logs, where it must not turn up.
const std::string kDayToken = "da7da7da7da7da7d0123456789abcdef0123456789abcdefda7da7da7da7da7d";
// Registration and login both send this password, and it must show up neither in the body
// forwarded to the account service nor in the logs.
const std::string kPassword = "l1n-早安-pass";
// The sec_uid that ties the saved analysis, the model's tool call and the later read-backs
// together.
const std::string kCreator = "MS4w.lin-shop";
// The tail that tells the staged build from the one the day began with.
const std::string kNewBuildMark = "\nhalvora-day-of-use-build-2\n";

std::string ReadAll(const std::string& path) {
  // A file that can't be opened reads as an empty string, with no error. Callers that compare
  // contents fail on that by themselves, and reading /proc of a process that has just ended gives
  // nothing.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The NUL-separated entries of /proc/<pid>/environ.
std::vector<std::string> EnvironOf(pid_t pid) {
  // The kernel shows the environment as it was when the process was started, so later changes made
  // by the program itself normally don't appear. A process that is gone or not readable gives an
  // empty list.
  std::string raw = ReadAll("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  std::string one;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(one);
      one.clear();
    } else {
      one += c;
    }
  }
  // An entry is added when its closing NUL is met, so a last piece without one is dropped.
  return out;
}

std::string EnvironValue(pid_t pid, const std::string& key) {
  for (const auto& e : EnvironOf(pid)) {
    // The "=" belongs to the prefix, so asking for PORT does not match PORT_RANGE=1. For PORT=8080
    // the cut at key.size() + 1 = 5 leaves "8080".
    if (e.rfind(key + "=", 0) == 0) return e.substr(key.size() + 1);
  }
  // An unset variable and one set to nothing look the same to the caller.
  return "";
}

// The live socket of the instances: every event as it came.
class LiveEvents {
 public:
  // The socket is opened in the constructor, so an object made before an action can receive the
  // events that action causes. Check ok() before waiting on it.
  LiveEvents(uint16_t port, const std::string& token)
      : ws_(port, "/api/instances/live", {{"Authorization", "Bearer " + token}}) {}
  bool ok() const { return ws_.ok(); }
  // Reads until an event of the type about the instance came.
  bool WaitFor(const std::string& type, const std::string& instance, std::chrono::seconds limit = 60s) {
    // The limit covers the whole wait, not a single read: each read gets just the time that is
    // left, so a stream of unrelated events can't prolong it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = ws_.ReadText(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now()));
      // No text means that the read timed out or the socket ended, and either way the wait has
      // failed.
      if (!text) return false;
      auto ev = kit::ParseJSON(*text);
      if (!ev) continue;
      // The event is kept before it is tested, so Saw and Types include the matching one as well
      // as those passed over. What one wait has read is gone from the socket, and a later WaitFor
      // won't find it again.
      seen_.push_back(*ev);
      // The instance id is looked for anywhere in the serialized event, so the test doesn't depend
      // on which field carries it.
      if (ev->value("type", "") == type && ev->dump().find(instance) != std::string::npos) return true;
    }
    return false;
  }
  // Looks at events already read by WaitFor and reads nothing itself, so call it after a wait.
  bool Saw(const std::string& type) const {
    for (const auto& e : seen_) {
      if (e.value("type", "") == type) return true;
    }
    return false;
  }
  // Lists the types in order of arrival, for failure messages.
  std::string Types() const {
    std::string out;
    for (const auto& e : seen_) out += e.value("type", "") + " ";
    return out;
  }

 private:
  testing::httptest::WebSocketClient ws_;
  std::vector<kit::JSON> seen_;
};

// Each step of the day is a method that builds on state left by earlier ones: ids in members,
// files in data_, replies set on the fakes. Steps use ASSERT, which leaves just the method it
// stands in, so callers wrap them in ASSERT_NO_FATAL_FAILURE to stop the day.
class DayOfUse : public FakeAccountMediaServerTest {
 protected:
  DayOfUse() : FakeAccountMediaServerTest(kDayToken) {}
  void SetUp() override {
    FakeAccountMediaServerTest::SetUp();
    // A fatal failure in the base SetUp returns here as usual, and account_, which is dereferenced
    // next, may then not be set.
    if (HasFatalFailure()) return;
    social_ = std::make_unique<fa::SocialGateway>(*account_);
    gateway_ = std::make_unique<fa::GatewayFixtures>(*account_);
    workspace_ = dir_ + "/ws";
    fs::create_directories(workspace_);
  }
  void TearDown() override {
    if (child_) log_ += child_->Output();
    // The shell is a client of the virtual display, so it goes first, and both go before the base
    // fixture is torn down.
    shell_.reset();
    xvfb_.reset();
    FakeAccountMediaServerTest::TearDown();
  }

  // Processes that belong to this day: working in its folder, or started
  // with its data folder (the server and whatever it started).
  std::vector<std::string> ProcessesOfTheDay() const {
    std::vector<std::string> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      // Entries of /proc that are not processes, such as "self" or "meminfo", give 0 from atoi and
      // are skipped. The test's own process is left out too.
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0 || pid == ::getpid()) continue;
      std::error_code ec;
      std::string cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
      // The slash in the prefix matters: for a folder /tmp/day, /tmp/day/ws counts but /tmp/day2
      // does not. An unreadable link sets ec and leaves the decision to DATA_DIR.
      bool ours = !ec && (cwd == dir_ || cwd.rfind(dir_ + "/", 0) == 0);
      // Catches processes that moved to another folder, since children inherit DATA_DIR unless it
      // is taken from them.
      if (!ours) ours = EnvironValue(pid, "DATA_DIR") == data_;
      if (ours) {
        std::string cmd = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
        // The arguments in cmdline are separated by NULs. With spaces instead, a search for "sleep
        // 600" matches across two arguments.
        for (char& c : cmd) c = c == '\0' ? ' ' : c;
        // The pid stands first, so callers get it back with atoi on the whole string, which stops
        // at the space.
        out.push_back(std::to_string(pid) + " " + cmd);
      }
    }
    ::closedir(d);
    return out;
  }
  // SQLite deletes a database's -wal file when its last connection closes cleanly, so any file
  // found here after a shutdown points to a database that was not closed.
  std::vector<std::string> WalFiles() const {
    std::vector<std::string> out;
    for (const auto& f : fs::recursive_directory_iterator(data_)) {
      if (f.path().string().ends_with("-wal")) out.push_back(f.path().string());
    }
    return out;
  }
  // Runs one message to its end in a fresh instance. The model's replies must be set on the fake
  // before the call, because the run starts as soon as the message is accepted with 202.
  void RunAgent(const std::string& model_id, const std::string& content) {
    auto [st, inst] = Call("POST", "/api/instances", {{"workspace", workspace_}, {"model_id", model_id}});
    ASSERT_EQ(st, 200) << inst.dump();
    std::string id = inst["id"];
    ASSERT_EQ(Call("POST", "/api/instances/" + id + "/messages", {{"content", content}}).first, 202);
    ASSERT_TRUE(WaitRunEnded(id));
    EXPECT_EQ(Call("GET", "/api/instances/" + id).second["instance"]["status"], "completed");
  }
  // Fetches the list anew on each call, so a poll sees progress. An id that is not listed gives a
  // JSON null.
  kit::JSON Download(const std::string& id) {
    kit::JSON list = Call("GET", "/api/douyin/downloads").second["list"];
    for (const auto& d : list) {
      if (d.value("id", "") == id) return d;
    }
    return nullptr;
  }

  // ---- The steps of the day.

  void RegisterAndLogIn() {
    auto [rst, reg] = Call("POST", "/api/auth/register",
                           {{"username", "lin"}, {"email", "lin@example.com"}, {"password", kPassword}, {"code", "4242"}});
    ASSERT_EQ(rst, 201) << reg.dump();
    EXPECT_EQ(reg["user"]["username"], "lin");
    auto sent = account_->RequestsTo("/auth/register");
    // Exactly one request may have gone out: a registration that was sent twice would fail here.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].signature_ok);
    EXPECT_EQ(sent[0].body.find(kPassword), std::string::npos) << "the password went out in the clear";

    // Registration leaves the user logged in, so logging out first makes the login below prove
    // itself. It uses the email address where the registration named the user "lin".
    ASSERT_EQ(Call("POST", "/api/auth/logout").first, 200);
    auto [lst, login] = Call("POST", "/api/auth/login", {{"login", "lin@example.com"}, {"password", kPassword}});
    ASSERT_EQ(lst, 200) << login.dump();
    EXPECT_EQ(login["ok"], true);
    auto [mst, me] = Call("GET", "/api/auth/me");
    ASSERT_EQ(mst, 200);
    EXPECT_EQ(me["user"]["username"], "lin") << me.dump();
  }

  void ChatWithAHostedModel() {
    // The same key is expected twice: in the catalogue's answer and, further down, as the bearer
    // of the chat request that reaches the account service.
    account_->SetKeys({{9, true, "sk-hosted-key-9"}});
    auto [cst, catalog] = Call("GET", "/api/auth/model-catalog");
    ASSERT_EQ(cst, 200) << catalog.dump();
    ASSERT_FALSE(catalog["models"].empty()) << catalog.dump();
    EXPECT_EQ(catalog["api_key"], "sk-hosted-key-9");

    // The socket is connected before the instance exists, so no event of the run can be missed.
    LiveEvents live(port_, token_);
    ASSERT_TRUE(live.ok());
    account_->EnqueueChat({"早上好，", "今天先看数据。"});
    auto [ist, inst] = Call("POST", "/api/instances", {{"workspace", workspace_}, {"model_id", "preset:hosted-1"}});
    ASSERT_EQ(ist, 200) << inst.dump();
    chat_id_ = inst["id"];
    ASSERT_EQ(Call("POST", "/api/instances/" + chat_id_ + "/messages", {{"content", "早安"}}).first, 202);
    // Waiting for the completion first also collects the deltas sent before it, which the next
    // line looks for.
    ASSERT_TRUE(live.WaitFor("instance.completed", chat_id_)) << live.Types() << child_->Output();
    EXPECT_TRUE(live.Saw("message.delta")) << live.Types();
    auto chats = account_->RequestsTo("/api/v1/chat/completions");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].Header("authorization").value_or(""), "Bearer sk-hosted-key-9");
    // The two queued pieces must be stored as one joined text, "早上好，" followed by "今天先看数据。".
    EXPECT_NE(Call("GET", "/api/instances/" + chat_id_).second.dump().find("早上好，今天先看数据。"), std::string::npos);
  }

  void SyncPresets() {
    // The content of this rule, "先看数据", is what later steps look for in the system text of model
    // requests, before and after the process is killed.
    account_->SetClientPresets(
        {{"ok", true},
         {"rules", {{{"id", "cloud.rule.morning"}, {"name", "晨间规则"}, {"content", "先看数据"}, {"enabled", true}}}},
         {"skills", kit::JSON::array()},
         {"agents", kit::JSON::array()},
         {"tools", kit::JSON::array()}});
    auto [st, ok] = Call("POST", "/api/client-presets/sync");
    ASSERT_EQ(st, 200) << ok.dump();
    EXPECT_EQ(ok, (kit::JSON{{"ok", true}}));
  }

  void SaveACreatorAndAskAboutItsFans() {
    kit::JSON analysis{{"author", {{"secUid", kCreator}, {"nickname", "林的小店"}}},
                       {"fans", {{"genderTgi", {{{"name", "男"}, {"value", 91}}, {{"name", "女"}, {"value", 109.5}}}}}}};
    auto [sst, saved] = Call("PUT", "/api/douyin/analysis", analysis);
    ASSERT_EQ(sst, 200) << saved.dump();
    // The id is kept so that later steps can tell that they read this very record, after the kill
    // and again through the new build.
    analysis_id_ = saved["id"];

    // This model is served by the local fake. Later steps reuse its id, so it also has to survive
    // the kill.
    local_model_ = NewModel();
    ASSERT_FALSE(local_model_.empty());
    // The first request asks for the chart, every later one answers.
    auto asked = std::make_shared<std::atomic<bool>>(false);
    // The fallback outlives this method, because the fake keeps it until a later step replaces it.
    // The flag is therefore captured as a shared pointer and not by reference.
    fake_->SetFallback([asked](const fm::RecordedRequest&) {
      // exchange returns the value from before: false on the first request, which gets the tool
      // call, and true from then on. Doing it in one atomic step keeps two requests at once from
      // both counting as the first.
      if (!asked->exchange(true)) {
        return fm::chat::Answer("f1", {}, {{"c_fans", "GetDouyinFansGenderTgi", kit::Dump(kit::JSON{{"sec_uid", kCreator}})}});
      }
      return fm::chat::Answer("f2", {"女粉更多。"});
    });
    size_t before = fake_->RequestCount();
    ASSERT_NO_FATAL_FAILURE(RunAgent(local_model_, "她的粉丝是男是女？"));
    auto requests = fake_->Requests();
    // Two requests make the run: one answered with the tool call, and one that carries the tool's
    // result back to the model.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_NE(fm::SystemText(requests.back()).find("先看数据"), std::string::npos) << "the synced rule is not followed";
    std::string tool_output;
    nlohmann::json last = requests.back().Json();
    for (const auto& m : last["messages"]) {
      // The id "c_fans" given in the tool call links the result to it, so the output is found
      // wherever it stands among the messages.
      if (m.value("tool_call_id", "") == "c_fans") tool_output = m.value("content", "");
    }
    auto fans = kit::ParseJSON(tool_output);
    ASSERT_TRUE(fans) << tool_output;
    ASSERT_EQ((*fans)["items"].size(), 2u) << tool_output;
    // The items keep the order in which they were saved, so index 1 is the entry for "女" with
    // 109.5.
    EXPECT_EQ((*fans)["items"][1]["value"], 109.5);
  }

  void DownloadTwoAndPlayOne() {
    // One small file with known contents and one of 1 << 20 = 1048576 bytes, which is the total
    // that the range answer below has to name.
    cdn_->Serve("/v/morning.mp4", std::string(3000, 'm'), "video/mp4");
    cdn_->ServeGenerated("/v/noon.mp4", 1 << 20, "video/mp4");
    for (const auto& [title, path] : {std::pair{"晨练", "/v/morning.mp4"}, std::pair{"午间", "/v/noon.mp4"}}) {
      auto [st, d] = Call("POST", "/api/douyin/downloads", {{"title", title}, {"play_url", cdn_->url(path)}});
      ASSERT_EQ(st, 200) << d.dump();
      downloads_.push_back(d["id"]);
    }
    for (const auto& id : downloads_) {
      // The downloads go on after the POST has answered, so both are started first and then
      // polled.
      ASSERT_TRUE(WaitUntil([&] { return Download(id).value("status", "") == "done"; })) << Download(id).dump();
    }
    EXPECT_EQ(ReadAll(Download(downloads_[0])["file_path"]), std::string(3000, 'm'));

    auto played = testing::httptest::Do(
        port_, {"GET", "/api/douyin/play?play_url=" + cdn_->url("/v/noon.mp4"),
                {{"Authorization", "Bearer " + token_}, {"Range", "bytes=1000-1999"}}, ""});
    ASSERT_EQ(played.status, 206) << played.body.substr(0, 200);
    // The range includes both ends: 1000-1999 is 1000 bytes, which is why the body is compared
    // with 1000 generated bytes from offset 1000.
    EXPECT_EQ(played.Header("Content-Range").value_or(""), "bytes 1000-1999/1048576");
    // A plain comparison, because EXPECT_EQ would print both binary strings on a mismatch.
    EXPECT_TRUE(played.body == fa::GeneratedBytes(1000, 1000));
  }

  void ExtractACopy() {
    cdn_->Serve("/a/7351.mp3", "ID3", "audio/mpeg");
    // The video's details point to the audio on the fake CDN, which is where the text to extract
    // comes from.
    gateway_->Set("douyin", "video_info",
                  fa::Reply::JSON(200, {{"video", {{"awemeId", "7351"}}},
                                        {"extra", {{"music", {{"playUrl", cdn_->url("/a/7351.mp3")}}}}}}));
    // The first poll still reports RUNNING, so the server has to ask again before it gets the
    // text.
    account_->SetASR({.polls = {"RUNNING", "SUCCEEDED"}, .text = "今天讲三件好物"});
    auto [st, copy] = Call("POST", "/api/douyin/extract-copy", {{"aweme_id", "7351"}, {"title", "好物"}});
    ASSERT_EQ(st, 200) << copy.dump();
    EXPECT_EQ(copy["text"], "今天讲三件好物");
    // The text is also written to a file in the downloads folder, which is counted when that
    // folder is listed later.
    EXPECT_EQ(ReadAll(copy["file_path"]), "今天讲三件好物");
  }

  // Every write acknowledged so far, read back.
  void EverythingAcknowledgedIsThere() {
    // The session is part of what must survive: no login is repeated after the restart.
    EXPECT_EQ(Call("GET", "/api/auth/me").second["user"]["username"], "lin");
    EXPECT_NE(Call("GET", "/api/instances/" + chat_id_).second.dump().find("早上好，今天先看数据。"), std::string::npos);
    EXPECT_NE(Call("GET", "/api/models").second.dump().find(local_model_), std::string::npos);
    auto [ast, analysis] = Call("GET", "/api/douyin/analyses/" + kCreator);
    EXPECT_EQ(ast, 200);
    EXPECT_EQ(analysis["id"], analysis_id_);
    for (const auto& id : downloads_) EXPECT_EQ(Download(id)["status"], "done") << Download(id).dump();
    EXPECT_EQ(Call("GET", "/api/douyin/copies/7351").second["text"], "今天讲三件好物");
  }

  // A third video is on its way when the process is killed outright.
  void KillOutrightMidDownloadAndStartAgain() {
    cdn_->ServeGenerated("/v/evening.mp4", 512 << 10, "video/mp4");
    // The transfer stops after 65536 of 524288 bytes and stays open, so the download can't finish
    // before the kill.
    cdn_->StallAfter("/v/evening.mp4", 64 << 10);
    auto [st, d] = Call("POST", "/api/douyin/downloads", {{"title", "傍晚"}, {"play_url", cdn_->url("/v/evening.mp4")}});
    ASSERT_EQ(st, 200) << d.dump();
    evening_ = d["id"];
    // Waits for bytes to have been sent, not just for the request, so the kill hits a transfer
    // under way.
    ASSERT_TRUE(cdn_->WaitFor([](const std::vector<fa::MediaHit>& hits) {
      for (const auto& h : hits) {
        if (h.path == "/v/evening.mp4" && h.bytes_sent > 0) return true;
      }
      return false;
    }, 60s));
    // SIGKILL can't be caught, so no shutdown code runs and just what was already written
    // survives.
    child_->Signal(SIGKILL);
    ASSERT_TRUE(child_->Wait(30s).has_value());
    // The output must be taken before the child is dropped, or the search for secrets at the end
    // would miss this process.
    log_ += child_->Output();
    child_.reset();
    // Released after the process is dead: sooner, the download could run to its end. The retry
    // then needs a CDN that no longer stalls.
    cdn_->Release();
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  // The cut download says why, and a retry brings the whole file.
  void RetryTheCutDownload() {
    // The status is set without any request for it: the restarted server found the unfinished
    // download and marked it failed.
    kit::JSON cut = Download(evening_);
    EXPECT_EQ(cut["status"], "failed") << cut.dump();
    EXPECT_EQ(cut["error"], "interrupted by process restart") << cut.dump();
    auto [st, retried] = Call("POST", "/api/douyin/downloads/" + evening_ + "/retry");
    ASSERT_EQ(st, 200) << retried.dump();
    ASSERT_TRUE(WaitUntil([&] { return Download(evening_).value("status", "") == "done"; }))
        << Download(evening_).dump();
    // Comparing from offset 0 over all 512 << 10 = 524288 bytes shows that nothing of the cut
    // transfer is missing or doubled.
    EXPECT_TRUE(ReadAll(Download(evening_)["file_path"]) == fa::GeneratedBytes(0, 512 << 10));
    std::vector<std::string> files;
    for (const auto& f : fs::directory_iterator(data_ + "/downloads")) files.push_back(f.path().filename().string());
    // The directory order is unspecified, so the names are sorted. They compare byte by byte in
    // UTF-8, which gives the order of the list below.
    std::sort(files.begin(), files.end());
    // The three videos and the copy, no part left of the cut transfer.
    EXPECT_EQ(files, (std::vector<std::string>{"傍晚.mp4", "午间.mp4", "好物_7351.txt", "晨练.mp4"}));
  }

  void FindCustomersToTheTargetAndExport() {
    // The task is started without naming a model, so the default model is set first.
    ASSERT_EQ(Call("PUT", "/api/settings", {{"default_model_id", local_model_}}).first, 200);
    // The replies are chosen by a phrase in the instructions and not by order, so it doesn't
    // matter in which order the task makes its requests.
    fake_->SetFallback(fm::AnswerByInstructions({
        {"检索短语", [](const fm::RecordedRequest&) { return R"({"keywords":["小店好物推荐"]})"; }},
        {"评论筛选模型", [](const fm::RecordedRequest&) { return "想买好物的人"; }},
        {"评论筛选助手", [](const fm::RecordedRequest&) { return R"({"drop":[]})"; }},
    }));
    social_->DouyinSearch("小店好物推荐", {{{"7400", "好物合集", 20}}});
    fa::CommentPages pages;
    // Three pages of two comments number the buyers 0 to 5, by p * 2 + i. Six are on offer for a
    // target of 3, so the task has to stop before it has taken them all.
    for (int p = 0; p < 3; ++p) {
      std::vector<fa::SocialComment> page;
      for (int i = 0; i < 2; ++i) {
        std::string n = std::to_string(p * 2 + i);
        page.push_back({"c" + n, "u" + n, "买家" + n, "在哪买？" + n, 1700000000 + p * 2 + i});
      }
      pages.push_back(page);
    }
    social_->DouyinComments("7400", pages);
    auto [st, started] = Call("POST", "/api/customer-find/start",
                              {{"customer_demand", "想买小店好物的人"},
                               {"platforms", {"douyin"}},
                               {"target_count", 3},
                               {"demand_insight", true},
                               {"keyword_expand", false}});
    ASSERT_EQ(st, 200) << started.dump();
    std::string id = started["id"];
    kit::JSON task;
    ASSERT_TRUE(WaitUntil([&] {
      task = Call("GET", "/api/customer-find/task?id=" + id).second["task"];
      // A paused task ends the wait as well, so it fails at the status check below with its
      // details instead of running into the time limit.
      return task.is_object() && (task["status"] == "done" || task["status"] == "paused");
    }, 120s)) << task.dump();
    EXPECT_EQ(task["status"], "done") << task.dump();
    EXPECT_EQ(task["error"], "");
    EXPECT_EQ(task["found_count"], 3);

    auto r = testing::httptest::Do(
        port_, {"GET", "/api/customer-find/export?task_id=" + id, {{"Authorization", "Bearer " + token_}}, ""});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    std::string path = dir_ + "/customers.xlsx";
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // it is read back.
    std::ofstream(path, std::ios::binary) << r.body;
    auto book = app::customerfind::ReadBackXLSX(path);
    ASSERT_TRUE(book);
    // One header row and one row for each of the three customers found.
    ASSERT_EQ(book->rows.size(), 1u + 3u);
    EXPECT_EQ(book->rows[0][0], "平台");
    EXPECT_EQ(book->rows[1][5], "好物合集");
  }

  // The release announced with the build at path of the fake.
  void AnnounceRelease(const std::string& path) {
    std::string file = dir_ + "/release.bin";
    // Written to disk because the digest function takes a path. new_build_ must be set before this
    // method is called, and the stream closes at the end of the statement, so the digest covers
    // the whole file.
    std::ofstream(file, std::ios::binary) << new_build_;
    auto digest = internal::shopauth::handler::fileSHA256(file);
    ASSERT_TRUE(digest);
    account_->SetRelease({{"hasUpdate", true}, {"silentUpdate", true}, {"downloadUrl", account_->url(path)},
                          {"fileName", "HalvoraCore"}, {"checksumSha256", *digest}});
    // The answer comes back without waiting for the file, so callers wait for the download or the
    // staging themselves.
    auto [st, check] = Call("GET", "/api/app-release/check");
    ASSERT_EQ(st, 200) << check.dump();
    EXPECT_EQ(check["data"]["silentUpdate"], true);
  }

  // The first try is cut by a kill: the shell must never find half a build.
  void AReleaseCutByAKillIsNotStaged() {
    // The loader ignores bytes after the end of an ELF image, so the build still runs, yet its
    // size, digest and tail differ from the installed one.
    new_build_ = ReadAll(HALVORA_CORE_BIN) + kNewBuildMark;
    // Half of the build is sent before the transfer stalls, so a server that wrote straight to the
    // final path would leave a broken file there.
    account_->ServeStallingFile("/files/HalvoraCore-2-slow", new_build_, new_build_.size() / 2);
    ASSERT_NO_FATAL_FAILURE(AnnounceRelease("/files/HalvoraCore-2-slow"));
    // The server must have asked for the file before it is killed, or the step would prove
    // nothing.
    ASSERT_TRUE(WaitUntil([&] { return !account_->RequestsTo("/files/HalvoraCore-2-slow").empty(); }));
    child_->Signal(SIGKILL);
    ASSERT_TRUE(child_->Wait(30s).has_value());
    log_ += child_->Output();
    child_.reset();
    account_->ReleaseStalls();
    // Checked while no server runs, so nothing can be staged or cleared away in between.
    EXPECT_FALSE(fs::exists(Staged()));
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  void AReleaseIsStagedSilently() {
    account_->ServeFile("/files/HalvoraCore-2", new_build_);
    ASSERT_NO_FATAL_FAILURE(AnnounceRelease("/files/HalvoraCore-2"));
    // The log line names the final path, so once it is there the file can be read whole.
    ASSERT_TRUE(WaitUntil([&] { return child_->Output().find("silent update staged " + Staged()) != std::string::npos; }))
        << child_->Output();
    EXPECT_TRUE(ReadAll(Staged()) == new_build_);
    std::vector<std::string> updates;
    for (const auto& f : fs::directory_iterator(data_ + "/updates")) updates.push_back(f.path().filename().string());
    // The list must hold exactly this name: the remains of the transfer cut before the restart
    // must be gone too.
    EXPECT_EQ(updates, std::vector<std::string>{"pending-HalvoraCore"}) << "something half left beside the staged build";
    // The next build is the latest from now on.
    account_->SetRelease({{"hasUpdate", false}});
  }

  // The processes of the day whose command line holds text.
  bool Running(const std::string& text) const {
    // The text is matched as a part of the command line. The two commands of the day last 601 and
    // 600 seconds, so that each can be told from the other.
    for (const auto& p : ProcessesOfTheDay()) {
      if (p.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // A command the user approved goes on in the background after its run.
  void ApproveACommandThatGoesOn() {
    // With "confirm" the tool call has to wait for the user, which is what fills the pending list
    // polled below.
    ASSERT_EQ(Call("PUT", "/api/tools/Shell", {{"enabled", true}, {"permission", "confirm"}}).first, 200);
    // Without the fallback of the earlier step, the replies come from the queue: first the tool
    // call, then the closing answer.
    fake_->SetFallback(nullptr);
    fake_->Enqueue(fm::chat::Answer("b1", {}, {{"c_bg", "Shell", R"({"command":"sleep 601","background":true})"}}));
    fake_->Enqueue(fm::chat::Answer("b2", {"在后台跑着。"}));
    auto [st, inst] = Call("POST", "/api/instances", {{"workspace", workspace_}, {"model_id", local_model_}});
    ASSERT_EQ(st, 200) << inst.dump();
    std::string id = inst["id"];
    ASSERT_EQ(Call("POST", "/api/instances/" + id + "/messages", {{"content", "在后台跑一个命令"}}).first, 202);
    ASSERT_TRUE(WaitUntil([&] {
      kit::JSON snap = Call("GET", "/api/instances/" + id).second;
      return snap["pending"].is_array() && !snap["pending"].empty();
    })) << Call("GET", "/api/instances/" + id).second.dump();
    auto [ast, approved] = Call("POST", "/api/instances/" + id + "/approve", {{"call_id", "c_bg"}, {"approved", true}});
    ASSERT_EQ(ast, 200) << approved.dump();
    ASSERT_TRUE(WaitRunEnded(id));
    // Checked after the run has ended, so the command is shown to outlive the run that started it.
    ASSERT_TRUE(WaitUntil([&] { return Running("sleep 601"); })) << "the approved command is not running";
    // The next step runs its command without anyone to approve it, so the permission must be
    // "auto" by then.
    ASSERT_EQ(Call("PUT", "/api/tools/Shell", {{"enabled", true}, {"permission", "auto"}}).first, 200);
  }

  // An agent is still waiting for a long command when the day ends.
  void LeaveACommandRunning() {
    fake_->SetFallback(nullptr);
    // One reply is queued and no more, because the model isn't asked again while the command runs.
    // The timeout of 600000 ms equals the 600 seconds of sleep, so it doesn't cut the command
    // short before the server is stopped.
    fake_->Enqueue(fm::chat::Answer("s1", {}, {{"c_sleep", "Shell", R"({"command":"sleep 600","timeout_ms":600000})"}}));
    auto [st, inst] = Call("POST", "/api/instances", {{"workspace", workspace_}, {"model_id", local_model_}});
    ASSERT_EQ(st, 200) << inst.dump();
    std::string id = inst["id"];
    ASSERT_EQ(Call("POST", "/api/instances/" + id + "/messages", {{"content", "跑一个很长的命令"}}).first, 202);
    ASSERT_TRUE(WaitUntil([&] { return Running("sleep 600"); })) << "the command is not running";
    // The command holds none of the server's secrets.
    for (const auto& p : ProcessesOfTheDay()) {
      if (p.find("sleep 600") == std::string::npos) continue;
      // The command's own environment is read, since a shell command could print whatever it
      // inherits.
      for (const auto& e : EnvironOf(std::atoi(p.c_str()))) {
        EXPECT_EQ(e.find(kDayToken), std::string::npos) << e;
        EXPECT_EQ(e.find(account_->secret()), std::string::npos) << e;
      }
    }
    // The rule synced before the kill still reaches the agent.
    EXPECT_NE(fm::SystemText(fake_->Requests().back()).find("先看数据"), std::string::npos);
  }

  void SigtermStopsEverythingClean() {
    // The pid is noted for the failure message, because child_ is gone by then.
    pid_t server = child_->pid();
    auto status = Terminate();
    ASSERT_TRUE(status.has_value()) << child_->Output();
    EXPECT_EQ(*status, 0) << child_->Output();
    log_ += child_->Output();
    child_.reset();
    // Read after the process has ended, since a running server may rightly have such files open.
    EXPECT_EQ(WalFiles(), std::vector<std::string>{});
    std::vector<std::string> left;
    // The server's exit doesn't mean that its children are gone at once, so both sleeping commands
    // get up to 30 seconds to disappear.
    EXPECT_TRUE(WaitUntil([&] {
      left = ProcessesOfTheDay();
      return left.empty();
    }, 30s)) << "left running after server " << server << ": " << ::testing::PrintToString(left);
  }

  void TheShellSwapsInTheStagedBuild() {
    for (const char* tool : {"/usr/bin/Xvfb", HALVORA_SHELL_BIN}) {
      ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: scripts/bootstrap installs it";
    }
    // The installed build, as the day began with it.
    std::string core = dir_ + "/app/HalvoraCore";
    fs::create_directories(dir_ + "/app");
    // The shell will overwrite this file with the staged build, so it gets a copy and the built
    // binary stays as it is.
    ASSERT_TRUE(testing::httptest::CopyExecutable(HALVORA_CORE_BIN, core));

    // With -displayfd 1 the X server picks a free display itself and writes its number to standard
    // output. It runs in "/" and without DATA_DIR, so ProcessesOfTheDay doesn't count it and it
    // may stay up while the day is checked for leftovers.
    xvfb_ = std::make_unique<testing::httptest::Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
        std::map<std::string, std::string>{{"PATH", env_["PATH"]}}, "/");
    std::string display;
    ASSERT_TRUE(WaitUntil([&] {
      std::istringstream lines(xvfb_->Output());
      for (std::string line; std::getline(lines, line);) {
        // A line made up of digits alone is the display number: "99" becomes ":99". Other output
        // is skipped.
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) display = ":" + line;
      }
      return !display.empty();
    }, 30s)) << xvfb_->Output();

    // HOME and the XDG data and cache folders lie inside the test's folder, so the shell doesn't
    // touch those of the user who runs the test.
    std::map<std::string, std::string> env = {{"PATH", env_["PATH"]},
                                              {"HOME", dir_},
                                              {"XDG_CONFIG_HOME", env_["XDG_CONFIG_HOME"]},
                                              {"XDG_DATA_HOME", dir_ + "/xdg-data"},
                                              {"XDG_CACHE_HOME", dir_ + "/xdg-cache"},
                                              {"DISPLAY", display},
                                              {"NO_AT_BRIDGE", "1"},
                                              {"ORVANTA_EXE", core},
                                              {"ORVANTA_WORKDIR", data_},
                                              {"NODE_API_BASE", env_["NODE_API_BASE"]},
                                              {"API_SIGN_SECRET", env_["API_SIGN_SECRET"]}};
    // Passed on when it is set, so a sanitized build runs under the shell with the same options as
    // under the test.
    if (env_.contains("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = env_["ASAN_OPTIONS"];
    // The shell works in dir_, so it counts among the processes of the day, and closing it has to
    // make it disappear from that list.
    shell_ = std::make_unique<testing::httptest::Child>(std::vector<std::string>{HALVORA_SHELL_BIN}, env, dir_);

    // The server under the shell is the staged build, and it answers.
    ASSERT_TRUE(shell_->WaitForOutput("Server running at", kServerStartWait)) << shell_->Output();
    pid_t server = 0;
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& p : ProcessesOfTheDay()) {
        pid_t pid = std::atoi(p.c_str());
        // The shell is in the list too, but it was started without DATA_DIR. Just a process
        // started with this data folder can be the server.
        if (EnvironValue(pid, "DATA_DIR") == data_) server = pid;
      }
      return server != 0;
    })) << shell_->Output();
    // /proc/<pid>/exe leads to the image that is really running, even if the file at its old path
    // has since been replaced.
    std::string running = ReadAll("/proc/" + std::to_string(server) + "/exe");
    EXPECT_TRUE(running.size() == new_build_.size() && running.ends_with(kNewBuildMark))
        << "the server that runs is not the staged build";
    EXPECT_TRUE(ReadAll(core) == new_build_);
    EXPECT_FALSE(fs::exists(Staged()));
    // A finished swap leaves neither the staged file nor a backup of the old build behind.
    EXPECT_FALSE(fs::exists(core + ".bak"));

    // Call uses port_ and token_, so both are pointed at the server under the shell. The old port
    // is kept for the start after the shell is closed.
    dev_port_ = port_;
    port_ = static_cast<uint16_t>(std::stoi(EnvironValue(server, "PORT")));
    // The shell gives its server a token of its own, which is kept apart so that the logs can be
    // searched for it later.
    token_ = shell_token_ = EnvironValue(server, "LOCAL_API_TOKEN");
    ASSERT_EQ(token_.size(), 64u);
    ASSERT_TRUE(WaitUntil([&] { return Call("GET", "/api/health").first == 200; })) << shell_->Output();
    // The new build works on the day's data.
    EXPECT_EQ(Call("GET", "/api/douyin/analyses/" + kCreator).second["id"], analysis_id_);
    EXPECT_EQ(Call("GET", "/api/auth/me").second["user"]["username"], "lin");

    // The last analysis of the evening, through the new build.
    auto [sst, saved] = Call("PUT", "/api/douyin/analysis", {{"author", {{"secUid", "MS4w.evening"}, {"nickname", "晚间"}}}});
    ASSERT_EQ(sst, 200) << saved.dump();
  }

  // Closing the shell ends its server outright, and nothing of the day runs on.
  void CloseTheShell() {
    shell_->Signal(SIGTERM);
    auto status = shell_->Wait(60s);
    // Without a status the shell did not end in time, and reading the value would be invalid.
    ASSERT_TRUE(status.has_value()) << shell_->Output();
    EXPECT_EQ(*status, 0) << shell_->Output();
    std::vector<std::string> left;
    EXPECT_TRUE(WaitUntil([&] {
      left = ProcessesOfTheDay();
      return left.empty();
    }, 30s)) << ::testing::PrintToString(left);
    log_ += shell_->Output();
  }

  // The next morning the write acknowledged last is there.
  void TheLastWriteIsKept() {
    // The shell step had pointed both at its own server. They must be put back before Start, so
    // that the test runs and reaches its own server again.
    port_ = dev_port_;
    token_ = kDayToken;
    ASSERT_NO_FATAL_FAILURE(Start());
    auto [st, evening] = Call("GET", "/api/douyin/analyses/MS4w.evening");
    // This record was written through the new build just before the shell closed, and it is read
    // here by a freshly started server.
    EXPECT_EQ(st, 200) << evening.dump();
    EXPECT_EQ(evening["author"]["nickname"], "晚间");
    Stop();
  }

  // The server leaves a finished build at this path and the shell takes it from there, so its
  // presence means that an update is ready.
  std::string Staged() const { return data_ + "/updates/pending-HalvoraCore"; }

  // Both are built on *account_, so they can't be made before the base SetUp has run.
  std::unique_ptr<fa::SocialGateway> social_;
  std::unique_ptr<fa::GatewayFixtures> gateway_;
  std::unique_ptr<testing::httptest::Child> xvfb_, shell_;
  // log_ gathers the output of each server and of the shell as they end, because the search for
  // secrets needs it after the processes are gone.
  std::string workspace_, log_, chat_id_, local_model_, analysis_id_, new_build_, evening_, shell_token_;
  std::vector<std::string> downloads_;
  uint16_t dev_port_ = 0;
};

// The order is fixed. The kill needs writes to lose, the cut release comes before the whole one,
// approval comes before the command that runs without it, and the shell needs both a staged build
// and a stopped server.
TEST_F(DayOfUse, FromRegistrationToTheUpdatedBuild) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(RegisterAndLogIn());
  ASSERT_NO_FATAL_FAILURE(ChatWithAHostedModel());
  ASSERT_NO_FATAL_FAILURE(SyncPresets());
  ASSERT_NO_FATAL_FAILURE(SaveACreatorAndAskAboutItsFans());
  ASSERT_NO_FATAL_FAILURE(DownloadTwoAndPlayOne());
  ASSERT_NO_FATAL_FAILURE(ExtractACopy());

  // Midday the process is killed outright: nothing it acknowledged is lost.
  ASSERT_NO_FATAL_FAILURE(KillOutrightMidDownloadAndStartAgain());
  ASSERT_NO_FATAL_FAILURE(EverythingAcknowledgedIsThere());
  ASSERT_NO_FATAL_FAILURE(RetryTheCutDownload());

  ASSERT_NO_FATAL_FAILURE(FindCustomersToTheTargetAndExport());
  ASSERT_NO_FATAL_FAILURE(AReleaseCutByAKillIsNotStaged());
  ASSERT_NO_FATAL_FAILURE(AReleaseIsStagedSilently());
  ASSERT_NO_FATAL_FAILURE(ApproveACommandThatGoesOn());
  ASSERT_NO_FATAL_FAILURE(LeaveACommandRunning());
  ASSERT_NO_FATAL_FAILURE(SigtermStopsEverythingClean());
  ASSERT_NO_FATAL_FAILURE(TheShellSwapsInTheStagedBuild());
  if (shell_) {  // not where the virtual display is missing
    ASSERT_NO_FATAL_FAILURE(CloseTheShell());
    ASSERT_NO_FATAL_FAILURE(TheLastWriteIsKept());
  }

  // No secret of the day reached a log line.
  if (!shell_token_.empty()) {
    // The guard is needed because find of an empty string returns 0, which would count as a hit if
    // the shell step had set no token.
    EXPECT_EQ(log_.find(shell_token_), std::string::npos) << "the shell's token in the log";
  }
  // Covers the password, the hosted model's key, the signing secret and the server's own token,
  // over the output gathered from all the steps above.
  for (const std::string& secret : {kPassword, std::string("sk-hosted-key-9"), account_->secret(), kDayToken}) {
    EXPECT_EQ(log_.find(secret), std::string::npos) << "a secret in the log: " << secret;
  }
}

}  // namespace
}  // namespace cmd::server
