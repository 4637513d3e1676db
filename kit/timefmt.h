// Time values and their text forms. A Time is an instant with the zone
// offset it was observed in, so that the agent JSON can keep the offset
// while stored times are written in UTC:
//   stored:  2025-01-02T03:04:05.5Z       (UTC, trailing zeros dropped)
//   agent:   2025-01-02T11:04:05.5+08:00  (the value's own offset)
// The zero Time is 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace kit {

struct Time {
  using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;
  // Seconds since 0001-01-01T00:00:00Z and the nanoseconds within that
  // second, so that the zero value is the zero time.
  int64_t sec = 0;
  int32_t nsec = 0;
  int32_t offset_sec = 0;  // zone offset east of UTC

  bool IsZero() const { return sec == 0 && nsec == 0; }
  Nanos Instant() const;
  static Time FromInstant(Nanos t, int32_t offset_sec);
  // The same instant in UTC, or in the machine's local zone.
  Time UTC() const { return Time{sec, nsec, 0}; }
  Time Local() const;
  // Unix seconds / nanoseconds.
  int64_t UnixNano() const;
  int64_t Unix() const;
  // Instants compare; the offset does not take part.
  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
  Time Add(std::chrono::nanoseconds d) const;
};

// The current time in the machine's local zone.
Time Now();
int32_t LocalOffsetAt(Time::Nanos t);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped, no
// fraction when zero) in the value's own offset; "Z" when the offset is 0.
std::string FormatRFC3339Nano(const Time& t);
// The stored form: the value in UTC, as FormatRFC3339Nano.
std::string FormatStored(const Time& t);
// RFC 3339 without fraction, in the value's own offset.
std::string FormatRFC3339(const Time& t);
// Parses RFC 3339 (with or without fraction); keeps the offset.
Result<Time> ParseRFC3339(std::string_view s);

// Seconds since a steady-clock start, with fraction.
double SecondsSince(std::chrono::steady_clock::time_point start);

// The duration as text: 850ns, 12.5µs, 3.25ms, 1.5s, 2m3.25s, 1h0m0s, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kit
