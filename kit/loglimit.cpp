/*
 * Decides for each log line whether it passes, counting per source in a hash table with one shared
 * overflow entry. Admit reads the clock once, has flushDue hand out summaries and lift quiet
 * limits, then finds or creates the source and lets admitTo count the line. next_due_ is never
 * later than the earliest summary time of a limited source, so calls before it skip the scan.
 */
#include "kit/loglimit.h"

#include <algorithm>

#include <fmt/format.h>

#include "kit/text.h"

namespace kit {
namespace {

// The part of a source's format and key that a summary names.
constexpr size_t kLabelRunes = 160;

uint64_t SourceHash(std::string_view key, std::string_view format) {
  uint64_t h = std::hash<std::string_view>{}(format);
  if (!key.empty()) h ^= std::hash<std::string_view>{}(key) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::string Label(std::string_view key, std::string_view format,
                  const std::function<std::string(std::string_view)>& clean) {
  auto part = [&](std::string_view text) {
    if (!clean) return Quote(CutRunes(text, kLabelRunes));
    std::string cleaned = clean(text);
    return Quote(CutRunes(cleaned, kLabelRunes));
  };
  std::string label = part(format);
  if (!key.empty()) label += " from " + part(key);
  return label;
}

}  // namespace

std::string SkippedLine(uint64_t skipped, std::string_view label) {
  return fmt::format("log: skipped {} lines like {}", skipped, label);
}

LineLimit::LineLimit(Clock clock) : LineLimit(std::move(clock), Options{}) {}

LineLimit::LineLimit(Clock clock, Options opts) : clock_(std::move(clock)), opts_(opts) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  // At least one line of a source passes and at least one source is held, whatever the options
  // say.
  opts_.burst = std::max(opts_.burst, 1);
  opts_.max_sources = std::max<size_t>(opts_.max_sources, 1);
  overflow_.label = "\"lines of other sources\"";
}

void LineLimit::Reset() {
  sources_.clear();
  overflow_ = Source{.label = overflow_.label};
  overflow_used_ = false;
  next_order_ = 0;
  next_due_ = Time::max();
}

bool LineLimit::admitTo(Source& s, Time now) {
  if (s.limited) {
    ++s.skipped;
    return false;
  }
  // A count of zero marks a new or freed source, whose window starts with this line.
  if (s.count == 0 || now - s.window_start >= opts_.period) {
    s.window_start = now;
    s.count = 0;
  }
  if (++s.count <= opts_.burst) return true;
  s.limited = true;
  s.skipped = 1;
  s.summary_due = now + opts_.period;
  next_due_ = std::min(next_due_, s.summary_due);
  return false;
}

void LineLimit::flushDue(Time now, std::vector<std::string>& due) {
  if (now < next_due_) return;
  // Rebuilt from the limited sources: visit takes in those not yet due, the last loop those given
  // a new time.
  next_due_ = Time::max();
  std::vector<Source*> ready;
  auto visit = [&](Source& s) {
    if (!s.limited) return;
    if (now >= s.summary_due) ready.push_back(&s);
    else next_due_ = std::min(next_due_, s.summary_due);
  };
  for (auto& [hash, s] : sources_) visit(s);
  if (overflow_used_) visit(overflow_);
  std::sort(ready.begin(), ready.end(), [](const Source* a, const Source* b) { return a->order < b->order; });
  for (Source* s : ready) {
    if (s->skipped == 0) {
      // A quiet period: the source is free again.
      s->limited = false;
      s->count = 0;
      continue;
    }
    due.push_back(SkippedLine(s->skipped, s->label));
    // Back to zero, so that a zero at the next due time means no line came in between.
    s->skipped = 0;
    s->summary_due = now + opts_.period;
    next_due_ = std::min(next_due_, s->summary_due);
  }
}

void LineLimit::evictIdle(Time now) {
  // A source that is not limited and whose burst is over holds nothing
  // that a new line of it would not start again.
  std::erase_if(sources_, [&](const auto& entry) {
    const Source& s = entry.second;
    return !s.limited && now - s.window_start >= opts_.period;
  });
}

bool LineLimit::Admit(std::string_view key, std::string_view format, std::vector<std::string>& due) {
  Time now = clock_();
  // Done before the lookup, so that a source whose quiet period has ended is freed in time for its
  // own line to pass.
  flushDue(now, due);
  uint64_t hash = SourceHash(key, format);
  auto it = sources_.find(hash);
  if (it == sources_.end()) {
    // The scan for idle sources runs only when a new source finds the table full.
    if (sources_.size() >= opts_.max_sources) evictIdle(now);
    if (sources_.size() >= opts_.max_sources) {
      if (!overflow_used_) overflow_.order = next_order_++;
      overflow_used_ = true;
      return admitTo(overflow_, now);
    }
    it = sources_.emplace(hash, Source{.order = next_order_++, .label = Label(key, format, opts_.clean)}).first;
  }
  return admitTo(it->second, now);
}

}  // namespace kit
