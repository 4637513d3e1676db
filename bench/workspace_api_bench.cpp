// Measures the workspace API of the server binary on this machine:
//   - GET /api/archives/search (no query) and GET /api/archives/entries?dir=
//     of the large folder, on a library of 100,000 files of which 10,000 sit
//     in one folder: p50 and p95 latency over repeated requests;
//   - GET /api/notebooks/search over 10,000 pages of 20 KB: p50 and p95;
//   - a 1 GiB multipart upload to /api/archives/entries/ingest: throughput
//     and the server's peak resident memory (VmHWM), beside cp of the same
//     file on the same disk;
//   - changes per second delivered to 3 sockets on /api/kanban/live while a
//     client creates kanban items one request after another.
// Wall-clock figures on a shared machine: run it when the machine is quiet,
// or compare figures of one run only.
// Usage: workspace_api_bench <HalvoraCore> [--files N] [--pages N] [--upload-mib N] [--items N] [--runs N]
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/httptest/client.h"
#include "testing/httptest/process.h"
#include "testing/httptest/websocket.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace ht = testing::httptest;

namespace {

// The server gets this string as LOCAL_API_TOKEN and the requests carry it as the Bearer token, so
// both sides must keep using the one constant.
const std::string kToken(64, 'c');

std::vector<std::pair<std::string, std::string>> Auth() { return {{"Authorization", "Bearer " + kToken}}; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes v by value: Latency calls it twice on the same samples, and the sort must not reorder the
// caller's vector.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Must come before the index is computed, since size() - 1 on an empty vector wraps round to a
  // huge number.
  if (v.empty()) return 0;
  // The nearest rank, rounded half up. With 20 samples, p 0.5 gives 9.5 + 0.5 = index 10, and p
  // 0.95 gives 18.05 + 0.5, cut to index 18, the second largest.
  size_t k = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

ht::Response Call(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "") {
  auto headers = Auth();
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return ht::Do(port, {method, target, headers, body});
}

// Escapes quotes and backslashes only; control characters pass through unchanged, so s must hold
// none. The paths and one-line page bodies given here meet that.
std::string JSONString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The value of "key":"..." in a JSON text, naive but enough for ids.
std::string Field(const std::string& json, const std::string& key) {
  auto k = json.find("\"" + key + "\":\"");
  if (k == std::string::npos) return "";
  // Steps over the key, its two quotes, the colon and the opening quote. In {"id":"ab"} the match
  // is at 1, so k becomes 1 + 2 + 4 = 7, and the next quote at 9 leaves "ab".
  k += key.size() + 4;
  return json.substr(k, json.find('"', k) - k);
}

long PeakRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests for a prefix only. atol skips the blanks after the six
    // characters of the label and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Sends the requests one after another, so each time is that of a lone request. The printed byte
// count is that of the last answer.
void Latency(const char* what, uint16_t port, const std::string& target, int runs) {
  std::vector<double> ms;
  size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto r = Call(port, "GET", target);
    ms.push_back(Ms(Clock::now() - t0));
    bytes = r.body.size();
    // One failed request ends the measurement without percentiles, so that the time of an error
    // answer never enters the figures.
    if (r.status != 200) {
      std::printf("  %s: status %d %s\n", what, r.status, r.body.substr(0, 200).c_str());
      return;
    }
  }
  std::printf("  %-48s p50 %8.1f ms  p95 %8.1f ms  (%d runs, %zu bytes each)\n", what, Percentile(ms, 0.5),
              Percentile(ms, 0.95), runs, bytes);
}

}  // namespace

// The stages run in sequence against one server process, so each later stage meets the data and
// the memory peak that the earlier ones left behind.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <HalvoraCore> [--files N] [--pages N] [--upload-mib N] [--items N] [--runs N]\n",
                 argv[0]);
    return 2;
  }
  std::string dir = ht::TempDir();
  // A developer copy under another name, which starts without the shell.
  std::string bin = dir + "/halvora-core-bench";
  ht::CopyExecutable(argv[1], bin);
  int files = 100000, pages = 10000, upload_mib = 1024, items = 2000, runs = 20;
  // Options are read in pairs: an unknown name is skipped together with its value, and a last name
  // without a value is ignored.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--files") files = v;
    if (k == "--pages") pages = v;
    if (k == "--upload-mib") upload_mib = v;
    if (k == "--items") items = v;
    if (k == "--runs") runs = v;
  }
  std::string data = dir + "/data", lib = dir + "/library";
  fs::create_directories(data);
  fs::create_directories(lib + "/big");

  // The library: a tenth of the files in one folder, the rest 100 a folder.
  int big = files / 10;
  for (int i = 0; i < big; ++i) std::ofstream(lib + "/big/f" + std::to_string(i) + ".txt") << "x";
  // i goes on from big and is advanced by the inner loop, so file numbers never repeat. With
  // 100000 files, 10000 are in big and the other 90000 fill d0 to d899.
  for (int i = big, folder = 0; i < files; ++folder) {
    std::string d = lib + "/d" + std::to_string(folder);
    fs::create_directories(d);
    for (int k = 0; k < 100 && i < files; ++k, ++i) std::ofstream(d + "/f" + std::to_string(i) + ".txt") << "x";
  }

  uint16_t port = ht::FreePort();
  // DATA_DIR and HOME both point into the temporary folder, which is removed at the end of the
  // run.
  ht::Child server({bin}, {{"PATH", "/usr/bin:/bin"}, {"PORT", std::to_string(port)}, {"LOCAL_API_TOKEN", kToken},
                           {"GIN_MODE", "release"}, {"DATA_DIR", data}, {"HOME", dir}},
                   dir);
  auto t0 = Clock::now();
  while (Call(port, "GET", "/api/health").status != 200) {
    if (Clock::now() - t0 > 60s) {
      std::fprintf(stderr, "server did not come up:\n%s\n", server.Output().c_str());
      return 1;
    }
    std::this_thread::sleep_for(5ms);
  }

  std::printf("file library of %d files, %d in one folder:\n", files, big);
  t0 = Clock::now();
  auto set = Call(port, "PUT", "/api/archives/workspace", "{\"root_path\":" + JSONString(lib) + "}");
  std::printf("  first scan (PUT /api/archives/workspace): %.0f ms, status %d\n", Ms(Clock::now() - t0), set.status);
  Latency("GET /api/archives/search", port, "/api/archives/search", runs);
  Latency("GET /api/archives/entries?dir=big", port, "/api/archives/entries?dir=big", runs);

  std::printf("notebooks, %d pages of 20 KB:\n", pages);
  auto nb = Call(port, "POST", "/api/notebooks", "{\"title\":\"bench\",\"bare\":true}");
  std::string nb_id = Field(nb.body, "id");
  std::string filler;
  while (filler.size() < 20000) filler += "<p>lorem ipsum dolor sit amet consectetur</p>";
  // Leaves 40 bytes for the needle paragraph put in front. "<p>needle0</p>" takes 14, so a body
  // has 19974 bytes.
  filler.resize(20000 - 40);
  t0 = Clock::now();
  for (int i = 0; i < pages; ++i) {
    // Each hundredth page holds needle0 and the others needle1: of 10000 pages 100 match the first
    // search, while the filler makes every page match lorem.
    std::string body = "<p>needle" + std::to_string(i % 100 == 0 ? 0 : 1) + "</p>" + filler;
    auto r = Call(port, "POST", "/api/notebooks/" + nb_id + "/pages",
                  "{\"title\":\"page " + std::to_string(i) + "\",\"body\":" + JSONString(body) + "}");
    if (r.status != 200) {
      std::printf("  create page: %d %s\n", r.status, r.body.substr(0, 200).c_str());
      break;
    }
  }
  std::printf("  %d pages created in %.0f ms\n", pages, Ms(Clock::now() - t0));
  Latency("GET /api/notebooks/search?q=needle0 (1% hit)", port, "/api/notebooks/search?q=needle0", runs);
  Latency("GET /api/notebooks/search?q=lorem (all hit, limit 80)", port, "/api/notebooks/search?q=lorem", runs);

  std::printf("upload of %d MiB:\n", upload_mib);
  std::string src = dir + "/upload.bin";
  {
    std::ofstream out(src, std::ios::binary);
    std::string block(1 << 20, 'u');
    for (int i = 0; i < upload_mib; ++i) out.write(block.data(), std::streamsize(block.size()));
  }
  t0 = Clock::now();
  // Without sync the time could end while the copy is still only in the page cache.
  std::string cmd = "cp '" + src + "' '" + dir + "/copy.bin' && sync";
  if (std::system(cmd.c_str()) != 0) std::printf("  cp failed\n");
  double cp_ms = Ms(Clock::now() - t0);
  // Only the copy goes; the source is still needed as the body of the upload.
  fs::remove(dir + "/copy.bin");
  // VmHWM is a high-water mark and is not reset here, so this already holds the peak of the
  // earlier stages. The later reading rises only if the upload goes above it.
  long rss_before = PeakRSSKiB(server.pid());
  {
    const std::string boundary = "benchboundary7d1";
    std::string head = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.bin\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n";
    std::string tail = "\r\n--" + boundary + "--\r\n";
    // Must equal the bytes sent below: head, file and tail. The cast comes before the
    // multiplication because 2048 MiB is 2^31 bytes, too many for an int.
    uint64_t length = head.size() + uint64_t(upload_mib) * (1 << 20) + tail.size();
    ht::Conn conn(port);
    std::string req = "POST /api/archives/entries/ingest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAuthorization: Bearer " + kToken +
                      "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                      "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + head;
    t0 = Clock::now();
    bool sent = conn.SendRaw(req);
    std::ifstream in(src, std::ios::binary);
    // One block is reused, so the client never holds the whole file. The file is a whole number of
    // such blocks; a shorter last block would make read fail and go unsent.
    std::string block(1 << 20, '\0');
    while (sent && in.read(block.data(), std::streamsize(block.size()))) sent = conn.SendRaw(block);
    if (sent) sent = conn.SendRaw(tail);
    std::string answer;
    // Reads until the end of the headers and a closing brace have both arrived, or ReadSome gives
    // nothing. Only the status line is printed afterwards.
    while (answer.find("\r\n\r\n") == std::string::npos || answer.find("}") == std::string::npos) {
      auto got = conn.ReadSome(600000);
      if (!got) break;
      answer += *got;
    }
    double ms = Ms(Clock::now() - t0);
    std::printf("  ingest: %.0f ms, %.1f MiB/s (answer %s)\n", ms, upload_mib / (ms / 1000.0),
                answer.substr(0, answer.find("\r\n")).c_str());
    std::printf("  cp of the same file on the same disk (with sync): %.0f ms, %.1f MiB/s\n", cp_ms,
                upload_mib / (cp_ms / 1000.0));
    std::printf("  server peak RSS: %.1f MiB before the upload, %.1f MiB after\n", rss_before / 1024.0,
                PeakRSSKiB(server.pid()) / 1024.0);
  }
  fs::remove(src);

  std::printf("kanban live, 3 sockets, %d item creations:\n", items);
  auto board = Call(port, "POST", "/api/kanban/boards", "{\"title\":\"bench\"}");
  // Field returns the first match, so the text is cut at "columns" to pass over any id before it.
  std::string column = Field(board.body.substr(board.body.find("\"columns\"")), "id");
  std::vector<std::unique_ptr<ht::WebSocketClient>> sockets;
  for (int i = 0; i < 3; ++i) sockets.push_back(std::make_unique<ht::WebSocketClient>(port, "/api/kanban/live", Auth()));
  // Atomics cannot be moved, so the vector gets its final size here. The reader threads add to the
  // counters while main polls them.
  std::vector<std::atomic<int>> got(3);
  std::vector<std::thread> readers;
  std::atomic<bool> stop{false};
  for (int i = 0; i < 3; ++i) {
    // i is captured by value because the loop goes on changing it; the rest is by reference and
    // outlives the threads, which are joined below.
    readers.emplace_back([&, i] {
      while (!stop && got[i] < items) {
        // Each text message counts as one change. The bounded wait lets a reader on a silent
        // socket come back to look at stop.
        if (sockets[i]->ReadText(2000ms)) ++got[i];
      }
    });
  }
  t0 = Clock::now();
  for (int i = 0; i < items; ++i) Call(port, "POST", "/api/kanban/columns/" + column + "/items", "{\"color\":\"sky\"}");
  double write_ms = Ms(Clock::now() - t0);
  // The 30 seconds start after the last write, so missing changes cannot hold the run for ever.
  auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline && (got[0] < items || got[1] < items || got[2] < items)) std::this_thread::sleep_for(5ms);
  double all_ms = Ms(Clock::now() - t0);
  // Set after all_ms is taken, so that waiting for the readers to end is not counted.
  stop = true;
  for (auto& t : readers) t.join();
  std::printf("  writes: %.0f ms (%.0f item creations/s)\n", write_ms, items / (write_ms / 1000.0));
  for (int i = 0; i < 3; ++i) {
    // The three rates share all_ms, which runs from the first write until the slowest socket is
    // done: 2000 changes in 4000 ms give 500 per second.
    std::printf("  socket %d: %d of %d changes, %.0f changes/s\n", i, got[i].load(), items, got[i] / (all_ms / 1000.0));
  }

  server.Signal(SIGTERM);
  // The server must be gone before the folder with its data and its binary is removed.
  server.Wait(15s);
  fs::remove_all(dir);
  return 0;
}
