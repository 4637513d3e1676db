#include "internal/httpclient/sse.h"

#include <fmt/format.h>

namespace internal::httpclient {

kit::Status SSEParser::TooLong() const {
  return kit::Failf("event stream message exceeds {} bytes", max_event_);
}

kit::Status SSEParser::Feed(std::string_view bytes, const Handler& handler) {
  if (!started_) {
    // Until three bytes are there, line_ holds at most a partial byte-order mark.
    constexpr std::string_view kBOM = "\xEF\xBB\xBF";
    std::string joined = line_ + std::string(bytes);
    if (joined.size() < kBOM.size() && kBOM.substr(0, joined.size()) == joined) {
      line_ = std::move(joined);
      return {};
    }
    line_.clear();
    started_ = true;
    std::string_view view = joined;
    if (view.substr(0, kBOM.size()) == kBOM) view.remove_prefix(kBOM.size());
    return Feed(view, handler);
  }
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
    if (max_event_ != 0 && line_.size() > max_event_) {
      line_.clear();
      return TooLong();
    }
    std::string line;
    line.swap(line_);
    if (auto st = Line(line, handler); !st) {
      line_.clear();
      return st;
    }
  }
  line_.append(bytes.substr(start));
  if (max_event_ != 0 && line_.size() > max_event_) {
    line_.clear();
    return TooLong();
  }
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
    ev.id = last_id_;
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
    if (max_event_ != 0 && current_.data.size() > max_event_) {
      current_ = SSEEvent{};
      has_data_ = false;
      return TooLong();
    }
  } else if (field == "event") {
    current_.event = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (field == "retry") {
    bool digits = !value.empty() && value.size() < 16;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    if (digits) retry_ms_ = std::stoll(std::string(value));
  }
  return {};
}

}  // namespace internal::httpclient
