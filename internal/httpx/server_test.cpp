/*
 * Drives a running server over loopback sockets and checks what clients see of keep-alive,
 * blocking handlers, streaming, WebSockets, form uploads, shutdown and peer addresses. The fixture
 * registers routes on an engine, starts the server on a free port and stops it after the test.
 * Handlers and test bodies share a few atomics that record progress, and one cancellable context
 * that holds back the /slow route. A test that needs a handler to be at a certain point waits on
 * an atomic first, and cancels the context before it joins its client threads.
 */
#include "internal/httpx/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "internal/httpx/multipart.h"
#include "testing/httptest/client.h"
#include "testing/wait/wait.h"

namespace internal::httpx {
namespace {

using namespace std::chrono_literals;
using testing::httptest::Conn;
using testing::httptest::RequestSpec;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& g = engine.Group("");
    ASSERT_TRUE(g.GET("/hello", [](Exchange& ex) {
      ex.Data(Code::kOk, "text/plain", "hi " + ex.req.Query("n").value_or(""));
    }));
    ASSERT_TRUE(g.POST("/echo", [](Exchange& ex) { ex.Data(Code::kCreated, "text/plain", ex.req.body); }));
    ASSERT_TRUE(g.POST("/length", [](Exchange& ex) {
      // The length is optional: "none" stands for a request without one, which differs from a
      // declared length of 0.
      const auto& n = ex.req.content_length;
      ex.Data(Code::kOk, "text/plain", n ? std::to_string(*n) : std::string("none"));
    }));
    ASSERT_TRUE(g.GET("/slow", [this](Exchange& ex) {
      // Counted before the wait, so a test that sees the count knows the handler is already
      // running. The 60 s limit ends the wait if nobody cancels.
      ++slow_started;
      release.WaitFor(60s);
      ex.Data(Code::kOk, "text/plain", "slow");
    }));
    ASSERT_TRUE(g.GET("/quick", [](Exchange& ex) { ex.Data(Code::kOk, "text/plain", "quick"); }, Runs::kOnReader));
    ASSERT_TRUE(g.GET("/remote", [](Exchange& ex) { ex.Data(Code::kOk, "text/plain", ex.req.remote); }));
    ASSERT_TRUE(g.GET("/remote-quick", [](Exchange& ex) { ex.Data(Code::kOk, "text/plain", ex.req.remote); },
                      Runs::kOnReader));
    ASSERT_TRUE(g.GET("/stream", [](Exchange& ex) {
      ex.SetHeader("Content-Type", "text/event-stream");
      ex.Flush("data: one\n\n");
      ex.Flush("data: two\n\n");
    }));
    ASSERT_TRUE(g.GET("/big", [this](Exchange& ex) {
      ex.SetHeader("Content-Type", "application/octet-stream");
      const std::string chunk(64 << 10, 'x');
      for (size_t sent = 0; sent < kBig; sent += chunk.size()) {
        if (!ex.Flush(chunk)) return;
        // Added only after Flush accepts the chunk, so the total stands still while the writer is
        // held up.
        flushed += chunk.size();
      }
    }));
    ASSERT_TRUE(g.GET("/wsflood", [this](Exchange& ex) {
      auto ws = ex.UpgradeWebSocket([](std::string) {});
      if (!ws) return;
      const std::string frame(64 << 10, 'y');
      for (size_t sent = 0; sent < kBig; sent += frame.size()) {
        if (!ws->SendText(frame)) break;
        flushed += frame.size();
      }
      // Reached both when the loop runs to its end and when a send fails, so a test must look at
      // flushed to tell the two apart.
      flood_done.store(true);
    }));
    ASSERT_TRUE(g.GET("/ws", [](Exchange& ex) {
      std::shared_ptr<WebSocket> self;
      auto ws = ex.UpgradeWebSocket([&self](std::string msg) {
        if (self) self->SendText("echo:" + msg);
      });
      if (!ws) return;
      self = ws;
      // Sent after self is set, so a client that reads "hello" before it writes will find the echo
      // callback ready.
      ws->SendText("hello");
      ws->Closed().WaitFor(10s);
      self.reset();
    }));
    // The file part back, after where the body was kept.
    ASSERT_TRUE(g.POST("/form", [](Exchange& ex) {
      auto form = ParseMultipartForm(ex.req, 1u << 20);
      if (!form) {
        ex.Data(Code::kBadRequest, "text/plain", form.error().message());
        return;
      }
      auto bytes = form->files["file"].at(0).Read();
      ex.SetHeader("X-Body", ex.req.body_file ? "file" : "memory");
      ex.SetHeader("X-Length", std::to_string(ex.req.content_length.value_or(0)));
      ex.Data(Code::kOk, "application/octet-stream", bytes ? *bytes : bytes.error().message());
    }));
    server = std::make_unique<Server>(engine);
    // Port 0 lets the kernel pick a free port, so the number has to be read back after Start.
    ASSERT_TRUE(server->Start("127.0.0.1", 0));
    port = server->port();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    // Cancel first: a /slow handler still waiting would otherwise hold on for the rest of its 60 s
    // while the server is being destroyed.
    release_cancel();
    server.reset();
  }
  // Waits until the writer has handed over its first bytes (a loaded
  // machine may take a while to start it), then until it stops handing over
  // more because the client does not read.
  void WaitUntilWriterStalls() {
    // Gives up after about 30 s (300 times 100 ms) without reporting it, so callers check flushed
    // themselves.
    for (int i = 0; i < 300 && flushed.load() == 0; ++i) std::this_thread::sleep_for(100ms);
    // No real total equals SIZE_MAX, so at least one sample is taken. The loop ends once two
    // samples 200 ms apart agree, or after 150 rounds.
    size_t last = SIZE_MAX;
    for (int i = 0; i < 150 && flushed.load() != last; ++i) {
      last = flushed.load();
      std::this_thread::sleep_for(200ms);
    }
  }
  // 64 MiB, which is 1024 blocks of 64 KiB. It must stay a multiple of the block size, or the
  // writers overshoot and the final comparison of flushed with kBig fails.
  static constexpr size_t kBig = 64 << 20;
  // Waits (up to 30 s) until n requests are inside the slow handler.
  bool WaitForSlowHandlers(int n) {
    return ::testing::wait::WaitUntil([&] { return slow_started.load() >= n; }, 30s);
  }
  std::atomic<size_t> flushed{0};
  std::atomic<bool> flood_done{false};
  std::atomic<int> slow_started{0};
  Engine engine;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  // Declared before the two references below, which bind to its halves. Tests may cancel and
  // TearDown cancels again, so the cancel function has to bear repeated calls.
  std::pair<kit::Context, kit::CancelFunc> rel = kit::WithCancel(kit::Context::Background());
  kit::Context& release = rel.first;
  kit::CancelFunc& release_cancel = rel.second;
};

// Descriptors of this process open on spooled request bodies.
int OpenBodySpools() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  // A negative count matches neither 0 nor 1, so a failed listing cannot pass for a correct
  // result.
  if (d == nullptr) return -1;
  while (auto* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminating zero, so the text is taken by its returned length. Entries that
    // are not links, such as "." and "..", give -1 and are skipped.
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    // A substring match is needed because the file is unlinked while open, and Linux then appends
    // " (deleted)" to the link target.
    if (len > 0 && std::string_view(target, size_t(len)).find("/request-body-") != std::string_view::npos) ++n;
  }
  ::closedir(d);
  return n;
}

std::string FormBody(const std::string& data) {
  return "--b0undary\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
         "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n\r\n" +
         data + "\r\n--b0undary--\r\n";
}

TEST_F(ServerTest, LargeFormBodyIsKeptOnDiskAndReadBackWhole) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (size_t size : {size_t(3000), size_t(20u << 20)}) {
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    // Delimiter-like bytes inside the data, across the reader's block edges.
    for (size_t at = (1u << 20) - 20; at + 20 < size; at += (1u << 20) + 7) data.replace(at, 14, "\r\n--b0undarX\r\n");
    std::string body = FormBody(data);
    Conn c(port);
    auto r = c.Do({"POST", "/form", {{"Content-Type", "multipart/form-data; boundary=b0undary"}}, body});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    // The two sizes, 3000 bytes and 20 MiB, lie on either side of the 8 MiB limit expected here.
    EXPECT_EQ(r.Header("X-Body"), size > (8u << 20) ? "file" : "memory");
    EXPECT_EQ(r.Header("X-Length"), std::to_string(body.size()));
    // Compared as a plain condition so that a mismatch does not print 20 MiB of binary data.
    EXPECT_TRUE(r.body == data) << "size " << size << ", got " << r.body.size();
  }
  EXPECT_EQ(OpenBodySpools(), 0);
}

TEST_F(ServerTest, UploadCutOffMidwayLeavesNoSpool) {
  // The count covers the whole process, so it must start at 0 for the later numbers to mean
  // anything.
  ASSERT_EQ(OpenBodySpools(), 0);
  {
    Conn c(port);
    std::string head = "POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: 40000000\r\n\r\n";
    // Sends 12582912 of the 40000000 bytes announced: more than 8 MiB, so the body goes to disk,
    // yet cut before the closing delimiter, so the server keeps expecting more.
    ASSERT_TRUE(c.SendRaw(head + FormBody(std::string(12u << 20, 'z')).substr(0, 12u << 20)));
    ::testing::wait::WaitUntil([] { return OpenBodySpools() != 0; });
    ASSERT_EQ(OpenBodySpools(), 1);
  }
  // The client connection ended with the block above; the server notices this in its own time,
  // hence the wait.
  EXPECT_TRUE(::testing::wait::WaitUntil([] { return OpenBodySpools() == 0; })) << OpenBodySpools();
  Conn again(port);
  EXPECT_EQ(again.Do({"GET", "/hello"}).status, 200);
}

TEST_F(ServerTest, AnswersOverKeepAliveConnection) {
  Conn c(port);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Do({"GET", "/hello?n=" + std::to_string(i)});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hi " + std::to_string(i));
  }
  auto r = c.Do({"POST", "/echo", {}, "body bytes"});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "body bytes");
}

TEST_F(ServerTest, RequestKeepsTheDeclaredBodyLength) {
  Conn c(port);
  // The JSON text is 13 bytes long. The empty body below must give "0", not "none".
  EXPECT_EQ(c.Do({"POST", "/length", {}, R"({"title":"x"})"}).body, "13");
  EXPECT_EQ(c.Do({"POST", "/length", {}, ""}).body, "0");
}

TEST_F(ServerTest, BlockingHandlerDoesNotHoldUpOthers) {
  std::atomic<int> slow_status = 0;
  std::thread t([&] { slow_status = testing::httptest::Get(port, "/slow").status; });
  // FAIL returns from the test, and destroying a thread that was not joined ends the process, so
  // the handler is released and the thread joined first.
  if (!WaitForSlowHandlers(1)) {
    release_cancel();
    t.join();
    FAIL() << "the slow handler never started";
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(testing::httptest::Get(port, "/hello").status, 200);
  // Still 0, so the five answers above came while the slow request was pending.
  EXPECT_EQ(slow_status.load(), 0);
  release_cancel();
  t.join();
  EXPECT_EQ(slow_status.load(), 200);
}

// More handlers block (for up to a minute) than there are I/O threads;
// requests on the reader and on workers still answer at once, over fresh
// and kept-alive connections.
TEST_F(ServerTest, ManyBlockedHandlersHoldUpNoOtherRequest) {
  constexpr int kBlocked = 24;
  std::vector<std::thread> slow;
  std::atomic<int> slow_ok{0};
  for (int i = 0; i < kBlocked; ++i) {
    slow.emplace_back([&] {
      if (testing::httptest::Get(port, "/slow").status == 200) ++slow_ok;
    });
  }
  WaitForSlowHandlers(kBlocked);
  ASSERT_EQ(slow_started.load(), kBlocked);
  Conn keep(port);
  for (int i = 0; i < 20; ++i) {
    auto q = keep.Do({"GET", "/quick"});
    EXPECT_EQ(q.status, 200);
    EXPECT_EQ(q.body, "quick");
    EXPECT_EQ(testing::httptest::Get(port, "/hello").status, 200);
    EXPECT_EQ(testing::httptest::Get(port, "/quick").body, "quick");
  }
  // No slow request has finished, which shows that the handlers were blocked throughout the loop.
  EXPECT_EQ(slow_ok.load(), 0);
  release_cancel();
  for (auto& t : slow) t.join();
  EXPECT_EQ(slow_ok.load(), kBlocked);
}

TEST_F(ServerTest, StreamsChunks) {
  auto r = testing::httptest::Get(port, "/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data: one\n\ndata: two\n\n");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/event-stream");
}

// A client that does not read holds up the writer instead of having the
// whole answer buffered for it; once it reads, every byte arrives.
TEST_F(ServerTest, StreamWaitsForASlowReader) {
  Conn c(port);
  ASSERT_TRUE(c.SendRaw("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  WaitUntilWriterStalls();
  // Socket buffers take in some data even when the client reads nothing, so the limit is half of
  // the total, 32 MiB, rather than zero.
  EXPECT_LT(flushed.load(), kBig / 2) << "the writer ran ahead of the reader";

  std::string tail;
  size_t received = 0;
  while (tail.find("\r\n0\r\n\r\n") == std::string::npos) {
    auto some = c.ReadSome(10000);
    ASSERT_TRUE(some && !some->empty()) << "answer cut after " << received << " bytes";
    received += some->size();
    // Keeps the last 16 bytes of what came before, so the 7-byte end marker of the chunked answer
    // is found even when two reads split it.
    tail = tail.substr(tail.size() > 16 ? tail.size() - 16 : 0) + *some;
  }
  // Greater, not equal, because the headers and chunk framing are counted along with the 64 MiB of
  // data.
  EXPECT_GT(received, kBig);
  EXPECT_EQ(flushed.load(), kBig);
}

TEST_F(ServerTest, WebSocketHandshakeAndEcho) {
  Conn c(port);
  ASSERT_TRUE(c.SendRaw(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  std::string got;
  while (got.find("hello") == std::string::npos) {
    auto chunk = c.ReadSome(5000);
    ASSERT_TRUE(chunk.has_value());
    got += *chunk;
  }
  EXPECT_NE(got.find("101"), std::string::npos);
  // The accept value that the server must derive from the key sent above.
  EXPECT_NE(got.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  // A masked text frame "ping".
  std::string frame = "\x81\x84";
  std::string mask = "\x01\x02\x03\x04";
  frame += mask;
  std::string payload = "ping";
  // Each byte is XORed with the mask byte at its index modulo 4: 'p' (0x70) with 0x01 goes out as
  // 0x71.
  for (size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  ASSERT_TRUE(c.SendRaw(frame));
  std::string echo;
  while (echo.find("echo:ping") == std::string::npos) {
    auto chunk = c.ReadSome(5000);
    ASSERT_TRUE(chunk.has_value());
    echo += *chunk;
  }
  // Shutdown does not wait for a socket that was taken over.
  EXPECT_TRUE(server->Shutdown(2s));
}

// The same holds for a socket client that stops reading; once it goes away
// the writer is told so.
TEST_F(ServerTest, SocketWriterWaitsForASlowReaderAndLearnsItLeft) {
  {
    Conn c(port);
    ASSERT_TRUE(c.SendRaw(
        "GET /wsflood HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    WaitUntilWriterStalls();
    EXPECT_GT(flushed.load(), 0u);
    EXPECT_LT(flushed.load(), kBig / 2) << "the writer ran ahead of the reader";
  }
  EXPECT_TRUE(::testing::wait::WaitUntil([&] { return flood_done.load(); }))
      << "the writer still waits for a client that left";
  // Less than the full amount shows that the loop ended on a failed send and did not run to
  // completion.
  EXPECT_LT(flushed.load(), kBig);
}

TEST_F(ServerTest, ShutdownWaitsForRequestsInProgress) {
  std::thread t([&] { testing::httptest::Get(port, "/slow"); });
  // Shut down only once the request is in its handler.
  if (!WaitForSlowHandlers(1)) {
    release_cancel();
    t.join();
    FAIL() << "the slow handler never started";
  }
  // The handler is still held, so the 200 ms must run out. A second Shutdown after the release has
  // to succeed.
  auto st = server->Shutdown(200ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(kit::Is(st.error(), kit::ErrDeadlineExceeded));
  // The fatal line then reads "server shutdown: context deadline exceeded".
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  release_cancel();
  t.join();
  EXPECT_TRUE(server->Shutdown(2s));
}

// No answer before the first request; its answer ends the wait, and later
// waits return at once.
TEST(Server, AwaitFirstAnswerEndsWithTheFirstAnswer) {
  Engine e;
  ASSERT_TRUE(
      e.Group("").GET("/quick", [](Exchange& ex) { ex.Data(Code::kOk, "text/plain", "quick"); }, Runs::kOnReader));
  Server s(e);
  ASSERT_TRUE(s.Start("127.0.0.1", 0));
  // A limit of 0 ms only asks for the present state: false before the request, true after its
  // answer.
  EXPECT_FALSE(s.AwaitFirstAnswer(0ms));
  EXPECT_EQ(testing::httptest::Get(s.port(), "/quick").body, "quick");
  EXPECT_TRUE(s.AwaitFirstAnswer(60s));
  EXPECT_TRUE(s.AwaitFirstAnswer(0ms));
}

TEST(Server, PortInUseFailsWithListenError) {
  Engine e;
  Server a(e);
  ASSERT_TRUE(a.Start("127.0.0.1", 0));
  Server b(e);
  auto st = b.Start("127.0.0.1", a.port());
  ASSERT_FALSE(st.has_value());
  // The message is checked in two pieces because the port number between them varies from run to
  // run.
  EXPECT_NE(st.error().message().find("listen tcp 127.0.0.1:"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find(": bind: address already in use"), std::string::npos) << st.error().message();
}

// Connections, more of them than there are I/O threads, each keep their
// own answers on both kinds of route, and each request knows its peer as
// "127.0.0.1:<the client's port>".
TEST_F(ServerTest, ManyKeptConnectionsKnowTheirPeer) {
  // The 20 connections are opened before the first request, so they are alive together.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 20; ++i) {
    conns.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(conns.back()->ok());
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& c : conns) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      ASSERT_EQ(::getsockname(c->fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
      // The client's local address is the peer the server sees. sin_port is in network byte order:
      // without ntohs, port 50000 would read as 20675 on a little-endian machine.
      const std::string want = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
      for (const char* path : {"/remote", "/remote-quick"}) {
        auto r = c->Do(RequestSpec{"GET", path, {}, ""});
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, want) << path;
      }
    }
  }
}

}  // namespace
}  // namespace internal::httpx
