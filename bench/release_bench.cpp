// Release download benchmark: one release file of 200 MiB (or the size
// given) from the fake account service on 127.0.0.1, downloaded into a
// temp folder the way the server does it (streamed to a ".part" file,
// hashed, renamed), against the curl command line fetching the same file
// to disk. Prints MiB/s of each, best of three. Run by hand on a release
// build:
//   build/release/bench/release_bench [MiB]
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/shopauth/handler/release.h"
#include "testing/fakeaccount/fakeaccount.h"

namespace {

namespace fa = testing::fakeaccount;
namespace rh = internal::shopauth::handler;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  std::string bytes(mib << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto fake = fa::Server::Start();
  if (!fake) return 1;
  (*fake)->ServeFile("/files/core.bin", bytes);
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "halvora-release-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "ref.bin", std::ios::binary) << bytes;
  }
  auto digest = rh::fileSHA256((dir / "ref.bin").string());
  std::filesystem::remove(dir / "ref.bin");
  if (!digest) return 1;
  internal::shopauth::ReleaseAsset release;
  release.DownloadURL = (*fake)->url("/files/core.bin");
  release.FileName = "core.bin";
  release.ChecksumSHA256 = *digest;
  double ours = 1e9, curl = 1e9;
  for (int round = 0; round < 3; ++round) {
    std::filesystem::remove(dir / "core.bin");
    auto t = Clock::now();
    auto got = rh::downloadReleaseAsset(kit::Context::Background(), dir.string(),
                                        [](int64_t, int64_t) -> kit::Status { return {}; }, release);
    if (!got) {
      std::fprintf(stderr, "download: %s\n", got.error().message().c_str());
      return 1;
    }
    ours = std::min(ours, Seconds(t));
    std::string cmd = "curl -s -o " + (dir / "curl.bin").string() + " " + release.DownloadURL;
    t = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    curl = std::min(curl, Seconds(t));
  }
  std::printf("release download of %zu MiB: server %.0f MiB/s (%.2f s, with the SHA-256 pass), curl %.0f MiB/s (%.2f s)\n",
              mib, mib / ours, ours, mib / curl, curl);
  std::filesystem::remove_all(dir);
  return 0;
}
