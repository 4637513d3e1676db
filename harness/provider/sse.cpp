#include "harness/provider/sse.h"

#include "kit/json.h"
#include "kit/text.h"

namespace harness::provider {

kit::Status EventReader::Feed(std::string_view bytes) {
  if (done_) return {};
  return parser_.Feed(bytes, [this](SSEEvent& ev) { return Event(ev); });
}

kit::Status EventReader::Event(SSEEvent& ev) {
  if (done_) return {};
  if (kit::HasPrefix(ev.data, "[DONE]")) {
    done_ = true;
    return {};
  }
  auto parsed = kit::ParseOrderedJSON(ev.data);
  // The text is not needed once parsed: a large event is not held twice
  // while the handler reads it.
  std::string().swap(ev.data);
  if (!parsed) return kit::Fail(kit::Wrap(parsed.error(), "decode stream event"));
  if (parsed->is_object()) {
    if (auto it = parsed->find("error"); it != parsed->end()) {
      return kit::Failf("received error while streaming: {}", kit::Dump(*it, {.escape_html = false}));
    }
  } else {
    return kit::Failf("decode stream event: want a JSON object, got {}", kit::JSONTypeName(*parsed));
  }
  return handler_(*parsed);
}

}  // namespace harness::provider
