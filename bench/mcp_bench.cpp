// MCP client benchmark: echo calls per second with p50 and p99 latency, for
// 1 and 8 concurrent callers, over stdio and streamable HTTP against the
// reference server, with the reference SDK's Node client timed the same way
// beside ours; then the time and peak memory of reading and rendering a
// 20 MB tool result. Run by hand on a release build:
//   build/bench/bench/mcp_bench [calls]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/tool/mcp/bridge.h"
#include "internal/mcpclient/client.h"
#include "internal/mcpclient/http.h"
#include "internal/mcpclient/stdio.h"
#include "kit/json.h"
#include "testing/httptest/process.h"

// Times the parsing and rendering of one large result, then compares echo calls made by our client
// with those of a Node script. main calls RenderLargeResult before it starts any child, then goes
// through stdio and HTTP with 1 and 8 callers. In each round Measure drives our client from that
// many threads and Report prints its Figures; then RunNode runs the script with the same counts
// and ReportNode reads its JSON into the same Figures. The two clients take turns, so neither is
// timed while the other is making calls.
extern char** environ;

namespace {

namespace mc = internal::mcpclient;
using Clock = std::chrono::steady_clock;

const std::string kPeers = MCPPEERS_DIR;

// Searches PATH in order and returns the first executable "node", or "" if there is none. An unset
// PATH is read as an empty list, since a null pointer cannot be made into a string.
std::string FindNode() {
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string p = d + "/node";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::string Script() { return kPeers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js"; }

// ru_maxrss is the high-water mark of the process, in KiB on Linux. It never falls when memory is
// freed, so the difference of two readings shows only growth beyond the earlier peak.
long MaxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// CPU time of this thread so far, in milliseconds.
double CPUms() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  // User plus system time; 1 s and 250,000 us, for example, give 1000 + 250 = 1250 ms.
  return ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3 + ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3;
}

struct Figures {
  double per_sec = 0, p50_ms = 0, p99_ms = 0;
};

Figures Measure(mc::Client& c, int callers, int calls) {
  auto ctx = kit::Context::Background();
  // 50 calls one after another, before the clock starts, keep the cost of first use out of the
  // figures.
  for (int i = 0; i < 50; ++i) {
    kit::JSON args = {{"message", "warm" + std::to_string(i)}};
    (void)c.CallTool(ctx, "echo", &args);
  }
  // Shared by all callers, which take the next call number from it, so a fast caller makes more
  // calls than a slow one. Each caller stops at its first number past the end: 2,000 calls with 8
  // callers leave it at 2,008.
  std::atomic<int> next = 0;
  // One list per thread, so samples are added without a lock; they are merged only after the
  // joins.
  std::vector<std::vector<double>> lat(callers);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      for (int i; (i = next++) < calls;) {
        std::string message = "m";
        message += std::to_string(i);
        kit::JSON args = {{"message", message}};
        // The clock starts once the arguments are built, so a sample covers the call itself and
        // not the making of its JSON.
        auto t0 = Clock::now();
        auto r = c.CallTool(ctx, "echo", &args);
        if (!r) std::fprintf(stderr, "call failed: %s\n", r.error().message().c_str());
        lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Picks from the sorted samples by rank: of 2,000, p50 is index 1000 and p99 index 1980. The min
  // keeps p = 1 on the last element.
  auto q = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
  return Figures{calls / secs, q(0.5), q(0.99)};
}

// Runs a command through the shell and returns what it wrote to stdout, waiting for it to end. The
// quotes keep a path with spaces in one argument. The exit status is not looked at; a run that
// went wrong shows up in ReportNode as output that does not parse.
std::string RunNode(const std::vector<std::string>& args) {
  std::string cmd;
  for (const auto& a : args) cmd += "'" + a + "' ";
  std::array<char, 4096> buf{};
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  return out;
}

void Report(const char* who, const char* transport, int callers, const Figures& f) {
  std::printf("%-10s %-6s callers=%d  %8.0f calls/s  p50 %7.3f ms  p99 %7.3f ms\n", who, transport, callers, f.per_sec,
              f.p50_ms, f.p99_ms);
}

void ReportNode(const char* transport, int callers, const std::string& json) {
  auto j = kit::ParseJSON(json);
  // Empty output, as when popen fails, also ends here, and the raw text is printed in place of
  // figures.
  if (!j || !j->is_object()) {
    std::printf("sdk-node   %-6s callers=%d  failed: %s\n", transport, callers, json.c_str());
    return;
  }
  Report("sdk-node", transport, callers,
         Figures{(*j)["calls_per_sec"].get<double>(), (*j)["p50_ms"].get<double>(), (*j)["p99_ms"].get<double>()});
}

void RenderLargeResult() {
  // 20 MB of text with markup, Chinese and separators, as one message.
  std::string text;
  const std::string unit = "<td>a&b</td> 中文 line\u2028 ";
  while (text.size() < 20u << 20) text += unit;
  // The extra pair of braces around the type and text fields makes content an array of one object.
  kit::JSON msg = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
  std::string wire = msg.dump();
  text.clear();
  text.shrink_to_fit();
  // With the text and the tree released, only the wire string is still held when the measured part
  // begins.
  msg = nullptr;
  long before = MaxRSSKiB();
  double c0 = CPUms();
  auto t0 = Clock::now();
  auto parsed = kit::ParseJSON(wire);
  auto t1 = Clock::now();
  double c1 = CPUms();
  auto rendered = harness::tool::mcp::renderResult((*parsed)["result"]["content"]);
  auto t2 = Clock::now();
  double c2 = CPUms();
  long after = MaxRSSKiB();
  std::printf(
      "20 MB result (%zu bytes on the wire): parse %.1f ms (cpu %.1f ms), render %.1f ms (cpu %.1f ms, %zu bytes out), "
      "peak RSS +%ld MiB over the wire text\n",
      wire.size(), std::chrono::duration<double, std::milli>(t1 - t0).count(), c1 - c0,
      std::chrono::duration<double, std::milli>(t2 - t1).count(), c2 - c1, rendered ? rendered->size() : 0,
      (after - before) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  RenderLargeResult();
  // The word is looked for in second place, so a call count has to come before it: "mcp_bench 1
  // render" stops here and needs no Node.
  if (argc > 2 && std::string(argv[2]) == "render") return 0;

  std::string node = FindNode();
  if (node.empty() || !std::filesystem::exists(Script())) {
    std::fprintf(stderr, "node or the reference server is missing (scripts/bootstrap)\n");
    return 1;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);

  // stdio: one child per client.
  for (int callers : {1, 8}) {
    // A new client, and so a new server child, for each caller count; it is closed before the Node
    // client starts its own.
    mc::Client c(mc::NewStdioTransport({.program = node, .args = {Script(), "stdio"}, .env = env}));
    if (!c.Start(kit::Context::Background()) || !c.Initialize(kit::Context::Background(), "orvanta", "0.1.0")) return 1;
    Report("ours", "stdio", callers, Measure(c, callers, calls));
    (void)c.Close();
    ReportNode("stdio", callers,
               RunNode({node, kPeers + "/bench_client.mjs", "stdio", node, Script(), std::to_string(callers),
                        std::to_string(calls)}));
  }

  // Streamable HTTP: one server on 127.0.0.1 for both clients.
  uint16_t port = testing::httptest::FreePort();
  std::map<std::string, std::string> penv = {{"PATH", std::getenv("PATH")}, {"PORT", std::to_string(port)}};
  testing::httptest::Child server({node, "--import", "file://" + kPeers + "/loopback.mjs", Script(), "streamableHttp"},
                                  penv, kPeers);
  // The server's output has to show the port number before a client connects; after 60 seconds
  // without it the benchmark gives up.
  if (!server.WaitForOutput(std::to_string(port), std::chrono::seconds(60))) return 1;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  for (int callers : {1, 8}) {
    auto t = mc::NewStreamableHTTPTransport({.url = url});
    mc::Client c(std::move(*t));
    if (!c.Start(kit::Context::Background()) || !c.Initialize(kit::Context::Background(), "orvanta", "0.1.0")) return 1;
    Report("ours", "http", callers, Measure(c, callers, calls));
    (void)c.Close();
    ReportNode("http", callers,
               RunNode({node, kPeers + "/bench_client.mjs", "http", url, std::to_string(callers), std::to_string(calls)}));
  }
  server.Signal(SIGTERM);
  server.Wait(std::chrono::seconds(5));
  return 0;
}
