// Hostile clients against a real server: each test runs the attack, then
// proves the server still answers.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/httpx/server.h"
#include "kit/log.h"
#include "kit/loglimit.h"
#include "kit/text.h"
#include "testing/httptest/client.h"
#include "testing/wait/wait.h"

namespace internal::httpx {
namespace {

using namespace std::chrono_literals;
using testing::httptest::Conn;

// Log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    kit::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { kit::SetLogSink(nullptr); }
  size_t Count(std::string_view part) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

using ::testing::wait::WaitUntil;

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the peer closed fd (or reset it), waiting up to the deadline;
// bytes it sends first are skipped.
bool ClosedByPeer(int fd, std::chrono::milliseconds deadline = 30s) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// Reads until the peer closes or the deadline passes, or, when a needle is
// given, until the text holds it.
std::string ReadAll(int fd, std::chrono::milliseconds deadline = 30s, std::string_view needle = {}) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + deadline;
  while (needle.empty() || out.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

class LimitsTest : public ::testing::Test {
 protected:
  void StartServer(ServerLimits limits = {}) {
    auto& g = engine.Group("");
    ASSERT_TRUE(g.GET("/hello", [](Exchange& ex) { ex.Data(Code::kOk, "text/plain", "hi"); }));
    ASSERT_TRUE(g.POST("/echo", [](Exchange& ex) { ex.Data(Code::kCreated, "text/plain", ex.req.body); }));
    server = std::make_unique<Server>(engine, limits);
    ASSERT_TRUE(server->Start("127.0.0.1", 0));
    port = server->port();
  }
  bool Answers() {
    auto r = testing::httptest::Get(port, "/hello");
    return r.status == 200 && r.body == "hi";
  }
  Engine engine;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
};

// The server runs out of descriptors in a process of its own, whose file
// limit it lowers. The undefined-behaviour checker needs descriptors of its
// own to check a type it meets for the first time, and reports a fault when
// it finds none; so that process first runs the server's paths that the
// starvation takes (a connection cut off, one reset, errors compared), with
// descriptors to spare.
constexpr const char* kStarvedEnv = "HALVORA_TEST_STARVED_SERVER";

TEST_F(LimitsTest, AcceptsAgainAfterRunningOutOfDescriptors) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kStarvedEnv, "1", 1);
    char filter[] = "--gtest_filter=LimitsTest.StarvedServer";
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter, nullptr};
    ::execv(self, argv);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Another process opens far more connections than this one may hold files
// and sends each half a header line; the server runs out of descriptors and
// its accepts fail. A request that comes meanwhile waits, and is answered
// once that process is gone and the server accepts again. The server says
// when a run of failed accepts starts and when it accepts again, not at
// every retry. It may go through more than one such run while descriptors
// stay short: a descriptor that frees meanwhile (a connection of the warm-up
// that the server closes late) is taken by the next try, and when the
// clients leave, the connections they left queued may be accepted faster
// than their sockets close. So each run that starts is seen to end, however
// many there are.
TEST_F(LimitsTest, StarvedServer) {
  if (std::getenv(kStarvedEnv) == nullptr) GTEST_SKIP() << "runs in its own process";
  LogCapture log;
  StartServer();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Answers());
    int cut = Dial(port);
    ASSERT_GE(cut, 0);
    ASSERT_TRUE(SendAll(cut, "GET /hello HTTP/1.1\r\nHo"));
    ::close(cut);
    int reset = Dial(port);
    ASSERT_GE(reset, 0);
    ASSERT_TRUE(SendAll(reset, "GET /hello HTTP/1.1\r\nHo"));
    linger hard{1, 0};
    ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(reset);
  }
  ASSERT_TRUE(Answers());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int open = OpenDescriptors();
  ASSERT_GT(open, 0);
  // Made while descriptors are to spare; connected once they are not.
  const int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(waiting, 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open + 64);
  constexpr int kClients = 400;
  ASSERT_GT(saved.rlim_cur, static_cast<rlim_t>(kClients + 16));
  int leave[2];
  ASSERT_EQ(::pipe(leave), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const uint16_t p = port;
  pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe after fork in a threaded process.
    ::close(leave[1]);
    static const char kHalf[] = "GET /hello HTTP/1.1\r\nHo";
    rlimit mine{};
    mine.rlim_cur = mine.rlim_max = saved.rlim_max;
    mine.rlim_cur = saved.rlim_cur;
    ::setrlimit(RLIMIT_NOFILE, &mine);
    for (int i = 0; i < kClients; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(p);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        (void)::send(fd, kHalf, sizeof kHalf - 1, MSG_NOSIGNAL);
      }
    }
    char c;
    (void)::read(leave[0], &c, 1);
    ::_exit(0);
  }
  ::close(leave[0]);
  ASSERT_GT(child, 0);
  const bool starved = WaitUntil([&] { return log.Count("http server: accept: ") > 0; });
  // A request while the server cannot take it: it waits in the queue.
  bool sent = false;
  if (starved) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sent = ::connect(waiting, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           SendAll(waiting, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  // Deliberate: the clients stay for several of the server's growing retry
  // pauses (5 ms doubling), so that a failure logged at each retry would
  // show in the count below. Nothing outside the server marks a retry.
  std::this_thread::sleep_for(1500ms);
  ::close(leave[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(starved) << "the clients never exhausted the server's descriptors";
  EXPECT_TRUE(sent) << "the request made while the server was starved could not be sent";
  const std::string answer = sent ? ReadAll(waiting) : "";
  ::close(waiting);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer.substr(0, 200);
  EXPECT_NE(answer.find("\r\n\r\nhi"), std::string::npos) << answer.substr(0, 200);
  const bool back = WaitUntil([&] { return Answers(); });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(back) << "the server no longer accepts";
  // Every run of failures that was logged ended with the server accepting
  // again; a failure logged at each retry would outnumber them.
  const auto runs_ended = [&] {
    const size_t failed = log.Count("http server: accept: ");
    return failed >= 1 && log.Count("http server: accepting again") == failed;
  };
  EXPECT_TRUE(WaitUntil(runs_ended)) << log.Count("http server: accept: ") << " runs of failed accepts, "
                                   << log.Count("http server: accepting again") << " ends";
  EXPECT_TRUE(Answers());
}

// A client that sends half a request is closed after the header limit,
// while others are served meanwhile and afterwards.
TEST_F(LimitsTest, HalfSentHeaderIsClosedAfterTheHeaderLimit) {
  StartServer({.header_read = 1s, .idle = 60s});
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) {
    int fd = Dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    slow.push_back(fd);
  }
  EXPECT_TRUE(Answers());
  for (int fd : slow) {
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  }
  EXPECT_TRUE(Answers());
}

// A connection that never sends a byte, and a kept-alive one that sends
// nothing after its first request, are closed after the idle limit.
TEST_F(LimitsTest, SilentConnectionsAreClosedAfterTheIdleLimit) {
  StartServer({.header_read = 30s, .idle = 1s});
  int silent = Dial(port);
  ASSERT_GE(silent, 0);
  Conn kept(port);
  ASSERT_EQ(kept.Do({"GET", "/hello"}).status, 200);
  EXPECT_TRUE(ClosedByPeer(silent));
  EXPECT_TRUE(ClosedByPeer(kept.fd()));
  ::close(silent);
  EXPECT_TRUE(Answers());
}

// The header limit bounds the header only: a body that arrives slowly,
// over more than the limit, is read whole.
TEST_F(LimitsTest, SlowBodyOutlastsTheHeaderLimit) {
  StartServer({.header_read = 1s, .idle = 1s});
  int fd = Dial(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\n\r\n"));
  for (const char* part : {"abc", "def", "ghi"}) {
    // Deliberate pacing: each part comes after the header limit has passed.
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(SendAll(fd, part));
  }
  std::string answer = ReadAll(fd, 10s);
  ::close(fd);
  EXPECT_NE(answer.find("HTTP/1.1 201"), std::string::npos) << answer;
  EXPECT_NE(answer.find("abcdefghi"), std::string::npos) << answer;
}

}  // namespace
}  // namespace internal::httpx

namespace internal::httpx {
namespace {

struct Oversized {
  std::string name;
  std::string request;  // sent whole, then the answer is read
  std::string status_line;
};

// Requests too large in one part or another are answered with the status
// that says which, not a dropped connection; the server answers on.
TEST_F(LimitsTest, OversizedRequestsAreAnsweredWithTheirStatus) {
  StartServer();
  const std::vector<Oversized> cases = {
      {"long URL", "GET /hello?q=" + std::string(40 << 10, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 414 Request URI Too Long"},
      {"huge header", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(100 << 10, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"many headers",
       [] {
         std::string r = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n";
         for (int i = 0; i < 500; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"declared huge body", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: 314572800\r\n\r\n{\"a\":",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"declared huge form", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=x\r\n"
                             "Content-Length: 17179869184\r\n\r\n--x",
       "HTTP/1.1 413 Request Entity Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.request));
    std::string answer = ReadAll(fd);
    ::close(fd);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(Answers());
  }
}

// A chunked body declares no length; it is refused once it grows past the
// limit, while the server's memory holds no more than that.
TEST_F(LimitsTest, ChunkedBodyPastTheLimitIsRefused) {
  StartServer();
  int fd = Dial(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, 'c'));
  int sent = 0;
  while (sent < 64 && SendAll(fd, chunk)) ++sent;
  std::string answer = ReadAll(fd);
  ::close(fd);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer.substr(0, 200);
  EXPECT_TRUE(Answers());
}

// Beyond the cap on open connections, accepting pauses: the connection
// over it is served once one of the others closes.
TEST_F(LimitsTest, AcceptingPausesAtTheConnectionCap) {
  StartServer({.header_read = 60s, .idle = 60s, .max_connections = 4});
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    int fd = Dial(port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // the four are in: each is answered
  for (int fd : held) {
    ASSERT_TRUE(SendAll(fd, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  }
  std::atomic<int> status{0};
  std::thread late([&] { status = testing::httptest::Get(port, "/hello").status; });
  ::close(held.back());
  held.pop_back();
  late.join();
  EXPECT_EQ(status.load(), 200);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(Answers());
}

}  // namespace
}  // namespace internal::httpx

namespace internal::httpx {
namespace {

std::string MaskedFrameHeader(uint64_t length) {
  std::string h = "\x81";
  h.push_back(static_cast<char>(0x80 | 127));
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  return h + std::string("\x01\x02\x03\x04", 4);
}

// A frame that announces a gigabyte is answered with close code 1009
// before its payload is read; a small one before it is echoed.
TEST_F(LimitsTest, HugeWebSocketFrameClosesWith1009) {
  auto& g = engine.Group("");
  ASSERT_TRUE(g.GET("/ws", [](Exchange& ex) {
    std::shared_ptr<WebSocket> self;
    auto ws = ex.UpgradeWebSocket([&self](std::string msg) {
      if (self) self->SendText("echo:" + msg);
    });
    if (!ws) return;
    self = ws;
    ws->SendText("ready");
    ws->Closed().WaitFor(30s);
    self.reset();
  }));
  StartServer();
  int fd = Dial(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  // frames go once the handler reads them
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       got.find("ready") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  std::string small = "\x81\x82";
  small += std::string("\x01\x02\x03\x04", 4);
  small += std::string{static_cast<char>('h' ^ 1), static_cast<char>('i' ^ 2)};
  ASSERT_TRUE(SendAll(fd, small));
  ASSERT_TRUE(SendAll(fd, MaskedFrameHeader(1ull << 30) + std::string(4096, 'z')));
  got += ReadAll(fd);
  ::close(fd);
  EXPECT_NE(got.find("101 Switching Protocols"), std::string::npos);
  EXPECT_NE(got.find("echo:hi"), std::string::npos);
  // a close frame with status 1009 (0x03f1)
  EXPECT_NE(got.find(std::string("\x88\x02\x03\xf1", 4)), std::string::npos);
  EXPECT_TRUE(Answers());
}

}  // namespace
}  // namespace internal::httpx

namespace internal::httpx {
namespace {

struct Malformed {
  std::string name;
  std::string head;
};

// A request head that a parser could read in more than one way (a bare CR
// that one reader takes for a line end and another for a character, a NUL
// that a C string ends at) is answered 400 before the connection closes;
// the server answers on.
TEST_F(LimitsTest, MalformedRequestHeadsAreAnswered400) {
  StartServer();
  using namespace std::string_literals;
  const std::vector<Malformed> cases = {
      {"bare CR in a header value", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: one\rX-B: two\r\n\r\n"},
      {"bare CR ending a header line", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: one\r\rX-B: two\r\n\r\n"},
      {"bare CR in a header name", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-\rA: one\r\n\r\n"},
      {"bare CR ending the request line", "GET /hello HTTP/1.1\rHost: 127.0.0.1\r\n\r\n"},
      {"NUL in a header value", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: o\0ne\r\n\r\n"s},
      {"NUL in a header name", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-\0A: one\r\n\r\n"s},
      {"NUL in the target", "GET /hel\0lo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.head));
    std::string answer = ReadAll(fd);
    // ReadAll ended because the server closed the connection.
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);
    ::close(fd);
    EXPECT_EQ(answer.substr(0, 24), "HTTP/1.1 400 Bad Request") << kit::Quote(answer.substr(0, 200));
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << kit::Quote(answer);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n400 Bad Request")) << kit::Quote(answer);
    EXPECT_TRUE(Answers());
  }
}

struct BrokenHeader {
  std::string name;
  std::string header;
  std::string value;
};

// A header value (or name) holding CR, LF or NUL would end its line and
// start one the handler never wrote. The frame refuses to write it: the
// answer becomes a 500 with a log line, whichever way the handler answers.
TEST_F(LimitsTest, HeaderThatWouldBreakTheHeadIsNeverWritten) {
  using namespace std::string_literals;
  const std::vector<BrokenHeader> cases = {
      {"CR in a value", "X-Kind", "video/mp4\rX-Injected: yes"},
      {"LF in a value", "X-Kind", "video/mp4\nX-Injected: yes"},
      {"CRLF in a value", "X-Kind", "video/mp4\r\nX-Injected: yes"},
      {"NUL in a value", "X-Kind", "video/mp4\0X-Injected: yes"s},
      {"CRLF in a name", "X-Injected: yes\r\nX-Kind", "video/mp4"},
  };
  size_t which = 0;
  auto pick = [&] { return cases[which]; };
  auto& g = engine.Group("");
  ASSERT_TRUE(g.GET("/buffered", [&](Exchange& ex) {
    auto c = pick();
    ex.SetHeader(c.header, c.value);
    ex.Data(Code::kOk, "text/plain", "body");
  }));
  ASSERT_TRUE(g.GET("/chunked", [&](Exchange& ex) {
    auto c = pick();
    ex.SetHeader(c.header, c.value);
    if (ex.Flush("body")) ex.Flush("more");
  }));
  ASSERT_TRUE(g.GET("/sized", [&](Exchange& ex) {
    auto c = pick();
    ex.SetHeader(c.header, c.value);
    if (ex.StartStream(4)) ex.Flush("body");
  }));
  ASSERT_TRUE(g.GET("/websocket", [&](Exchange& ex) {
    auto c = pick();
    ex.SetHeader(c.header, c.value);
    if (auto ws = ex.UpgradeWebSocket([](std::string) {})) ws->Close();
  }));
  StartServer();
  LogCapture log;
  size_t refusals = 0;
  for (which = 0; which < cases.size(); ++which) {
    for (std::string path : {"/buffered", "/chunked", "/sized", "/websocket"}) {
      SCOPED_TRACE(cases[which].name + " " + path);
      // Each refusal logs the same line, which the log would limit.
      kit::ResetLogLimit();
      int fd = Dial(port);
      ASSERT_GE(fd, 0);
      const bool ws = path == "/websocket";
      ASSERT_TRUE(SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                  (ws ? "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
                                      : "Connection: close\r\n\r\n")));
      std::string answer = ReadAll(fd, 30s, "}");
      ::close(fd);
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 500") << kit::Quote(answer.substr(0, 300));
      EXPECT_EQ(answer.find("X-Injected"), std::string::npos) << kit::Quote(answer.substr(0, 300));
      EXPECT_EQ(answer.find("video/mp4"), std::string::npos) << kit::Quote(answer.substr(0, 300));
      EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"error\":\"Internal Server Error\"}")) << kit::Quote(answer);
      ++refusals;
      EXPECT_TRUE(WaitUntil([&] { return log.Count("holds CR, LF or NUL") >= refusals; }));
      EXPECT_TRUE(Answers());
    }
  }
}

}  // namespace
}  // namespace internal::httpx
