/*
 * Turns the bytes of a model stream into parsed JSON events for one handler. Feed pushes bytes
 * through the parser, which calls Event for each event; Event joins a surrogate pair cut between
 * two events, and Decode parses the text and runs the handler. At most one event is held back, so
 * the handler may see it late but still in order.
 */
#include "harness/provider/sse.h"

#include "kit/json.h"
#include "kit/text.h"

namespace harness::provider {

kit::Status EventReader::Feed(std::string_view bytes) {
  if (done_) return {};
  return parser_.Feed(bytes, [this](SSEEvent& ev) { return Event(ev); });
}

kit::Status EventReader::Event(SSEEvent& ev) {
  // One Feed can carry events behind "[DONE]"; they are dropped here.
  if (done_) return {};
  if (kit::HasPrefix(ev.data, "[DONE]")) {
    done_ = true;
    return Finish();
  }
  std::string data;
  data.swap(ev.data);
  if (held_) {
    std::string held = std::move(*held_);
    // Emptied before Decode, so that after a failure Finish cannot hand on the same event again.
    held_.reset();
    auto lone = kit::FindLoneSurrogates(data);
    if (!lone.empty() && !lone.front().high && lone.front().at_start) {
      // held ends in `\uD8xx"`: the low half goes in before that quote.
      held.insert(kit::FindLoneSurrogates(held).back().at + 6, data, lone.front().at, 6);
      data.erase(lone.front().at, 6);
    }
    if (auto st = Decode(std::move(held)); !st) return st;
  }
  if (data.find("\\u") != std::string::npos) {
    auto lone = kit::FindLoneSurrogates(data);
    if (!lone.empty() && lone.back().high && lone.back().at_end) {
      held_ = std::move(data);
      return {};
    }
  }
  return Decode(std::move(data));
}

kit::Status EventReader::Finish() {
  if (!held_) return {};
  std::string held = std::move(*held_);
  held_.reset();
  return Decode(std::move(held));
}

kit::Status EventReader::Decode(std::string data) {
  auto parsed = kit::ParseOrderedJSON(data);
  // The text is not needed once parsed: a large event is not held twice
  // while the handler reads it.
  std::string().swap(data);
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
