// Scrambled-reply benchmark (not a test): the peak memory of one gateway
// call whose reply is the envelope of a large plain body, in a process that
// does only that call, against the fake account service in this one. The
// figures are the child's peak resident size before and after the call and
// their ratio to the reply's size. Run on a release build:
//   build/release/bench/envelope_bench [reply MB=200]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/shopauth/client.h"
#include "internal/shopauth/wire.h"
#include "testing/fakeaccount/fakeaccount.h"

extern char** environ;

namespace {

namespace fa = testing::fakeaccount;
namespace sa = internal::shopauth;

// The peak resident size of this process image (VmHWM: ru_maxrss would
// also count the parent's, from before the exec).
long PeakKB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

// The call in the child: the base URL, the secret and the sizes come as
// arguments; one line of figures goes to standard output.
int Child(const std::string& base, const std::string& secret, size_t reply_bytes, size_t plain_bytes) {
  auto client = sa::Client::NewClient(base, secret);
  if (!client) return 1;
  long before = PeakKB();
  auto t0 = std::chrono::steady_clock::now();
  internal::shopapi::Reply a = (*client)->Platform(kit::Context::Background(), "GET", "douyin", "big", {}, "");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long peak = PeakKB();
  if (!a.ok() || a.status != 200 || a.body.size() != plain_bytes) {
    std::fprintf(stderr, "call failed: %s (%zu bytes)\n", a.ok() ? "" : a.error->message().c_str(), a.body.size());
    return 1;
  }
  double mb = 1024.0 * 1024.0;
  std::printf("reply %.1f MB, plain %.1f MB: peak RSS %.1f MB before the call, %.1f MB after (%.2f x the reply), "
              "%.2f s\n",
              static_cast<double>(reply_bytes) / mb, static_cast<double>(plain_bytes) / mb, before / 1024.0,
              peak / 1024.0, static_cast<double>(peak - before) * 1024.0 / static_cast<double>(reply_bytes), s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") {
    return Child(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10));
  }
  size_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  auto fake = fa::Server::Start();
  if (!fake) return 1;
  // A plain JSON body whose envelope is mb megabytes.
  size_t plain_bytes = mb * 1024 * 1024 / 4 * 3 - 64;
  std::string plain = R"({"code":0,"data":")" + std::string(plain_bytes - 20, 'x') + "\"}";
  fa::Reply reply = fa::Reply::Text(200, fa::Scramble(plain, (*fake)->secret()), "application/json");
  reply.scramble = false;
  size_t reply_bytes = reply.body.size();
  (*fake)->Fixture("GET", "/api/douyin/v1/big", std::move(reply));
  std::string self = "/proc/self/exe";
  std::string sizes[2] = {std::to_string(reply_bytes), std::to_string(plain.size())};
  std::string base = (*fake)->base_url(), secret = (*fake)->secret();
  char* args[] = {argv[0], const_cast<char*>("--child"), base.data(), secret.data(), sizes[0].data(),
                  sizes[1].data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, args, environ) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
