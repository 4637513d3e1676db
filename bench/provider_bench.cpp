// Measures the model client on a fake stream over loopback:
//   - the latency a chunk gains between the fake endpoint writing it and the
//     provider emitting its "message.delta" (paced stream, one chunk at a time);
//   - throughput in chunks per second of the whole path (HTTP client, SSE
//     reader, JSON decoding, chunk assembly, events) on a stream sent as fast
//     as the endpoint can write it, for both providers;
//   - the same decoding work without the network, for comparison.
// Usage: provider_bench [paced_chunks] [fast_chunks]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/provider/openaichat/provider.h"
#include "harness/provider/openairesp/provider.h"
#include "harness/provider/sse.h"
#include "testing/fakemodel/fakemodel.h"

namespace fm = testing::fakemodel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

class Collector : public harness::core::Emitter {
 public:
  void Emit(harness::core::Event ev) override {
    if (ev.Type != "message.delta") return;
    ++deltas;
    if (stamped) latencies_ns.push_back(NowNs() - std::strtoll(ev.Text.c_str(), nullptr, 10));
  }
  bool stamped = false;
  int64_t deltas = 0;
  std::vector<int64_t> latencies_ns;
};

harness::core::CompleteRequest Request(const fm::Server& server, const char* mode) {
  harness::core::CompleteRequest req;
  req.Model = "bench";
  req.APIKey = "sk-bench";
  req.BaseURL = server.base_url();
  req.ChatMode = mode;
  req.ExtraBody = kit::JSON::object();
  req.Instructions = "bench";
  req.UserText = "go";
  req.Messages.push_back(harness::core::Message{.Role = "user", .Content = req.UserText});
  return req;
}

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return static_cast<double>(v[i]) / 1000.0;
}

std::string ChatFrame(std::string_view text) { return fm::SseData(fm::chat::Chunk("cmpl-b", {{"content", text}}).dump()); }

std::string RespFrame(std::string_view text) {
  return fm::responses::Event("response.output_text.delta", {{"item_id", "msg_0"}, {"delta", text}});
}

// The fast stream: frames batched into large pieces so that the endpoint is
// not what limits the rate.
fm::Reply FastReply(bool chat, int chunks) {
  fm::Reply r = fm::Reply::Stream({});
  std::string batch;
  for (int i = 0; i < chunks; ++i) {
    batch += chat ? ChatFrame("tok ") : RespFrame("tok ");
    if (batch.size() > 64 * 1024) {
      r.Add(std::move(batch));
      batch.clear();
    }
  }
  if (chat) {
    batch += fm::SseDone();
  } else {
    batch += fm::responses::Event(
        "response.completed",
        {{"response", fm::responses::Response("resp_b", "completed", kit::JSON::array(), {1, 1, 2, 0})}});
  }
  r.Add(std::move(batch));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int paced = argc > 1 ? std::atoi(argv[1]) : 1000;
  int fast = argc > 2 ? std::atoi(argv[2]) : 200000;
  auto started = fm::Server::Start();
  if (!started) {
    std::fprintf(stderr, "fake model: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& server = **started;
  harness::provider::openaichat::Provider chat;
  harness::provider::openairesp::Provider resp;

  // 1. Latency: one chunk every 2 ms, each carrying the time it was written.
  {
    fm::Reply r = fm::Reply::Stream({});
    for (int i = 0; i < paced; ++i) {
      r.AddMade([] { return ChatFrame(std::to_string(NowNs())); }, 2ms);
    }
    r.Add(fm::SseDone());
    server.Enqueue(r);
    Collector c;
    c.stamped = true;
    auto res = chat.Complete(kit::Context::Background(), Request(server, "completions"), &c);
    if (!res) {
      std::fprintf(stderr, "paced run: %s\n", res.error().message().c_str());
      return 1;
    }
    double sum = 0;
    for (auto v : c.latencies_ns) sum += static_cast<double>(v);
    std::printf("latency per chunk (write -> message.delta), %zu chunks: mean %.1f us, p50 %.1f us, p99 %.1f us, max %.1f us\n",
                c.latencies_ns.size(), sum / static_cast<double>(c.latencies_ns.size()) / 1000.0,
                Percentile(c.latencies_ns, 0.5), Percentile(c.latencies_ns, 0.99), Percentile(c.latencies_ns, 1.0));
  }

  // 2. Throughput of the whole path, both providers.
  for (bool is_chat : {true, false}) {
    server.Enqueue(FastReply(is_chat, fast));
    Collector c;
    auto t0 = Clock::now();
    auto res = is_chat ? chat.Complete(kit::Context::Background(), Request(server, "completions"), &c)
                       : resp.Complete(kit::Context::Background(), Request(server, "responses"), &c);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!res) {
      std::fprintf(stderr, "fast run: %s\n", res.error().message().c_str());
      return 1;
    }
    std::printf("%s provider throughput: %lld chunks in %.3f s = %.0f chunks/s (%.2f us per chunk)\n",
                is_chat ? "chat completions" : "responses", static_cast<long long>(c.deltas), secs,
                static_cast<double>(c.deltas) / secs, secs * 1e6 / static_cast<double>(c.deltas));
  }

  // 3. Decoding alone: the SSE reader and JSON parse over the same bytes in memory.
  {
    std::string bytes;
    for (int i = 0; i < fast; ++i) bytes += ChatFrame("tok ");
    int64_t events = 0;
    harness::provider::EventReader reader([&](const kit::OrderedJSON&) -> kit::Status {
      ++events;
      return {};
    });
    auto t0 = Clock::now();
    for (size_t off = 0; off < bytes.size(); off += 16 * 1024) {
      if (auto st = reader.Feed(std::string_view(bytes).substr(off, 16 * 1024)); !st) {
        std::fprintf(stderr, "decode: %s\n", st.error().message().c_str());
        return 1;
      }
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("decoding alone (SSE + JSON): %lld chunks in %.3f s = %.0f chunks/s (%.2f us per chunk)\n",
                static_cast<long long>(events), secs, static_cast<double>(events) / secs,
                secs * 1e6 / static_cast<double>(events));
  }
  return 0;
}
