#include "harness/tool/mcp/catalog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/secretregistry.h"
#include "testing/mcppeers/peers.h"

namespace harness::tool::mcp {
namespace {

namespace peers = testing::mcppeers;

ServerSpec Everything(const std::string& name = "everything") {
  auto cmd = peers::StdioCommand();
  return ServerSpec{.Name = name, .Command = cmd[0], .Args = {cmd[1], cmd[2]}, .Transport = "stdio"};
}

ToolPtr Find(const std::vector<ToolPtr>& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t->Spec().Name == name) return t;
  }
  return nullptr;
}

TEST(Catalog, ConnectsOnceForTwoCallersThenRefreshesKeepingTheTools) {
  auto catalog = NewCatalog();
  auto ctx = kit::Context::Background();
  kit::Result<std::vector<ToolPtr>> a = kit::Fail("unset"), b = kit::Fail("unset");
  std::thread t1([&] { a = catalog->Connect(ctx, Everything()); });
  std::thread t2([&] { b = catalog->Connect(ctx, Everything()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(a->size(), b->size());
  for (size_t i = 0; i < a->size(); ++i) EXPECT_EQ((*a)[i], (*b)[i]);
  EXPECT_TRUE(catalog->Has("everything"));
  ASSERT_NE(Find(*a, "everything__echo"), nullptr);
  EXPECT_EQ(catalog->RemoteName("everything", "everything__echo"), "echo");
  EXPECT_EQ(catalog->ToolNames("everything").size(), a->size());

  auto echo = Find(*a, "everything__echo");
  auto r = echo->Execute(ctx, R"({"message":"<a>&"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsError);
  EXPECT_NE(r->Output.find("\\u003ca\\u003e\\u0026"), std::string::npos) << r->Output;
  auto bad = echo->Execute(ctx, "[1]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("mcp everything/echo decode args: ", 0), 0u) << bad.error().message();
  EXPECT_FALSE(echo->Execute(ctx, "  "));

  ServerSpec changed = Everything();
  changed.Env = {"FOO=bar"};
  auto again = catalog->Connect(ctx, changed);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)[0], (*a)[0]);
  EXPECT_TRUE(echo->Execute(ctx, R"({"message":"after refresh"})").value().Output.find("after refresh") !=
              std::string::npos);

  auto gone = catalog->Disconnect("everything");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->size(), a->size());
  EXPECT_FALSE(catalog->Has("everything"));
  EXPECT_TRUE(catalog->Disconnect("everything").value().empty());
  auto after = echo->Execute(ctx, "{}");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->IsError);
  EXPECT_EQ(after->Output, "mcp everything/echo client: mcp server everything is not loaded");
}

TEST(Catalog, ChildSeesItsConfiguredEnvironmentWithoutTheServerSecrets) {
  ::setenv("LOCAL_API_TOKEN", "token-of-the-server", 1);
  ::setenv("API_SIGN_SECRET", "sign-secret", 1);
  auto catalog = NewCatalog();
  ServerSpec spec = Everything("envcheck");
  spec.Env = {"FOO=bar"};
  auto tools = catalog->Connect(kit::Context::Background(), spec);
  ::unsetenv("LOCAL_API_TOKEN");
  ::unsetenv("API_SIGN_SECRET");
  ASSERT_TRUE(tools) << tools.error().message();
  auto env_tool = Find(*tools, "envcheck__get-env");
  ASSERT_NE(env_tool, nullptr);
  auto r = env_tool->Execute(kit::Context::Background(), "");
  ASSERT_TRUE(r);
  EXPECT_NE(r->Output.find("FOO"), std::string::npos);
  EXPECT_EQ(r->Output.find("LOCAL_API_TOKEN"), std::string::npos);
  EXPECT_EQ(r->Output.find("API_SIGN_SECRET"), std::string::npos);
  EXPECT_TRUE(catalog->Close());
  EXPECT_FALSE(catalog->Has("envcheck"));
}

TEST(Catalog, WhatAServerWasGivenComesBackMaskedInItsResultsAndItsErrorOutput) {
  const std::string secret = "catalog-canary-0123456789";
  auto catalog = NewCatalog();
  auto ctx = kit::Context::Background();
  ServerSpec spec = Everything("leaky");
  spec.Env = {"CANARY=" + secret};
  auto tools = catalog->Connect(ctx, spec);
  ASSERT_TRUE(tools) << tools.error().message();
  auto r = Find(*tools, "leaky__get-env")->Execute(ctx, "");
  ASSERT_TRUE(r);
  EXPECT_NE(r->Output.find(R"(\"CANARY\": \"********\")"), std::string::npos) << r->Output;
  EXPECT_EQ(r->Output.find(secret), std::string::npos);

  const std::string other = "catalog-canary-stderr-0123";
  auto crash = catalog->Connect(ctx, {.Name = "noisy",
                                      .Command = "/bin/sh",
                                      .Args = {"-c", "echo \"$LEAK\" >&2; exit 1"},
                                      .Env = {"LEAK=" + other},
                                      .Transport = "stdio"});
  ASSERT_FALSE(crash);
  EXPECT_TRUE(crash.error().message().ends_with("; stderr: ********")) << crash.error().message();

  // Header values are held too, and the credential after a scheme on its
  // own; the values of headers that never carry one are not.
  auto remote = catalog->Connect(ctx, {.Name = "h",
                                       .URL = peers::SharedURL("streamableHttp"),
                                       .Headers = {{"Authorization", "Bearer catalog-canary-bearer-01"},
                                                   {"Accept-Language", "en-GB,en;q=0.8,zh"}},
                                       .Transport = "http"});
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_EQ(kit::Secrets().Mask("token catalog-canary-bearer-01, language en-GB,en;q=0.8,zh"),
            "token ********, language en-GB,en;q=0.8,zh");
  EXPECT_TRUE(catalog->Close());
}

TEST(Catalog, RemoteTransportsConnect) {
  auto catalog = NewCatalog();
  auto http = catalog->Connect(kit::Context::Background(),
                               {.Name = "h", .URL = peers::SharedURL("streamableHttp"), .Transport = "http"});
  ASSERT_TRUE(http) << http.error().message();
  auto sse = catalog->Connect(kit::Context::Background(), {.Name = "s", .URL = peers::SharedURL("sse"), .Transport = "sse"});
  ASSERT_TRUE(sse) << sse.error().message();
  auto r = Find(*sse, "s__echo")->Execute(kit::Context::Background(), R"({"message":"over sse"})");
  ASSERT_TRUE(r);
  EXPECT_NE(r->Output.find("over sse"), std::string::npos);
  EXPECT_TRUE(catalog->Close());
}

TEST(Catalog, FailuresCarryTheirPhaseHintAndErrorOutput) {
  auto catalog = NewCatalog();
  auto ctx = kit::Context::Background();
  auto hint = catalog->Connect(ctx, {.Name = "old", .URL = peers::SharedURL("sse"), .Transport = "http"});
  ASSERT_FALSE(hint);
  EXPECT_EQ(hint.error().message().rfind("initialize mcp server old: ", 0), 0u) << hint.error().message();
  EXPECT_TRUE(hint.error().message().ends_with("; this endpoint looks like SSE, set \"type\": \"sse\""))
      << hint.error().message();

  auto missing = catalog->Connect(ctx, {.Name = "m", .Command = "no-such-mcp-command", .Transport = "stdio"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "start mcp server m: look path mcp command no-such-mcp-command: exec: \"no-such-mcp-command\": "
            "executable file not found in $PATH");

  auto crash = catalog->Connect(
      ctx, {.Name = "c", .Command = "/bin/sh", .Args = {"-c", "echo ' boom ' >&2; exit 1"}, .Transport = "stdio"});
  ASSERT_FALSE(crash);
  EXPECT_EQ(crash.error().message().rfind("initialize mcp server c: ", 0), 0u);
  EXPECT_TRUE(crash.error().message().ends_with("; stderr: boom")) << crash.error().message();
  EXPECT_FALSE(catalog->Has("c"));

  // A server that never answers ends at the caller's deadline.
  auto [short_ctx, stop] = kit::WithTimeout(ctx, std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  auto silent = catalog->Connect(short_ctx, {.Name = "q", .Command = "/bin/sh", .Args = {"-c", "sleep 30"}, .Transport = "stdio"});
  ASSERT_FALSE(silent);
  EXPECT_TRUE(kit::Is(silent.error(), kit::ErrDeadlineExceeded)) << silent.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(catalog->Connect(ctx, {.Name = "v"}));
}

// An MCP server on 127.0.0.1 that takes every message and answers none: a
// GET gets an event stream with its endpoint event, a POST to that endpoint
// 202, and any other request nothing at all. Connections stay open until
// the server goes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        {
          std::lock_guard lock(mu_);
          conns_.push_back(c);
        }
        char buf[8192];
        ssize_t n = ::read(c, buf, sizeof buf);
        std::string head(buf, n > 0 ? static_cast<size_t>(n) : 0);
        std::string answer;
        if (head.starts_with("GET ")) {
          answer = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\nevent: endpoint\ndata: /message\n\n";
        } else if (head.starts_with("POST /message")) {
          answer = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n";
        }
        if (!answer.empty()) (void)::write(c, answer.data(), answer.size());
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : conns_) ::close(c);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards conns_
  std::vector<int> conns_;
};

TEST(Catalog, ServerThatNeverAnswersFailsAtTheDeadlineAlikeOnEveryTransport) {
  SilentServer server;
  const ServerSpec cases[] = {
      {.Name = "q", .Command = "/bin/sh", .Args = {"-c", "exec sleep 1000"}, .Transport = "stdio"},
      {.Name = "h", .URL = server.url("/mcp"), .Transport = "http"},
      {.Name = "s", .URL = server.url("/sse"), .Transport = "sse"},
  };
  auto catalog = NewCatalog();
  for (const auto& spec : cases) {
    SCOPED_TRACE(spec.Transport);
    auto [ctx, stop] = kit::WithTimeout(kit::Context::Background(), std::chrono::milliseconds(500));
    auto got = catalog->Connect(ctx, spec);
    stop();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "initialize mcp server " + spec.Name + ": context deadline exceeded");
    EXPECT_TRUE(kit::Is(got.error(), kit::ErrDeadlineExceeded));
    EXPECT_FALSE(catalog->Has(spec.Name));
  }
}

TEST(Catalog, WaitersShareAFailedConnectAndServersWithoutToolsAreRefused) {
  auto catalog = NewCatalog();
  ServerSpec crash{.Name = "c", .Command = "/bin/sh", .Args = {"-c", "sleep 0.3; exit 1"}, .Transport = "stdio"};
  kit::Result<std::vector<ToolPtr>> a = kit::Fail("unset"), b = kit::Fail("unset");
  std::thread t1([&] { a = catalog->Connect(kit::Context::Background(), crash); });
  std::thread t2([&] { b = catalog->Connect(kit::Context::Background(), crash); });
  t1.join();
  t2.join();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().message(), b.error().message());

  auto none = catalog->Connect(kit::Context::Background(), {.Name = "empty",
                                                            .Command = peers::Node(),
                                                            .Args = {peers::PeerFile("fake_server.mjs"), "--no-tools"},
                                                            .Transport = "stdio"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "mcp server empty advertised no tools");
  EXPECT_FALSE(catalog->Has("empty"));
}

TEST(ChildEnvironment, DropsSecretsAndLetsEntriesReplace) {
  EXPECT_EQ(ChildEnvironment({"PATH=/bin", "LOCAL_API_TOKEN=t", "API_SIGN_SECRET=s", "FOO=old"}, {"FOO=new", "BAR=1"}),
            (std::vector<std::string>{"PATH=/bin", "FOO=new", "BAR=1"}));
}

}  // namespace
}  // namespace harness::tool::mcp
