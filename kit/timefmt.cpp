/*
 * Turns times and durations into text and RFC 3339 text back into times, counting seconds from
 * year 1. Formatting adds the offset to get wall-clock fields, and parsing subtracts it again, so
 * text and instant agree in both directions. Conversions through UnixNano use 64-bit nanoseconds
 * since 1970, which reach only from about 1677 to 2262; formatting and parsing work on whole
 * seconds and avoid that limit. Functions here keep no state of their own, but local offsets come
 * from the process's time zone settings.
 */
#include "kit/timefmt.h"

#include <ctime>

#include <fmt/format.h>

#include "kit/text.h"

namespace kit {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kYear1ToUnixSec = 62135596800LL;

// Writes v as n decimal digits, zero-padded, at p.
void PutDigits(char* p, int64_t v, int n) {
  // Fills from the right. v must not be negative and must fit in n digits, since higher digits are
  // dropped.
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Digits are written by hand: listings format several times for each of
// thousands of rows, and a general formatter costs ten times as much.
std::string FormatTime(const Time& t, bool with_fraction) {
  int64_t secs = t.sec + t.offset_sec;
  int64_t frac = t.nsec;
  int64_t unix_secs = secs - kYear1ToUnixSec;
  int64_t day_count = unix_secs / 86400;
  int64_t sod = unix_secs % 86400;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 gives day 0 and second -1,
  // which becomes day -1 and second 86399, or 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += 86400;
    day_count -= 1;
  }
  std::chrono::year_month_day ymd{sys_days{days{day_count}}};
  int year = static_cast<int>(ymd.year());
  std::string out;
  // The fixed buffer has room for exactly four year digits; other years take the slower formatter,
  // which can widen the field or write a sign.
  if (year >= 0 && year <= 9999) {
    char buf[19] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0', '0', ':', '0', '0', ':', '0', '0'};
    PutDigits(buf, year, 4);
    PutDigits(buf + 5, static_cast<unsigned>(ymd.month()), 2);
    PutDigits(buf + 8, static_cast<unsigned>(ymd.day()), 2);
    PutDigits(buf + 11, sod / 3600, 2);
    PutDigits(buf + 14, (sod / 60) % 60, 2);
    PutDigits(buf + 17, sod % 60, 2);
    // Enough for the longest usual result: 19 characters, 10 of fraction and 6 of zone.
    out.reserve(36);
    out.append(buf, sizeof buf);
  } else {
    out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), sod / 3600, (sod / 60) % 60, sod % 60);
  }
  if (with_fraction && frac > 0 && frac < 1000000000) {
    char f[10] = {'.'};
    PutDigits(f + 1, frac, 9);
    // A nonzero digit must exist because frac is above zero, so the trim stops before the point:
    // 500000000 leaves ".5".
    int n = 10;
    while (f[n - 1] == '0') --n;
    out.append(f, size_t(n));
  } else if (with_fraction && frac != 0) {
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (t.offset_sec == 0) {
    out += 'Z';
  } else {
    int off = t.offset_sec;
    // The sign is taken before off is made positive; -19800 gives '-' and then 05:30.
    char zone[6] = {off < 0 ? '-' : '+', '0', '0', ':', '0', '0'};
    if (off < 0) off = -off;
    if (off / 3600 < 100) {
      PutDigits(zone + 1, off / 3600, 2);
      PutDigits(zone + 4, (off / 60) % 60, 2);
      out.append(zone, sizeof zone);
    } else {
      out += fmt::format("{}{:02d}:{:02d}", zone[0], off / 3600, (off / 60) % 60);
    }
  }
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // The bounds check comes before any read, and out is written only on success. Signs and spaces
  // are refused.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time::Nanos Time::Instant() const {
  return Nanos{nanoseconds{UnixNano()}};
}

Time Time::FromInstant(Nanos t, int32_t offset_sec) {
  int64_t n = t.time_since_epoch().count();
  int64_t s = n / 1000000000LL;
  int64_t f = n % 1000000000LL;
  // Keeps the nanoseconds in 0 to 999999999 before 1970 too: -1 ns becomes second -1 with
  // 999999999.
  if (f < 0) {
    f += 1000000000LL;
    s -= 1;
  }
  return Time{s + kYear1ToUnixSec, static_cast<int32_t>(f), offset_sec};
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Splitting d first keeps the nanosecond sum within one second of the valid range, so a single
  // carry or borrow is enough. With nsec 200000000, adding -500 ms gives -300000000, then
  // 700000000 and one second less.
  int64_t n = static_cast<int64_t>(nsec) + d.count() % 1000000000LL;
  int64_t s = sec + d.count() / 1000000000LL;
  if (n < 0) {
    n += 1000000000LL;
    s -= 1;
  } else if (n >= 1000000000LL) {
    n -= 1000000000LL;
    s += 1;
  }
  return Time{s, static_cast<int32_t>(n), offset_sec};
}

int64_t Time::UnixNano() const { return (sec - kYear1ToUnixSec) * 1000000000LL + nsec; }
int64_t Time::Unix() const { return sec - kYear1ToUnixSec; }

int32_t LocalOffsetAt(Time::Nanos t) {
  // Rounds down, not toward zero, so a fractional instant before 1970 falls in its own second.
  std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<seconds>(t).time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::Local() const {
  // The zero time lies outside the range of 64-bit nanoseconds, so it must not reach Instant().
  if (IsZero()) return *this;
  return Time{sec, nsec, LocalOffsetAt(Instant())};
}

Time Now() {
  // One clock reading serves both the instant and its offset, so they cannot disagree across a
  // zone change.
  auto now = std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  return Time::FromInstant(now, LocalOffsetAt(now));
}

std::string FormatRFC3339Nano(const Time& t) { return FormatTime(t, true); }
std::string FormatStored(const Time& t) { return FormatTime(t.UTC(), true); }
std::string FormatRFC3339(const Time& t) { return FormatTime(t, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {}: not RFC 3339", Quote(s)); };
  int y, mo, d, h, mi, se;
  // The length test must precede the fixed-index reads; the first Digits call checks its own
  // bounds.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits the scale
    // is 0, and further digits are accepted but add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int32_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om)) return bad();
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Also refuses trailing text and second 60. The day's upper limit is left to ymd.ok(), which
  // knows month lengths and leap years, so 2025-02-29 fails there.
  if (i != s.size() || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return bad();
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return bad();
  int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  // Subtracting the offset gives UTC: 11:04:05+08:00 becomes 03:04:05Z.
  int64_t unix_secs = day_count * 86400 + h * 3600 + mi * 60 + se - off;
  return Time{unix_secs + kYear1ToUnixSec, static_cast<int32_t>(frac), off};
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

namespace {

// v as a decimal fraction of 10^prec units: integer part, then the fraction
// without trailing zeros.
std::string Decimal(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = fmt::format("{}", v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    // Padding to prec keeps leading zeros: 1022100 with prec 6 splits into 1 and 022100, giving
    // "1.0221".
    std::string f = fmt::format("{:0{}d}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before negating avoids overflow at the smallest int64_t, which has no positive
  // counterpart; -5 becomes 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = fmt::format("{}ns", u);
    } else if (u < 1000000ULL) {
      out = Decimal(u, 3) + "µs";
    } else {
      out = Decimal(u, 6) + "ms";
    }
  } else {
    // 123250 ms splits into 2 minutes and 3250000000 ns, giving "2m3.25s".
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = Decimal(secs_ns, 9) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      out = fmt::format("{}m", mins) + out;
      // Minutes are already in the text by now, even when zero, hence "1h0m0s".
      if (hours > 0) out = fmt::format("{}h", hours) + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace kit
