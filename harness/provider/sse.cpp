#include "harness/provider/sse.h"

#include "kit/json.h"
#include "kit/text.h"

namespace harness::provider {

kit::Status SSEParser::Feed(std::string_view bytes, const Handler& handler) {
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\n' && c != '\r') {
      after_cr_ = false;
      continue;
    }
    bool lf_after_cr = c == '\n' && after_cr_;
    after_cr_ = c == '\r';
    line_.append(bytes.substr(start, i - start));
    start = i + 1;
    if (lf_after_cr) continue;  // the "\n" of a "\r\n" ends nothing more
    std::string line;
    line.swap(line_);
    if (auto st = Line(line, handler); !st) {
      line_.clear();
      return st;
    }
  }
  line_.append(bytes.substr(start));
  return {};
}

kit::Status SSEParser::Line(std::string_view line, const Handler& handler) {
  if (line.empty()) {
    if (!has_data_) {
      current_ = SSEEvent{};
      return {};
    }
    SSEEvent ev = std::move(current_);
    current_ = SSEEvent{};
    has_data_ = false;
    if (!ev.data.empty() && ev.data.back() == '\n') ev.data.pop_back();
    return handler(ev);
  }
  if (line.front() == ':') return {};  // a comment
  std::string_view field = line;
  std::string_view value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    current_.data.append(value);
    current_.data.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    current_.event = std::string(value);
  }
  return {};
}

kit::Status EventReader::Feed(std::string_view bytes) {
  if (done_) return {};
  return parser_.Feed(bytes, [this](const SSEEvent& ev) { return Event(ev); });
}

kit::Status EventReader::Event(const SSEEvent& ev) {
  if (done_) return {};
  if (kit::HasPrefix(ev.data, "[DONE]")) {
    done_ = true;
    return {};
  }
  auto parsed = kit::ParseOrderedJSON(ev.data);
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
