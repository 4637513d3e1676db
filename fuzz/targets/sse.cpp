// The event-stream reader of the model and MCP clients: any bytes, fed in
// pieces of any size, give the same events as the whole stream at once.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/httpclient/sse.h"

namespace {

struct Seen {
  std::vector<internal::httpclient::SSEEvent> events;
  bool failed = false;
  std::string last_id;
};

Seen ReadStream(std::string_view bytes, size_t piece) {
  internal::httpclient::SSEParser parser(4096);
  Seen seen;
  auto handler = [&seen](const internal::httpclient::SSEEvent& ev) -> kit::Status {
    seen.events.push_back(ev);
    return {};
  };
  for (size_t i = 0; i < bytes.size() && !seen.failed; i += piece) {
    if (!parser.Feed(bytes.substr(i, piece), handler)) seen.failed = true;
  }
  seen.last_id = parser.last_event_id();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  size_t piece = in.Byte() % 17 + 1;
  std::string_view stream = in.Rest();
  Seen whole = ReadStream(stream, stream.size() + 1);
  Seen pieces = ReadStream(stream, piece);
  // A bound crossed fails both ways, maybe after different events.
  if (whole.failed != pieces.failed) std::abort();
  if (whole.failed) return 0;
  if (whole.events.size() != pieces.events.size() || whole.last_id != pieces.last_id) std::abort();
  for (size_t i = 0; i < whole.events.size(); ++i) {
    const auto& a = whole.events[i];
    const auto& b = pieces.events[i];
    if (a.event != b.event || a.data != b.data || a.id != b.id) std::abort();
  }
  return 0;
}
