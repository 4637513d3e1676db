/*
 * Drives Client over its three transports, against a reference server, scripted node peers and a
 * small loopback server. Connected gives the parameterised tests a client that is started and
 * initialized; the others build their transport themselves, so that they can see starting,
 * initializing or closing go wrong. Tests of the child process also look from outside, at pids,
 * process groups, /proc and the captured log. Where a hang would be the failure, a deadline on the
 * context turns it into an error that the checks tell apart from the expected one.
 */
#include "internal/mcpclient/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/mcpclient/http.h"
#include "internal/mcpclient/stdio.h"
#include "kit/id.h"
#include "testing/fixtures/logcapture.h"
#include "testing/fixtures/procs.h"
#include "testing/fixtures/tempdir.h"
#include "testing/httptest/process.h"
#include "testing/mcppeers/peers.h"
#include "testing/wait/wait.h"

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace internal::mcpclient {
namespace {

namespace peers = testing::mcppeers;

// The array ends with a null pointer. The copy hands the children this process's whole
// environment.
std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// Any kind other than "stdio" and "http" gives the SSE transport. A transport that cannot be built
// is recorded as a failure and returned as null, which Connected passes on.
std::unique_ptr<Transport> TransportFor(const std::string& kind) {
  if (kind == "stdio") {
    auto cmd = peers::StdioCommand();
    return NewStdioTransport({.program = cmd[0], .args = {cmd.begin() + 1, cmd.end()}, .env = Environ()});
  }
  auto t = kind == "http" ? NewStreamableHTTPTransport({.url = peers::SharedURL("streamableHttp")})
                          : NewSSETransport({.url = peers::SharedURL("sse")});
  EXPECT_TRUE(t) << t.error().message();
  return t ? std::move(*t) : nullptr;
}

// Failures are recorded with ADD_FAILURE, as ASSERT macros need a function that returns void; the
// caller then asserts on the null. The 60 seconds cover start and initialize together. Stopping
// the context afterwards does not end the client, since what a transport starts outlives the
// context given to Start.
std::unique_ptr<Client> Connected(const std::string& kind) {
  auto t = TransportFor(kind);
  if (!t) return nullptr;
  auto c = std::make_unique<Client>(std::move(t));
  auto [ctx, stop] = kit::WithTimeout(kit::Context::Background(), std::chrono::seconds(60));
  if (auto st = c->Start(ctx); !st) {
    ADD_FAILURE() << "start: " << st.error().message();
    return nullptr;
  }
  if (auto st = c->Initialize(ctx, "orvanta", "0.1.0"); !st) {
    ADD_FAILURE() << "initialize: " << st.error().message();
    return nullptr;
  }
  stop();
  return c;
}

// Gives "" for a result without content or without text, so a caller's search in it fails instead
// of throwing.
std::string EchoText(const CallResult& r) {
  if (!r.content.is_array() || r.content.empty()) return "";
  return r.content[0].value("text", "");
}

bool HasTool(const std::vector<Tool>& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t.name == name) return true;
  }
  return false;
}

class ReferenceServer : public ::testing::TestWithParam<std::string> {};

// Runs each TEST_P below three times, with the transport's kind as the parameter.
INSTANTIATE_TEST_SUITE_P(Transports, ReferenceServer, ::testing::Values("stdio", "http", "sse"));

TEST_P(ReferenceServer, ListsToolsAndEchoesFromEightThreads) {
  auto c = Connected(GetParam());
  ASSERT_TRUE(c);
  auto ctx = kit::Context::Background();
  auto tools = c->ListTools(ctx);
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_TRUE(HasTool(*tools, "echo"));
  // Tools that need a client capability stay away: we declare none.
  EXPECT_FALSE(HasTool(*tools, "get-roots-list"));
  EXPECT_FALSE(HasTool(*tools, "trigger-sampling-request"));

  std::atomic<int> good = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each message is unique, such as "m3-7". An answer handed to the wrong caller would carry
        // another message and not be counted, so 8 threads with 10 calls each reach 80 only if
        // every answer found its call.
        std::string msg = "m" + std::to_string(t) + "-" + std::to_string(i);
        kit::JSON args = {{"message", msg}};
        auto r = c->CallTool(ctx, "echo", &args);
        if (r && !r->is_error && EchoText(*r).find(msg) != std::string::npos) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);

  // An unknown tool is the server's error, not a broken connection.
  kit::JSON none = kit::JSON::object();
  auto bad = c->CallTool(ctx, "no-such-tool", &none);
  // A server may refuse an unknown tool with a JSON-RPC error or with a result marked isError;
  // both are accepted.
  EXPECT_TRUE(!bad || bad->is_error);
  EXPECT_TRUE(c->Close());
  // Close left ErrClosed in the client, so this call fails in Request before anything is sent.
  auto after = c->CallTool(ctx, "echo", &none);
  ASSERT_FALSE(after);
  EXPECT_TRUE(kit::Is(after.error(), ErrClosed));
}

TEST_P(ReferenceServer, CancelEndsALongCallPromptlyAndTheClientGoesOn) {
  auto c = Connected(GetParam());
  ASSERT_TRUE(c);
  auto tools = c->ListTools(kit::Context::Background());
  ASSERT_TRUE(tools);
  // The tool goes by one of two names. If the server has neither, the ASSERT below stops the test
  // before a missing tool can pass for a cancelled call.
  std::string long_tool = HasTool(*tools, "trigger-long-running-operation") ? "trigger-long-running-operation"
                                                                             : "longRunningOperation";
  ASSERT_TRUE(HasTool(*tools, long_tool));
  // Server notifications (log messages) come and are ignored.
  for (const auto& t : *tools) {
    if (t.name.find("logging") != std::string::npos) {
      kit::JSON none = kit::JSON::object();
      EXPECT_TRUE(c->CallTool(kit::Context::Background(), t.name, &none));
    }
  }
  auto [ctx, cancel] = kit::WithCancel(kit::Context::Background());
  std::thread canceller([cancel = cancel] {
    // A head start, so that the cancel most likely finds the call waiting on
    // the server; a cancel before it is sent ends it the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The call asks for a duration of 60 and is cancelled after half a second, so a return within 10
  // seconds with ErrCanceled comes from the cancel and not from the tool.
  kit::JSON args = {{"duration", 60}, {"steps", 60}};
  auto r = c->CallTool(ctx, long_tool, &args);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(kit::Is(r.error(), kit::ErrCanceled)) << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(10));

  kit::JSON echo = {{"message", "still here"}};
  // The same client must still work: the cancelled call has left pending_, and an answer that
  // comes late for its id is dropped.
  auto again = c->CallTool(kit::Context::Background(), "echo", &echo);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(EchoText(*again).find("still here"), std::string::npos);
}

TEST_P(ReferenceServer, CallWithoutArgumentsOmitsThem) {
  auto c = Connected(GetParam());
  ASSERT_TRUE(c);
  auto tools = c->ListTools(kit::Context::Background());
  ASSERT_TRUE(tools);
  std::string image = HasTool(*tools, "get-tiny-image") ? "get-tiny-image" : "getTinyImage";
  auto r = c->CallTool(kit::Context::Background(), image, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->is_error) << r->content.dump();
  bool has_image = false;
  // The image may stand among text items, so each item is looked at.
  for (const auto& item : r->content) has_image = has_image || item.value("type", "") == "image";
  EXPECT_TRUE(has_image);
}

TEST(StdioTransport, SpeaksTheProtocolAroundBannersPingsAndServerRequests) {
  std::string node = peers::Node();
  ASSERT_FALSE(node.empty());
  auto c = std::make_unique<Client>(NewStdioTransport(
      {.program = node, .args = {peers::PeerFile("fake_server.mjs")}, .env = Environ()}));
  auto ctx = kit::Context::Background();
  ASSERT_TRUE(c->Start(ctx));
  ASSERT_TRUE(c->Initialize(ctx, "orvanta", "0.1.0"));
  // The version is the one the server answered with, older than the one the client offered but on
  // its accepted list.
  EXPECT_EQ(c->protocol_version(), "2025-06-18");
  auto tools = c->ListTools(ctx);
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "a");
  EXPECT_EQ((*tools)[1].description, "B");

  auto r = c->CallTool(ctx, "a", nullptr);
  ASSERT_TRUE(r) << r.error().message();
  // The call's text is itself JSON, in which the server reports what it received: the call's
  // params and the client's answers to its own ping and roots requests.
  auto seen = kit::ParseJSON(EchoText(*r));
  ASSERT_TRUE(seen);
  // Compared whole, so an "arguments" member sent for a null pointer would show up here.
  EXPECT_EQ((*seen)["params"], kit::JSON({{"name", "a"}}));
  EXPECT_EQ((*seen)["pong"]["result"], kit::JSON::object());
  // The client serves no requests but ping, so this one must come back as "Method not found".
  EXPECT_EQ((*seen)["roots"]["error"]["code"], -32601);
}

TEST(StdioTransport, InitializeSendsExactlyOurIdentity) {
  // The fake echoes the initialize params back inside its result.
  std::string node = peers::Node();
  ASSERT_FALSE(node.empty());
  Client c(NewStdioTransport({.program = node, .args = {peers::PeerFile("fake_server.mjs")}, .env = Environ()}));
  ASSERT_TRUE(c.Start(kit::Context::Background()));
  // Goes through Request because Initialize does not hand the result back. The params are built
  // the way Initialize builds them.
  kit::OrderedJSON params = {{"protocolVersion", kProtocolVersion},
                             {"capabilities", kit::OrderedJSON::object()},
                             {"clientInfo", {{"name", "orvanta"}, {"version", "0.1.0"}}}};
  auto res = c.Request(kit::Context::Background(), "initialize", params);
  ASSERT_TRUE(res);
  // The parsed object keeps its keys sorted, so the text starts with capabilities although
  // protocolVersion was sent first. An extra member would break the match.
  EXPECT_EQ((*res)["params"].dump(),
            R"({"capabilities":{},"clientInfo":{"name":"orvanta","version":"0.1.0"},"protocolVersion":"2025-11-25"})");
}

TEST(StdioTransport, CloseEndsTheWholeGroupAndReapsTheChild) {
  testing::fixtures::TempDir dir("mcp-group");
  std::string pidfile = dir.Path("pid");
  auto cmd = peers::StdioCommand();
  ASSERT_FALSE(cmd[0].empty());
  // The peer gets none of the descriptors this process left open.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 exist in the child anyway, so only a higher one can show a leak.
  ASSERT_GE(leaked, 3);
  // The shell notes whether the descriptor reached it, writes its pid, leaves a sleep running in
  // its group and then becomes the server through exec. The pid in the file is therefore the
  // server's own, and the sleep is the grandchild that Close has to end too.
  std::string script = "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo inherited > '" + dir.Path("leak") +
                       "'; echo $$ > '" + pidfile + "'; sleep 1000 & exec '" + cmd[0] + "' '" + cmd[1] + "' stdio";
  auto c = std::make_unique<Client>(
      NewStdioTransport({.program = "/bin/sh", .args = {"-c", script}, .env = Environ()}));
  ASSERT_TRUE(c->Start(kit::Context::Background()));
  ::close(leaked);
  ASSERT_TRUE(c->Initialize(kit::Context::Background(), "orvanta", "0.1.0"));
  // The server answered initialize, and the shell wrote the file before its exec, so the pid is
  // complete by now.
  pid_t pid = std::stoi(dir.Read("pid"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("leak")));
  // The child leads a group of its own. Signal 0 sends nothing and only asks whether the group
  // still has a member.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(::kill(-pid, 0), 0);
  EXPECT_TRUE(c->Close());
  // The killed grandchild is reaped by init, a moment later.
  ::testing::wait::WaitUntil([&] { return ::kill(-pid, 0) != 0; });
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // ECHILD means that the child has already been waited for, so Close left no zombie behind.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A server that leaves a daemon in a session of its own and a child that
// ignores SIGTERM: Close ends them all, and the readers of its pipes,
// which those held open, return.
TEST(StdioTransport, CloseEndsWhatTheServerStartedInOtherSessions) {
  auto cmd = peers::StdioCommand();
  ASSERT_FALSE(cmd[0].empty());
  // A fresh marker for each run keeps processes of another run out of the counts.
  const std::string m = "halvora-mcp-" + kit::NewID().substr(0, 8);
  std::string script =
      testing::fixtures::LeaveDescendants(m) + "; exec '" + cmd[0] + "' '" + cmd[1] + "' stdio";
  auto c = std::make_unique<Client>(
      NewStdioTransport({.program = "/bin/bash", .args = {"-c", script}, .env = Environ()}));
  ASSERT_TRUE(c->Start(kit::Context::Background()));
  ASSERT_TRUE(c->Initialize(kit::Context::Background(), "orvanta", "0.1.0"));
  // Checked before Close, as the wait for an empty list below would prove nothing had the
  // processes never started.
  EXPECT_GE(testing::fixtures::MarkedProcesses(m + "-").size(), 5u);
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(testing::wait::WaitUntil([&] { return testing::fixtures::MarkedProcesses(m).empty(); }))
      << testing::fixtures::MarkedProcesses(m).size() << " left";
}

TEST(StdioTransport, WritingToAChildThatIsGoneFailsWithoutASignal) {
  // This program does not ignore SIGPIPE; the write must not end it. The
  // child marks the moment its input is closed.
  testing::fixtures::TempDir dir("mcp-gone");
  std::string closed = dir.Path("closed");
  // With sh -c, the argument after the script becomes $0, here the path of the marker file. The
  // shell closes its input, creates the file and stays alive for 5 seconds, so the write meets a
  // closed pipe while the process still runs.
  Client c(NewStdioTransport(
      {.program = "/bin/sh", .args = {"-c", "exec 0<&-; : > \"$0\"; sleep 5", closed}, .env = Environ()}));
  ASSERT_TRUE(c.Start(kit::Context::Background()));
  // Before the marker exists the pipe may still have its reader, and the write would succeed.
  ASSERT_TRUE(testing::wait::WaitUntil([&] { return std::filesystem::exists(closed); }));
  // Later attempts must fail with the same error as the first, and the process must survive each
  // of them.
  for (int i = 0; i < 3; ++i) {
    auto st = c.Initialize(kit::Context::Background(), "orvanta", "0.1.0");
    ASSERT_FALSE(st);
    EXPECT_TRUE(kit::Is(st.error(), ErrClosed)) << st.error().message();
  }
}

// Lines that are not JSON before the first message: a banner and a long
// flood are skipped, counted in the log as one source per server, and the
// server then works; a server that prints nothing else fails its
// initialize at the deadline saying so, and one that prints nothing at all
// fails as a plain wait.
TEST(StdioTransport, LinesBeforeJSONAreSkippedAndOnlyThoseFailInitializeSayingSo) {
  std::string node = peers::Node();
  ASSERT_FALSE(node.empty());
  struct Case {
    std::string name;
    std::vector<std::string> command;  // program and arguments
    std::chrono::seconds deadline;
    std::string error;  // "" when initialize succeeds
    size_t logged;      // lines of this server in the log
  } cases[] = {
      {"banner", {node, peers::PeerFile("junk_server.mjs"), "3"}, std::chrono::seconds(60), "", 3},
      {"flood", {node, peers::PeerFile("junk_server.mjs"), "300000"}, std::chrono::seconds(120), "", 10},
      {"forever", {node, peers::PeerFile("junk_server.mjs"), "forever"}, std::chrono::seconds(2),
       "the server printed no JSON-RPC message within the initialize deadline (", 10},
      // Logging that opens with a bracket is no message either, nor is
      // JSON that is no JSON-RPC.
      {"bracketed", {node, peers::PeerFile("junk_server.mjs"), "forever", "[INFO] {still starting}"},
       std::chrono::seconds(2), "the server printed no JSON-RPC message within the initialize deadline (", 10},
      {"jsonlog", {node, peers::PeerFile("junk_server.mjs"), "forever", R"({"level":"info","msg":"starting"})"},
       std::chrono::seconds(10), "the server printed no JSON-RPC message within the initialize deadline (", 0},
      {"bannered", {node, peers::PeerFile("junk_server.mjs"), "2", "[INFO] {ready}"}, std::chrono::seconds(60), "",
       2},
      {"silent", {"/bin/sh", "-c", "exec sleep 60"}, std::chrono::seconds(2), "context deadline exceeded", 0},
  };
  // The expected counts show where the log stops: the banner gives 3 entries, the flood of 300000
  // gives 10. "jsonlog" gives none, because its lines are valid JSON: the transport passes them
  // on, and the client counts them in unread_.
  for (const auto& tc : cases) {
    testing::fixtures::LogCapture log;
    Client c(NewStdioTransport({.name = tc.name,
                                .program = tc.command[0],
                                .args = {tc.command.begin() + 1, tc.command.end()},
                                .env = Environ()}));
    auto mine = [&] {
      size_t n = 0;
      // Searching from position 0 only makes rfind a test for the prefix. The server's name is
      // part of it, so other servers' lines are left out.
      for (const auto& l : log.Lines()) n += l.rfind("mcp stdio " + tc.name + ": skip line that is not json (", 0) == 0;
      return n;
    };
    ASSERT_TRUE(c.Start(kit::Context::Background())) << tc.name;
    // A short deadline begins once the peer is printing, however slowly
    // it started.
    if (!tc.error.empty() && tc.logged > 0) {
      ::testing::wait::WaitUntil([&] { return mine() != 0; });
    }
    // "jsonlog" has no skip line to wait for, so its deadline also covers the start of the peer
    // and is 10 seconds instead of 2.
    auto [ctx, stop] = kit::WithTimeout(kit::Context::Background(), tc.deadline);
    auto st = c.Initialize(ctx, "orvanta", "0.1.0");
    if (tc.error.empty()) {
      ASSERT_TRUE(st) << tc.name << ": " << st.error().message();
      auto tools = c.ListTools(ctx);
      ASSERT_TRUE(tools) << tc.name << ": " << tools.error().message();
      EXPECT_EQ(tools->size(), 1u) << tc.name;
    } else {
      ASSERT_FALSE(st) << tc.name;
      // Only the start is compared, as the message goes on with a line count that depends on the
      // peer's speed.
      EXPECT_EQ(st.error().message().rfind(tc.error, 0), 0u) << tc.name << ": " << st.error().message();
      // The longer message wraps the original error, so kit::Is must still find the deadline in
      // it.
      EXPECT_TRUE(kit::Is(st.error(), kit::ErrDeadlineExceeded)) << tc.name;
    }
    stop();
    (void)c.Close();
    EXPECT_EQ(mine(), tc.logged) << tc.name;
  }
}

TEST(StdioTransport, ChildThatExitsFailsPendingCalls) {
  // The shell reads the initialize request before it exits, so the call is already waiting when
  // the output ends. The context has no deadline: only the end of the transport can finish the
  // call.
  Client c(NewStdioTransport({.program = "/bin/sh", .args = {"-c", "read line; exit 3"}, .env = Environ()}));
  ASSERT_TRUE(c.Start(kit::Context::Background()));
  auto st = c.Initialize(kit::Context::Background(), "orvanta", "0.1.0");
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), ErrClosed)) << st.error().message();
}

// The state letter of /proc/<pid>/stat, or "" once the pid is gone.
std::string ProcState(pid_t pid) {
  // A process that ends between the open and the read fails the read with
  // ESRCH: it is gone, as one that was never there.
  std::string stat;
  // The file is missing once the process has been reaped; a zombie still has one, with the state
  // Z.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) stat.assign(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  // The command name stands in parentheses and may itself hold one, so the last is searched for.
  // In "42 (sh) S 1" it is at 6, and the state is the letter at 8.
  auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return "";
  return stat.substr(paren + 2, 1);
}

TEST(StdioTransport, ChildThatExitsIsReapedWithoutClose) {
  struct Case {
    const char* name;
    const char* script;  // writes its pid first
  };
  // Each script gets the pid file as $0. The third closes its output first and exits only when a
  // file with ".go" added to that name appears, so the end of output and the end of the process
  // come apart.
  const Case cases[] = {
      {"exits at once", "echo $$ > \"$0\"; exit 0"},
      {"fails at once", "echo $$ > \"$0\"; exit 7"},
      {"closes its output, exits later",
       "echo $$ > \"$0\"; exec 1>&-; while [ ! -e \"$0.go\" ]; do sleep 0.01; done; exit 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::fixtures::TempDir dir("mcp-reap");
    std::string pidfile = dir.Path("pid");
    Client c(NewStdioTransport({.program = "/bin/sh", .args = {"-c", tc.script, pidfile}, .env = Environ()}));
    ASSERT_TRUE(c.Start(kit::Context::Background()));
    // Every call fails once the output has gone.
    auto st = c.Initialize(kit::Context::Background(), "orvanta", "0.1.0");
    ASSERT_FALSE(st);
    EXPECT_TRUE(kit::Is(st.error(), ErrClosed)) << st.error().message();
    // Lets the third script exit; the other two do not look for the file.
    dir.Write("pid.go", "");
    pid_t pid = 0;
    ::testing::wait::WaitUntil([&] {
      std::string text = dir.Read("pid");
      // A file without its newline may be half written: "12" out of "1234" would name another
      // process.
      if (!text.empty() && text.back() == '\n') pid = std::stoi(text);
      return pid != 0;
    });
    ASSERT_GT(pid, 0);
    ::testing::wait::WaitUntil([&] { return ProcState(pid).empty(); });
    // An empty state means more than an exit: a child that nobody waited for would still show as
    // Z. Close has not been called yet, so the transport must have reaped it on its own.
    EXPECT_EQ(ProcState(pid), "") << "pid " << pid << " is still there";
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(c.Close());
  }
}

TEST(StdioTransport, AnswerTooDeepToReadFailsItsCallAtOnce) {
  std::string node = peers::Node();
  ASSERT_FALSE(node.empty());
  struct Case {
    const char* mode;
    const char* want_error;  // "" when the listing succeeds
  };
  // The listing is request 2, as initialize took 1 and the notification after it has no id. The
  // first two modes put that id before and after the deep part, and the scan must find it in both.
  // In the third, a request of the server is too deep; it is skipped and the listing succeeds.
  const Case cases[] = {
      {"id-first", "mcp answer to request 2: invalid JSON: nested deeper than 256 levels"},
      {"id-last", "mcp answer to request 2: invalid JSON: nested deeper than 256 levels"},
      {"deep-request", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode);
    Client c(NewStdioTransport({.program = node, .args = {peers::PeerFile("deep_server.mjs"), tc.mode}, .env = Environ()}));
    // A call left waiting would end only at this deadline, with another error.
    auto [ctx, stop] = kit::WithTimeout(kit::Context::Background(), std::chrono::seconds(60));
    ASSERT_TRUE(c.Start(ctx));
    ASSERT_TRUE(c.Initialize(ctx, "orvanta", "0.1.0"));
    auto tools = c.ListTools(ctx);
    if (*tc.want_error) {
      ASSERT_FALSE(tools);
      EXPECT_EQ(tools.error().message(), tc.want_error);
    } else {
      ASSERT_TRUE(tools) << tools.error().message();
      ASSERT_EQ(tools->size(), 1u);
      EXPECT_EQ((*tools)[0].name, "ok");
    }
    EXPECT_TRUE(c.Close());
  }
}

TEST(StreamableHTTP, AnswersWhatTheServerAsksOnItsOwnStream) {
  std::string node = peers::Node();
  ASSERT_FALSE(node.empty());
  struct Case {
    std::vector<std::string> flags;
    std::string want;  // the call's text
  };
  // In the first case the call's text is the client's own answer to the server's ping, with the
  // string id returned unchanged. Without the stream the server has nothing to ask on and answers
  // "plain".
  const Case cases[] = {
      {{}, R"({"jsonrpc":"2.0","id":"ask-2","result":{}})"},
      {{"--no-stream"}, "plain"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    std::vector<std::string> argv = {node, peers::PeerFile("asking_server.mjs")};
    argv.insert(argv.end(), tc.flags.begin(), tc.flags.end());
    testing::httptest::Child server(argv, {}, "/");
    // Waits for a whole line, so that the port read below is not cut short.
    ASSERT_TRUE(server.WaitForOutput("\n", std::chrono::seconds(60))) << server.Output();
    std::string out = server.Output();
    auto at = out.find("listening ");
    ASSERT_NE(at, std::string::npos) << out;
    // "listening " is 10 characters long, so "listening 4711" gives 4711.
    std::string port = out.substr(at + 10, out.find('\n', at) - at - 10);
    auto t = NewStreamableHTTPTransport({.url = "http://127.0.0.1:" + port + "/mcp"});
    ASSERT_TRUE(t);
    Client c(std::move(*t));
    // Without the stream the call would wait for this deadline.
    auto [ctx, stop] = kit::WithTimeout(kit::Context::Background(), std::chrono::seconds(60));
    ASSERT_TRUE(c.Start(ctx));
    ASSERT_TRUE(c.Initialize(ctx, "orvanta", "0.1.0"));
    // The call is request 2, after initialize.
    auto r = c.CallTool(ctx, "anything", nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(EchoText(*r), tc.want);
    EXPECT_TRUE(c.Close());
    server.Signal(SIGKILL);
    server.Wait(std::chrono::seconds(30));
  }
}

// A server that ends a session answers 404 to it; the client begins a new
// session and sends the call again, once, for every call that met the end.
TEST(StreamableHTTP, EndedSessionIsBegunAgainAndTheCallSentOnceMore) {
  auto peer = peers::HTTPPeer::Script("session_server.mjs");
  ASSERT_FALSE(peer->url().empty());
  auto t = NewStreamableHTTPTransport({.url = peer->url()});
  ASSERT_TRUE(t);
  Client c(std::move(*t));
  auto [ctx, stop] = kit::WithTimeout(kit::Context::Background(), std::chrono::seconds(60));
  ASSERT_TRUE(c.Start(ctx));
  ASSERT_TRUE(c.Initialize(ctx, "orvanta", "0.1.0"));
  // An error comes back as text, so it shows up in the comparison with what was expected, also
  // when the call ran on another thread.
  auto echo = [&](const std::string& message) -> std::string {
    kit::JSON args = {{"message", message}};
    auto r = c.CallTool(ctx, "echo", &args);
    return r ? EchoText(*r) : "error: " + r.error().message();
  };
  EXPECT_EQ(echo("a"), "a (sessions: 1)");
  ASSERT_TRUE(c.CallTool(ctx, "end-session", nullptr));
  // The caller sees no error from the ended session, only the higher count in the text.
  EXPECT_EQ(echo("b"), "b (sessions: 2)");

  // Calls that meet the end together begin one new session between them.
  ASSERT_TRUE(c.CallTool(ctx, "end-session", nullptr));
  // Sized before the threads start; each writes only its own element, so no lock is needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = echo(std::to_string(i)); });
  for (auto& th : threads) th.join();
  // A count above 3 would mean that some calls had begun sessions of their own.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i) + " (sessions: 3)");
  EXPECT_TRUE(c.Close());
}

TEST(StreamableHTTP, InitializeAnsweredWith4xxIsItsOwnErrorKind) {
  std::string sse = peers::SharedURL("sse");
  ASSERT_FALSE(sse.empty());
  // Points the streamable transport at the SSE server, which refuses its initialize request. The
  // query is there to show that the error text leaves it out.
  auto t = NewStreamableHTTPTransport({.url = sse + "?key=secret"});
  ASSERT_TRUE(t);
  Client c(std::move(*t));
  ASSERT_TRUE(c.Start(kit::Context::Background()));
  auto st = c.Initialize(kit::Context::Background(), "orvanta", "0.1.0");
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), ErrInitializeRejected)) << st.error().message();
  EXPECT_EQ(st.error().message().find("secret"), std::string::npos) << st.error().message();
}

// The scheme is checked when the transport is built, before any Client or Start.
TEST(HTTPTransports, RefuseSchemesOtherThanHTTP) {
  EXPECT_FALSE(NewStreamableHTTPTransport({.url = "file:///etc/passwd"}));
  EXPECT_FALSE(NewSSETransport({.url = "ftp://127.0.0.1/sse"}));
}

// One connection on 127.0.0.1 answered with a fixed text made from the
// server's port, held open until the client closes it or the server goes,
// so that the client never meets an end of stream it did not cause.
class OneShotServer {
 public:
  // The zeroed port lets the kernel choose a free one, which getsockname reads back. The socket
  // listens before the thread starts, so a client may connect as soon as the constructor returns.
  explicit OneShotServer(std::function<std::string(uint16_t port)> answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    (void)::pipe(leave_);
    thread_ = std::thread([this, answer] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before any client came.
      if (c < 0) return;
      char buf[4096];
      (void)::read(c, buf, sizeof buf);
      std::string text = answer(port_);
      (void)::write(c, text.data(), text.size());
      for (;;) {
        // Waits for the client or for the closing of the pipe's other end, which shows in revents
        // without a byte being written. Further bytes from the client are read and dropped.
        pollfd fds[2] = {{c, POLLIN, 0}, {leave_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        if (fds[1].revents != 0 || ::read(c, buf, sizeof buf) <= 0) break;
      }
      ::close(c);
    });
  }
  // The shutdown wakes a waiting accept and the closed pipe end wakes poll, so the join returns in
  // either state. The descriptors the thread uses are closed only after it.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(leave_[1]);
    thread_.join();
    ::close(fd_);
    ::close(leave_[0]);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int leave_[2] = {-1, -1};  // closed by the destructor to end the hold
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(SSETransport, RefusesAnEndpointOnAnotherOrigin) {
  // The endpoint differs from the server only in its port, which is enough to make another origin.
  // The transport carries an Authorization header that must not follow it there.
  OneShotServer server([](uint16_t port) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
           "event: endpoint\ndata: http://127.0.0.1:" +
           std::to_string(port + 1) + "/message?sessionId=1\n\n";
  });
  auto t = NewSSETransport({.url = server.url("/sse"), .headers = {{"Authorization", "Bearer k"}}});
  ASSERT_TRUE(t);
  Client c(std::move(*t));
  auto [ctx, stop] = kit::WithTimeout(kit::Context::Background(), std::chrono::seconds(30));
  // The endpoint event arrives while the transport opens, so it is Start that fails.
  auto st = c.Start(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(kit::Is(st.error(), ErrForeignEndpoint)) << st.error().message();
  // The error may name the endpoint, but not its query.
  EXPECT_EQ(st.error().message().find("sessionId"), std::string::npos);
}

TEST(StreamableHTTP, RefusesARedirectToAnotherOrigin) {
  OneShotServer server([](uint16_t port) {
    return "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:" + std::to_string(port + 1) +
           "/mcp\r\nContent-Length: 0\r\n\r\n";
  });
  auto t = NewStreamableHTTPTransport({.url = server.url("/mcp"), .headers = {{"Authorization", "Bearer k"}}});
  ASSERT_TRUE(t);
  Client c(std::move(*t));
  // Start succeeds here; the redirect only comes as the answer to the first message, so Initialize
  // is the call that fails.
  ASSERT_TRUE(c.Start(kit::Context::Background()));
  auto st = c.Initialize(kit::Context::Background(), "orvanta", "0.1.0");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("redirect to another origin refused"), std::string::npos) << st.error().message();
}

TEST(URLs, OriginsResolutionAndRedaction) {
  // Origins are compared as text, so scheme and host are put in lower case and the default port is
  // written out.
  EXPECT_EQ(URLOrigin("HTTP://Example.COM/a").value(), "http://example.com:80");
  EXPECT_EQ(URLOrigin("https://h:8443/x?y").value(), "https://h:8443");
  EXPECT_EQ(ResolveURL("http://h:1/sse", "/message?s=1").value(), "http://h:1/message?s=1");
  // A relative reference replaces the last segment of the path, while the one above, starting with
  // a slash, replaces the whole path.
  EXPECT_EQ(ResolveURL("http://h:1/a/sse", "message").value(), "http://h:1/a/message");
  EXPECT_EQ(RedactURL("https://user:pw@h/p/q?key=1#f"), "https://h/p/q");
  EXPECT_EQ(RedactURL("http://h:80"), "http://h:80");
}

}  // namespace
}  // namespace internal::mcpclient
