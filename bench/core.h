// The server started alone for a benchmark: copied under a name that the
// shell-parent check leaves alone (only the shipped name needs the shell),
// on a fresh data folder with a token, and answering its health route; and
// the model that points it at the fake model.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/json.h"
#include "testing/fakemodel/fakemodel.h"
#include "testing/httptest/client.h"
#include "testing/httptest/process.h"

namespace bench {

struct Core {
  std::unique_ptr<testing::httptest::Child> child;
  uint16_t port = 0;
};

// Starts core on dir/data and waits up to a minute for its first healthy
// answer; a child that never answered is left in the result for its output.
inline Core StartCore(const std::string& core, const std::string& dir, const std::string& token, bool* healthy) {
  namespace ht = testing::httptest;
  Core c;
  std::string bin = dir + "/halvora-core-bench";
  ht::CopyExecutable(core, bin);
  c.port = ht::FreePort();
  c.child = std::make_unique<ht::Child>(std::vector<std::string>{bin},
                                        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                                                           {"HOME", dir},
                                                                           {"PORT", std::to_string(c.port)},
                                                                           {"DATA_DIR", dir + "/data"},
                                                                           {"GIN_MODE", "release"},
                                                                           {"LOCAL_API_TOKEN", token}},
                                        dir);
  auto t0 = std::chrono::steady_clock::now();
  *healthy = false;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
    if (ht::Get(c.port, "/api/health", {{"Authorization", "Bearer " + token}}).status == 200) {
      *healthy = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return c;
}

// The body of POST /api/models for a chat-completions model at base_url.
inline kit::JSON FakeModel(const std::string& base_url, int max_steps) {
  return {{"name", "bench"},
          {"openai_api_key", "sk-bench-000000"},
          {"openai_model", "fake"},
          {"openai_base_url", base_url},
          {"chat_mode", "completions"},
          {"extra_body", kit::JSON::object()},
          {"max_steps", max_steps},
          {"context_window", 1000000}};
}

// The fake model answering every request with deltas streamed pieces of
// one character; null, with the reason on standard error, when it cannot
// start.
inline std::unique_ptr<testing::fakemodel::Server> StartStreamingFake(int deltas) {
  namespace fm = testing::fakemodel;
  auto fake = fm::Server::Start();
  if (!fake) {
    std::fprintf(stderr, "fake model: %s\n", fake.error().message().c_str());
    return nullptr;
  }
  (*fake)->SetFallback([pieces = std::vector<std::string>(deltas, "字")](const fm::RecordedRequest&) {
    return fm::chat::Answer("bench", pieces, {}, {10, 10, 20});
  });
  return std::move(*fake);
}

}  // namespace bench
