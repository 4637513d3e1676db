// The MCP message reader: each line of the input is one message or batch
// that the server sends. A request's send hands over the lines up to the
// next empty line, as a streamable HTTP answer does, so the answers reach
// initialize, tools/list and tools/call; the rest are server requests and
// notifications.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/mcpclient/client.h"

namespace {

class FuzzTransport : public internal::mcpclient::Transport {
 public:
  explicit FuzzTransport(std::string_view script) : script_(script) {}
  kit::Status Start(const kit::Context&, internal::mcpclient::Receiver receiver,
                    internal::mcpclient::Closed closed) override {
    receiver_ = std::move(receiver);
    return {};
  }
  kit::Status Send(const kit::Context&, const std::string& message, std::optional<int64_t> request_id) override {
    if (!request_id) return {};  // answers to server requests, notifications
    bool answered = false;
    while (!script_.empty()) {
      size_t nl = script_.find('\n');
      std::string_view line = script_.substr(0, nl);
      script_.remove_prefix(nl == std::string_view::npos ? script_.size() : nl + 1);
      if (line.empty()) break;
      if (receiver_(line) == request_id) answered = true;
    }
    // Without its answer the request fails at once instead of waiting.
    return answered ? kit::Status{} : kit::Status(kit::Fail("no answer"));
  }
  kit::Status Close() override { return {}; }

 private:
  std::string_view script_;
  internal::mcpclient::Receiver receiver_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string url(in.Line());
  std::string redacted = internal::mcpclient::RedactURL(url);
  if (redacted.size() > url.size()) std::abort();
  std::string script(in.Rest());
  internal::mcpclient::Client client(std::make_unique<FuzzTransport>(script));
  auto ctx = kit::Context::Background();
  if (!client.Start(ctx)) return 0;
  (void)client.Initialize(ctx, "halvora", "1.0");
  (void)client.ListTools(ctx);
  kit::JSON args = kit::JSON::object();
  (void)client.CallTool(ctx, "echo", &args);
  (void)client.Close();
  return 0;
}
