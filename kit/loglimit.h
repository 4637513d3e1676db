// The limit on repeated log lines. A source (a key and a format, as the
// log names them) passes its first lines of a period freely; the line after
// the burst makes it limited. A limited source passes nothing: once a period
// one summary says how many of its lines were skipped, and a period without
// any of its lines ends the limit. Summaries are handed out when they are
// due, at the next line of any source. At most max_sources sources are held;
// past that, lines of new sources count together as one source, so that
// neither memory nor the log grows with the number of sources.
// Not safe for concurrent use: the log calls it under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kit {

class LineLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    int burst = 10;                   // lines of a period that pass before the limit
    std::chrono::seconds period{60};  // of the burst, the summaries and the quiet that ends a limit
    size_t max_sources = 4096;
    // Applied to a source's key and format before they are cut to the
    // label of its summaries (the log masks its secrets there, so that the
    // cut never leaves part of one).
    std::function<std::string(std::string_view)> clean;
  };

  explicit LineLimit(Clock clock = nullptr);
  LineLimit(Clock clock, Options opts);

  // Whether a line of the source (key, format) passes. The summaries that
  // have fallen due, of any source, are appended to due first, in the order
  // of their sources' first lines.
  bool Admit(std::string_view key, std::string_view format, std::vector<std::string>& due);
  // Forgets every source.
  void Reset();

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Source {
    uint64_t order = 0;    // when it was first seen, for the order of summaries
    std::string label;     // what a summary names: the format, with the key
    Time window_start{};   // of the current burst, when not limited
    int count = 0;         // lines of the current burst
    bool limited = false;
    uint64_t skipped = 0;  // since the last summary
    Time summary_due{};    // when limited
  };

  void flushDue(Time now, std::vector<std::string>& due);
  void evictIdle(Time now);
  bool admitTo(Source& s, Time now);

  Clock clock_;
  Options opts_;
  std::unordered_map<uint64_t, Source> sources_;
  Source overflow_;  // the lines of sources that found the table full
  bool overflow_used_ = false;
  uint64_t next_order_ = 0;
  Time next_due_ = Time::max();
};

// The summary of a limited source: "log: skipped <n> lines like <label>".
std::string SkippedLine(uint64_t skipped, std::string_view label);

// Starts the process log's limit afresh (kit/log.h), for a test whose
// cases each log the same line.
void ResetLogLimit();

}  // namespace kit
