// The server binary under hostile input, each figure from a fresh process:
//   - peak resident memory (VmHWM) while a 300 MB JSON body is sent to
//     POST /api/models, and the status it got;
//   - peak resident memory while a WebSocket frame announcing 1 GiB is sent
//     to the live socket, and how the socket ended;
//   - after 20,000 connections that each sent half a header line were
//     opened and then dropped, the time until /api/health answers again;
//   - peak resident memory over 16 uploads of a 20 MiB notebook image, and
//     the resident memory once they are done.
// Requests per second against the Gin frame are server_bench's.
// Usage: limits_bench <HalvoraCore> [--half-open N] [--uploads (only those, RSS after each)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/httptest/client.h"
#include "testing/httptest/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace ht = testing::httptest;

namespace {

const std::string kToken(64, 'c');

// A /proc/<pid>/status field in MB ("VmRSS", "VmHWM").
double StatusMB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The colon in the prefix keeps a field from matching a longer name that starts the same way.
    // atof skips the padding and stops at the unit, and the kernel reports kB: "VmHWM:   204800
    // kB" gives 200.0.
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return 0;
}

// Opens a blocking connection to the loopback address. The caller owns the descriptor and closes
// it; -1 means no socket or no connection, and nothing is left open then.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take just part of the buffer, so the pointer and the count move on until nothing is
// left. False means the peer closed or the call failed; some of the bytes may have gone out by
// then.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, which the callers
    // read as the server cutting them off.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Waits up to ms for the first bytes and then makes a single recv, so a long or split answer may
// come back in part. An empty string stands for a timeout, an error and an orderly close alike.
std::string ReadSome(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return "";
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// One running server with its port and temp folder. Holding the child by unique_ptr makes the
// struct move-only, and the folder is deleted by Stop, not by a destructor.
struct Server {
  std::unique_ptr<ht::Child> child;
  uint16_t port = 0;
  std::string dir;
};

// Gives the server a new folder and a free port, then asks for its health every 20 ms until it
// answers 200. After 60 s it prints the child's output and returns nullopt, on which the callers
// skip their measurement.
std::optional<Server> Start(const std::string& bin) {
  Server s;
  s.dir = ht::TempDir();
  s.port = ht::FreePort();
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"PORT", std::to_string(s.port)},
                                            {"LOCAL_API_TOKEN", kToken},
                                            {"GIN_MODE", "release"},
                                            {"DATA_DIR", s.dir + "/data"},
                                            {"HALVORA_SECRET_KEY_FILE", s.dir + "/secret.key"}};
  s.child = std::make_unique<ht::Child>(std::vector<std::string>{bin}, env, s.dir);
  auto t0 = Clock::now();
  while (ht::Get(s.port, "/api/health", {{"Authorization", "Bearer " + kToken}}).status != 200) {
    if (Clock::now() - t0 > 60s) {
      std::fprintf(stderr, "server did not come up:\n%s\n", s.child->Output().c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  return s;
}

// Waits for the process before deleting the folder, so that the server is not still writing its
// data there.
void Stop(Server& s) {
  s.child->Signal(SIGTERM);
  s.child->Wait(15s);
  fs::remove_all(s.dir);
}

// extra must be whole header lines, each ending in CRLF, or empty: the CRLF added after it is the
// blank line that ends the head.
std::string Head(const std::string& method, const std::string& target, uint16_t port, const std::string& extra) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + kToken + "\r\n" + extra + "\r\n";
}

void BigBody(const std::string& bin) {
  auto s = Start(bin);
  if (!s) return;
  // 300 MiB is 314,572,800 bytes, a whole number of the 1 MiB chunks below, so a full send matches
  // the announced Content-Length exactly.
  const size_t size = 300u << 20;
  double before = StatusMB(s->child->pid(), "VmRSS");
  int fd = Connect(s->port);
  std::string head = Head("POST", "/api/models", s->port,
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(size) + "\r\n");
  SendAll(fd, head.data(), head.size());
  std::string chunk(1 << 20, ' ');
  // The body is one opening bracket followed by blanks. Blanks are legal there, so a parser finds
  // no error before the end, where the array turns out not to be closed.
  chunk[0] = '[';
  size_t sent = 0;
  bool cut = false;
  // sent grows after a whole chunk has gone out, so a connection cut during the fifth chunk is
  // reported as 4 MB.
  for (; sent < size; sent += chunk.size()) {
    if (!SendAll(fd, chunk.data(), chunk.size())) {
      cut = true;
      break;
    }
    // Just the first chunk carries the bracket; the later ones are all blanks.
    chunk[0] = ' ';
  }
  // Read even after a failed send, since a server may answer first and then close without taking
  // the rest of the body.
  std::string answer = ReadSome(fd, 5000);
  ::close(fd);
  std::printf("300 MB JSON body: idle RSS %.1f MB, peak RSS %.1f MB; answered \"%s\"%s after %zu MB sent\n", before,
              StatusMB(s->child->pid(), "VmHWM"), answer.substr(0, answer.find("\r\n")).c_str(),
              cut ? ", connection closed" : "", sent >> 20);
  Stop(*s);
}

void BigFrame(const std::string& bin) {
  auto s = Start(bin);
  if (!s) return;
  double before = StatusMB(s->child->pid(), "VmRSS");
  int fd = Connect(s->port);
  std::string head = Head("GET", "/api/instances/live", s->port,
                          "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  SendAll(fd, head.data(), head.size());
  // Takes the handshake answer off the socket before the frame goes out, so that the later read
  // starts at a frame and not at HTTP headers.
  std::string hs = ReadSome(fd, 5000);
  // A masked text frame announcing 1 GiB.
  const uint64_t len = 1ull << 30;
  // 0x81 is a final text frame. 0x80 marks the payload as masked, and the length 127 says that the
  // real length follows in eight bytes, highest first: 1 GiB goes out as 00 00 00 00 40 00 00 00.
  std::string frame = {char(0x81), char(0x80 | 127)};
  for (int i = 7; i >= 0; --i) frame.push_back(char((len >> (8 * i)) & 0xff));
  // The masking key. The payload is sent as plain 'a' bytes, which the server unmasks to the
  // repeating ASCII text "`cbe", so it stays valid UTF-8.
  frame += std::string("\x01\x02\x03\x04", 4);
  SendAll(fd, frame.data(), frame.size());
  std::string chunk(1 << 20, 'a');
  uint64_t sent = 0;
  // A failed send is the expected end here: it shows how far the server read before it closed.
  for (; sent < len; sent += chunk.size()) {
    if (!SendAll(fd, chunk.data(), chunk.size())) break;
  }
  std::string close_frame = ReadSome(fd, 5000);
  // Server frames are unmasked, so with a short payload the close code sits in bytes 2 and 3, high
  // byte first: 03 F1 is 1009. The code stays 0 when no close frame came or it carried no code.
  unsigned code = close_frame.size() >= 4 && (uint8_t(close_frame[0]) & 0x0f) == 8
                      ? (unsigned(uint8_t(close_frame[2])) << 8) | uint8_t(close_frame[3])
                      : 0;
  ::close(fd);
  std::printf("1 GiB WebSocket frame: handshake \"%s\"; idle RSS %.1f MB, peak RSS %.1f MB; %llu MB sent before "
              "the server stopped reading, close code %u\n",
              hs.substr(0, hs.find("\r\n")).c_str(), before, StatusMB(s->child->pid(), "VmHWM"),
              (unsigned long long)(sent >> 20), code);
  Stop(*s);
}

void HalfOpen(const std::string& bin, int n) {
  auto s = Start(bin);
  if (!s) return;
  std::vector<int> fds;
  fds.reserve(size_t(n));
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = Connect(s->port);
    // Stops at the first refused connection; the report prints the number really opened, which can
    // be below n.
    if (fd < 0) break;
    // The 18 bytes end inside the request line, without a line end, so the server has to go on
    // waiting for the rest.
    SendAll(fd, "GET /api/health HT", 18);
    fds.push_back(fd);
  }
  double open_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Whether it answers while they are held.
  auto held = ht::Get(s->port, "/api/health", {{"Authorization", "Bearer " + kToken}});
  for (int fd : fds) ::close(fd);
  // Started after the last close, so the figure leaves out the time the client needs to drop its
  // own descriptors.
  auto t1 = Clock::now();
  int status = 0;
  // Gives up after 120 s; the status printed is then that of the last try, which tells a timeout
  // from a recovery.
  while (Clock::now() - t1 < 120s) {
    status = ht::Get(s->port, "/api/health", {{"Authorization", "Bearer " + kToken}}).status;
    if (status == 200) break;
    std::this_thread::sleep_for(5ms);
  }
  double again_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  std::printf("%zu half-open connections (opened in %.1f s; a request while held: %d): healthy again %.0f ms after "
              "they left (status %d); peak RSS %.1f MB\n",
              fds.size(), open_s, held.status, again_ms, status, StatusMB(s->child->pid(), "VmHWM"));
  Stop(*s);
}

// Sends the same image 16 times, one after another, to show whether memory grows with the number
// of uploads. trace prints the resident memory after each one.
void Uploads(const std::string& bin, bool trace) {
  auto s = Start(bin);
  if (!s) return;
  // A PNG signature followed by 20 MiB of filler.
  std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string((20u << 20) - 8, 'x');
  const std::string boundary = "halvorabenchboundary";
  // Built once and reused. It lives in the bench's own process, so its 20 MiB do not count in the
  // server's figures.
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.png\"\r\n" +
                     "Content-Type: image/png\r\n\r\n" + image + "\r\n--" + boundary + "--\r\n";
  double before = StatusMB(s->child->pid(), "VmRSS");
  int ok = 0;
  for (int i = 0; i < 16; ++i) {
    ht::Response r = ht::Do(s->port, {"POST", "/api/notebooks/root/images",
                                      {{"Authorization", "Bearer " + kToken},
                                       {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                                      body});
    if (r.status == 200) ++ok;
    if (trace) std::printf("  after upload %d: RSS %.1f MB\n", i + 1, StatusMB(s->child->pid(), "VmRSS"));
  }
  // Half a second of quiet, so that memory released just after the last answer is not counted as
  // kept.
  std::this_thread::sleep_for(500ms);
  std::printf("16 uploads of a 20 MiB notebook image (%d stored): RSS %.1f MB before, %.1f MB after, peak %.1f MB\n",
              ok, before, StatusMB(s->child->pid(), "VmRSS"), StatusMB(s->child->pid(), "VmHWM"));
  Stop(*s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <HalvoraCore> [--half-open N]\n", argv[0]);
    return 2;
  }
  int half_open = 20000;
  bool only_uploads = false;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--half-open" && i + 1 < argc) half_open = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--uploads") only_uploads = true;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The client side needs its own descriptors for the half-open ones.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    // Raises the soft limit to the hard one, which needs no privilege. It is done before the
    // servers start, as a child process inherits the limit and needs a descriptor for each
    // connection too.
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Under a name the start-up check lets run without the shell.
  std::string dir = ht::TempDir();
  std::string bin = dir + "/halvora-core-bench";
  ht::CopyExecutable(argv[1], bin);
  if (!only_uploads) {
    BigBody(bin);
    BigFrame(bin);
    HalfOpen(bin, half_open);
  }
  // The one flag both skips the other measurements and turns on the line after each upload.
  Uploads(bin, only_uploads);
  fs::remove_all(dir);
  return 0;
}
