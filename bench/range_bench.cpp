// Random byte ranges of a large local file, served by internal/fileserver
// and by Debian's nginx side by side: the same 200 ranges (start anywhere,
// up to 1 MiB long, seeded) over one keep-alive connection to each server,
// in alternating order, with p50 and p99 per request and a check that both
// answered the same bytes. The file (2 GiB by default) is written once and
// kept, since writing it costs far more than the run.
// Not part of scripts/test: it needs the file and nginx.
// Usage: range_bench [--file PATH] [--size-mb N] [--requests N] [--nginx PATH]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/fileserver/fileserver.h"
#include "internal/httpx/engine.h"
#include "internal/httpx/server.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"

namespace fs = std::filesystem;
namespace ht = testing::httptest;
using Clock = std::chrono::steady_clock;

namespace {

bool WriteFile(const std::string& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(7);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (uint64_t done = 0; done < size && out;) {
    for (auto& w : block) w = rng();
    size_t n = size_t(std::min<uint64_t>(size - done, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
    done += n;
  }
  return bool(out);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

bool WaitReady(uint16_t port) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (ht::Get(port, "/").status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file = (fs::temp_directory_path() / "halvora-range-bench.bin").string();
  uint64_t size_mb = 2048;
  int requests = 200;
  std::string nginx = "/usr/sbin/nginx";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--file") file = argv[i + 1];
    if (a == "--size-mb") size_mb = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--requests") requests = std::atoi(argv[i + 1]);
    if (a == "--nginx") nginx = argv[i + 1];
  }
  const uint64_t size = size_mb << 20;
  std::error_code ec;
  if (fs::file_size(file, ec) != size) {
    std::printf("writing %llu MiB to %s\n", (unsigned long long)size_mb, file.c_str());
    if (!WriteFile(file, size)) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
  }
  const std::string dir = fs::path(file).parent_path().string();
  const std::string name = fs::path(file).filename().string();

  // Ours: the file module on our HTTP server, nothing else in the chain.
  internal::httpx::Engine engine;
  auto& g = engine.Group("");
  g.GET("/f/*name", [&](internal::httpx::Exchange& ex) {
    internal::fileserver::Options opts;
    opts.content_type = "application/octet-stream";
    if (auto st = internal::fileserver::ServeFile(ex, file, opts); !st) {
      ex.JSONError(internal::httpx::Code::kInternalServerError, st.error().message());
    }
  });
  g.GET("/", [](internal::httpx::Exchange& ex) { ex.Data(internal::httpx::Code::kOk, "text/plain", "ok"); });
  internal::httpx::Server server(engine);
  if (!server.Start("127.0.0.1", 0)) {
    std::fprintf(stderr, "cannot start the server\n");
    return 1;
  }

  // nginx, one worker, serving the same folder.
  const std::string conf_dir = ht::TempDir();
  const uint16_t nginx_port = ht::FreePort();
  {
    std::ofstream conf(conf_dir + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << conf_dir << "/nginx.pid;\n"
         << "error_log " << conf_dir << "/error.log;\nevents { worker_connections 64; }\n"
         << "http {\n access_log off;\n sendfile on;\n keepalive_requests 100000;\n"
         << " client_body_temp_path " << conf_dir << ";\n proxy_temp_path " << conf_dir << ";\n"
         << " fastcgi_temp_path " << conf_dir << ";\n uwsgi_temp_path " << conf_dir << ";\n"
         << " scgi_temp_path " << conf_dir << ";\n"
         << " server {\n  listen 127.0.0.1:" << nginx_port << ";\n  location /f/ { alias " << dir << "/; }\n"
         << "  location = / { return 200 ok; }\n }\n}\n";
  }
  ht::Child ngx({nginx, "-p", conf_dir, "-c", conf_dir + "/nginx.conf"}, {{"PATH", "/usr/sbin:/usr/bin:/bin"}},
                conf_dir);
  if (!WaitReady(nginx_port)) {
    std::fprintf(stderr, "nginx did not start: %s\n", ngx.Output().c_str());
    return 1;
  }

  std::mt19937_64 rng(42);
  struct Range {
    uint64_t start, length;
  };
  std::vector<Range> ranges;
  for (int i = 0; i < requests; ++i) {
    uint64_t len = 1 + rng() % (1 << 20);
    uint64_t start = rng() % (size - len);
    ranges.push_back({start, len});
  }

  // Warm the page cache the same way for both: one pass of the ranges.
  ht::Conn ours(server.port()), theirs(nginx_port);
  std::vector<double> ours_ms, theirs_ms;
  int mismatches = 0;
  auto fetch = [&](ht::Conn& c, const Range& r, std::string& body) {
    ht::RequestSpec spec{"GET", "/f/" + name,
                         {{"Range", "bytes=" + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1)}},
                         ""};
    auto t0 = Clock::now();
    ht::Response resp = c.Do(spec);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    body = std::move(resp.body);
    return resp.status == 206 ? ms : -1.0;
  };
  for (const auto& r : ranges) {
    std::string a, b;
    fetch(ours, r, a);
    fetch(theirs, r, b);
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string a, b;
    double x, y;
    if (i % 2 == 0) {
      x = fetch(ours, ranges[i], a);
      y = fetch(theirs, ranges[i], b);
    } else {
      y = fetch(theirs, ranges[i], b);
      x = fetch(ours, ranges[i], a);
    }
    if (x < 0 || y < 0 || a != b || a.size() != ranges[i].length) ++mismatches;
    ours_ms.push_back(x);
    theirs_ms.push_back(y);
  }
  std::printf("%d random ranges (up to 1 MiB) of a %llu MiB file, one keep-alive connection each:\n", requests,
              (unsigned long long)size_mb);
  std::printf("  fileserver  p50 %.3f ms  p99 %.3f ms\n", Percentile(ours_ms, 0.5), Percentile(ours_ms, 0.99));
  std::printf("  nginx       p50 %.3f ms  p99 %.3f ms\n", Percentile(theirs_ms, 0.5), Percentile(theirs_ms, 0.99));
  std::printf("  answers that differ or failed: %d\n", mismatches);
  ngx.Signal(SIGTERM);
  ngx.Wait(std::chrono::seconds(5));
  fs::remove_all(conf_dir, ec);
  return mismatches == 0 ? 0 : 1;
}
