/*
 * Cuts a byte stream into lines and builds events from them. Feed finds the line ends and passes
 * each whole line to Line, which fills current_ and calls the handler at a blank line. Between
 * calls line_ keeps the unfinished line and current_ the unfinished event, so input may be split
 * at any byte. Going past the bound ends in TooLong, which empties both.
 */
#include "internal/httpclient/sse.h"

#include <fmt/format.h>

namespace internal::httpclient {

// Swapping with an empty temporary gives the memory back, which clear() need not do.
kit::Status SSEParser::TooLong() {
  // The parser is done with: what it held goes at once.
  std::string().swap(line_);
  current_ = SSEEvent{};
  has_data_ = false;
  return kit::Fail(kit::PeerTooLarge(what_, max_event_));
}

kit::Status SSEParser::Append(std::string_view bytes) {
  // Written as a subtraction so that adding two sizes cannot overflow; it cannot wrap, as line_
  // never exceeds max_event_ here.
  if (bytes.size() > max_event_ - line_.size()) return TooLong();
  kit::AppendBounded(line_, bytes, max_event_);
  return {};
}

kit::Status SSEParser::Feed(std::string_view bytes, const Handler& handler) {
  if (!started_) {
    // Until three bytes are there, line_ holds at most a partial byte-order mark.
    constexpr std::string_view kBOM = "\xEF\xBB\xBF";
    std::string joined = line_ + std::string(bytes);
    // "\xEF" alone could still become the mark, so it waits; "da" cannot, so parsing starts at
    // once.
    if (joined.size() < kBOM.size() && kBOM.substr(0, joined.size()) == joined) {
      line_ = std::move(joined);
      return {};
    }
    // joined already contains these bytes; left in line_, they would be read twice.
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
    // Read before after_cr_ is overwritten. The flag outlasts the call, so a "\r" and "\n"
    // arriving in separate pieces still end one line.
    bool lf_after_cr = c == '\n' && after_cr_;
    after_cr_ = c == '\r';
    std::string_view piece = bytes.substr(start, i - start);
    start = i + 1;
    if (lf_after_cr) continue;  // the "\n" of a "\r\n" ends nothing more
    if (auto st = Append(piece); !st) return st;
    std::string line;
    line.swap(line_);
    if (auto st = Line(line, handler); !st) {
      line_.clear();
      return st;
    }
  }
  return Append(bytes.substr(start));
}

kit::Status SSEParser::Line(std::string& line, const Handler& handler) {
  if (line.empty()) {
    if (!has_data_) {
      // Drops an event name that had no data, so that it does not pass to the next event.
      current_ = SSEEvent{};
      return {};
    }
    SSEEvent ev = std::move(current_);
    current_ = SSEEvent{};
    has_data_ = false;
    ev.id = last_id_;
    return handler(ev);
  }
  if (line.front() == ':') return {};  // a comment
  std::string_view field = line;
  std::string_view value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = std::string_view(line).substr(0, colon);
    value = std::string_view(line).substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // Data lines are joined with "\n". The first one takes the line's own
    // buffer, so that a long line is never held twice.
    if (!has_data_) {
      // For "data: one" the value starts at 6, and erasing 6 bytes leaves "one". An empty value
      // may not point into the line at all, so the whole line is erased instead.
      size_t skip = static_cast<size_t>(value.data() - line.data());
      if (value.empty()) skip = line.size();
      current_.data = std::move(line);
      current_.data.erase(0, skip);
      has_data_ = true;
      return {};
    }
    // The extra 1 is the joining "\n".
    if (value.size() + 1 > max_event_ - current_.data.size()) return TooLong();
    kit::AppendBounded(current_.data, "\n", max_event_);
    kit::AppendBounded(current_.data, value, max_event_);
  } else if (field == "event") {
    current_.event = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (field == "retry") {
    // At most 15 digits always fit, so stoll cannot throw for range.
    bool digits = !value.empty() && value.size() < 16;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    if (digits) retry_ms_ = std::stoll(std::string(value));
  }
  return {};
}

}  // namespace internal::httpclient
