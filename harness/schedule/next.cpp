// The cron dialect: exactly five fields (minute, hour, day of month, month,
// day of week); in each, comma-separated items of "*", "N", "N-M", each
// with an optional "/S" step ("N/S" runs from N to the field's end); "?"
// stands for "*" in the two day fields; months and days of the week also by
// their three-letter English names in any case; 7 is Sunday as well as 0.
// When both day fields are restricted a day matches either; a field counts
// as unrestricted only when it is exactly "*" or "?". Descriptors ("@daily"),
// a seconds field, a zone prefix and the L, W, # and H extensions are
// refused.
#include "harness/schedule/next.h"

#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "kit/text.h"

namespace harness::schedule {

namespace {

using CronMinute = date::local_time<std::chrono::minutes>;

bool CronSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

struct CronFieldInfo {
  const char* name;
  int min;
  int max;        // end of "*" and of "N/S"
  int max_value;  // largest value written (7 for Sunday in the day of week)
  const char* const* names;
  int names_from;  // value of names[0]
  bool day_field;
};

constexpr const char* kCronMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                           "JUL", "AUG", "SEP", "OCT", "NOV", "DEC", nullptr};
constexpr const char* kCronWeekdayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", nullptr};

constexpr CronFieldInfo kCronFields[] = {
    {"minute", 0, 59, 59, nullptr, 0, false},
    {"hour", 0, 23, 23, nullptr, 0, false},
    {"day of month", 1, 31, 31, nullptr, 0, true},
    {"month", 1, 12, 12, kCronMonthNames, 1, false},
    {"day of week", 0, 6, 7, kCronWeekdayNames, 0, true},
};

struct CronSpec {
  uint64_t fields[5] = {};  // bit v set when value v matches
  bool any_day = false;     // day of month is "*" or "?"
  bool any_weekday = false;  // day of week is "*" or "?"
};

bool CronDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Values written with the Quartz and Jenkins extensions ("L", "5L", "15W",
// "LW", "H", "1#3", "H(0-29)").
bool CronExtension(std::string_view s) {
  if (s.find('#') != std::string_view::npos || s.find('(') != std::string_view::npos) return true;
  bool letter = false;
  for (char c : s) {
    char u = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (u == 'L' || u == 'W' || u == 'H') {
      letter = true;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return letter;
}

kit::Result<int> CronValue(std::string_view s, const CronFieldInfo& f) {
  if (CronDigits(s)) {
    if (s.size() > 4) return kit::Failf("value {} out of range {}-{} in {} field", s, f.min, f.max_value, f.name);
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    if (v < f.min || v > f.max_value) {
      return kit::Failf("value {} out of range {}-{} in {} field", v, f.min, f.max_value, f.name);
    }
    return v;
  }
  if (f.names != nullptr) {
    for (int i = 0; f.names[i] != nullptr; ++i) {
      if (kit::AsciiEqualFold(s, f.names[i])) return f.names_from + i;
    }
  }
  if (CronExtension(s)) return kit::Failf("{}: the L, W, # and H extensions are not supported", kit::Quote(s));
  return kit::Failf("invalid value {} in {} field", kit::Quote(s), f.name);
}

kit::Status CronItem(std::string_view item, const CronFieldInfo& f, uint64_t& bits) {
  if (item.empty()) return kit::Failf("empty item in {} field", f.name);
  std::string_view base = item;
  int step = 0;
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    std::string_view st = item.substr(slash + 1);
    if (!CronDigits(st) || st.size() > 4) return kit::Failf("invalid step {} in {} field", kit::Quote(st), f.name);
    for (char c : st) step = step * 10 + (c - '0');
    if (step == 0) return kit::Failf("step must be at least 1 in {}", kit::Quote(item));
  }
  int lo = 0;
  int hi = 0;
  if (base == "*" || base == "?") {
    if (base == "?" && !f.day_field) return kit::Failf("? is allowed only in the day fields, not in {}", f.name);
    lo = f.min;
    hi = f.max;
  } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
    auto a = CronValue(base.substr(0, dash), f);
    if (!a) return kit::Fail(a.error());
    auto b = CronValue(base.substr(dash + 1), f);
    if (!b) return kit::Fail(b.error());
    if (*a > *b) return kit::Failf("range {} is reversed", kit::Quote(base));
    lo = *a;
    hi = *b;
  } else {
    auto v = CronValue(base, f);
    if (!v) return kit::Fail(v.error());
    lo = *v;
    hi = step > 0 ? f.max : *v;
    if (hi < lo) hi = lo;
  }
  if (step == 0) step = 1;
  for (int v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
  return {};
}

kit::Result<CronSpec> ParseCron(std::string_view expr) {
  std::string_view s = kit::TrimSpace(expr);
  if (!s.empty() && s.front() == '@') {
    return kit::Failf("descriptor {} is not supported; write the five fields", kit::Quote(s));
  }
  if (kit::HasPrefix(s, "TZ=") || kit::HasPrefix(s, "CRON_TZ=")) {
    return kit::Failf("time zone prefix {} is not supported", kit::Quote(s.substr(0, s.find_first_of(" \t"))));
  }
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && CronSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !CronSpace(s[i])) ++i;
    if (i > start) parts.push_back(s.substr(start, i - start));
  }
  if (parts.size() != 5) return kit::Failf("expected exactly 5 fields, found {}", parts.size());
  CronSpec spec;
  for (size_t fi = 0; fi < 5; ++fi) {
    std::string_view field = parts[fi];
    size_t pos = 0;
    while (true) {
      size_t comma = field.find(',', pos);
      std::string_view item = field.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      if (auto st = CronItem(item, kCronFields[fi], spec.fields[fi]); !st) return kit::Fail(st.error());
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  // Sunday written as 7.
  if (spec.fields[4] & (uint64_t{1} << 7)) spec.fields[4] = (spec.fields[4] & ~(uint64_t{1} << 7)) | 1;
  spec.any_day = parts[2] == "*" || parts[2] == "?";
  spec.any_weekday = parts[4] == "*" || parts[4] == "?";
  return spec;
}

bool CronHas(uint64_t bits, unsigned v) { return (bits >> v) & 1; }

bool CronDayMatches(const CronSpec& c, const date::year_month_day& ymd, const date::weekday& wd) {
  bool dom = CronHas(c.fields[2], static_cast<unsigned>(ymd.day()));
  bool dow = CronHas(c.fields[4], wd.c_encoding());
  if (c.any_day && c.any_weekday) return true;
  if (c.any_day) return dow;
  if (c.any_weekday) return dom;
  return dom || dow;
}

// The first value >= from in bits below limit, or -1.
int CronNextBit(uint64_t bits, int from, int limit) {
  for (int v = from; v < limit; ++v) {
    if (CronHas(bits, static_cast<unsigned>(v))) return v;
  }
  return -1;
}

kit::Result<kit::Time> NextCron(std::string_view expr, const date::time_zone* tz, const kit::Time& from) {
  auto parsed = ParseCron(expr);
  if (!parsed) return kit::Fail(kit::Wrap(parsed.error(), "schedule_expr cron"));
  const CronSpec& c = *parsed;

  const auto from_ns = from.Instant();
  const auto from_s = std::chrono::floor<std::chrono::seconds>(from_ns);
  const auto offset = tz->get_info(from_s).offset;
  const date::local_seconds from_local{from_s.time_since_epoch() + offset};

  // Five years from from, in local time; the 29th of February ends on the
  // 28th.
  const auto from_day = std::chrono::floor<date::days>(from_local);
  date::year_month_day ymd5{from_day};
  ymd5 += date::years{5};
  if (!ymd5.ok()) ymd5 = ymd5.year() / ymd5.month() / date::last;
  const date::local_seconds limit = date::local_days{ymd5} + (from_local - from_day);

  CronMinute t = std::chrono::floor<std::chrono::minutes>(from_local) + std::chrono::minutes{1};
  date::local_days day = std::chrono::floor<date::days>(t);
  int h = static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(t - day).count());
  int mi = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(t - day).count() % 60);

  while (true) {
    if (day + std::chrono::hours{h} + std::chrono::minutes{mi} > limit) {
      return kit::Failf("cron {} has no next run after {}", kit::Quote(expr),
                        kit::FormatRFC3339(kit::Time::FromInstant(from_ns, static_cast<int32_t>(offset.count()))));
    }
    date::year_month_day ymd{day};
    if (!CronHas(c.fields[3], static_cast<unsigned>(ymd.month()))) {
      date::year_month ym = ymd.year() / ymd.month() + date::months{1};
      day = date::local_days{ym / 1};
      h = mi = 0;
      continue;
    }
    if (!CronDayMatches(c, ymd, date::weekday{day})) {
      day += date::days{1};
      h = mi = 0;
      continue;
    }
    int hh = CronNextBit(c.fields[1], h, 24);
    if (hh < 0) {
      day += date::days{1};
      h = mi = 0;
      continue;
    }
    if (hh > h) {
      h = hh;
      mi = 0;
    }
    int mm = CronNextBit(c.fields[0], mi, 60);
    if (mm < 0) {
      mi = 0;
      if (++h == 24) {
        day += date::days{1};
        h = 0;
      }
      continue;
    }
    mi = mm;
    const date::local_seconds candidate = day + std::chrono::hours{h} + std::chrono::minutes{mi};
    const auto info = tz->get_info(candidate);
    if (info.result != date::local_info::nonexistent) {
      // Unique, or the first of two occurrences.
      const date::sys_seconds at{candidate.time_since_epoch() - info.first.offset};
      if (at > from_ns) return kit::Time::FromInstant(at, 0);
    }
    if (++mi == 60) {
      mi = 0;
      if (++h == 24) {
        day += date::days{1};
        h = 0;
      }
    }
  }
}

// RFC 3339 with a "T", seconds, an optional fraction and a zone.
kit::Result<kit::Time> parseOnceAt(std::string_view expr) {
  if (expr.size() > 10 && expr[10] != 'T') {
    return kit::Failf("parsing time {} as RFC 3339: date and time must be separated by \"T\"", kit::Quote(expr));
  }
  return kit::ParseRFC3339(expr);
}

}  // namespace

kit::Result<kit::Time> NextRunAt(std::string_view kind, std::string_view expr, std::string_view timezone,
                                 const kit::Time& from) {
  if (timezone.empty()) return kit::Fail("timezone is required");
  const date::time_zone* tz = nullptr;
  try {
    tz = date::locate_zone(std::string(timezone));
  } catch (const std::exception& e) {
    return kit::Fail(kit::Wrap(kit::Error(e.what()), "timezone {}", timezone));
  }
  if (from.IsZero()) return kit::Fail("from time is required");
  if (kind == kKindCron) {
    try {
      return NextCron(expr, tz, from);
    } catch (const std::exception& e) {
      return kit::Fail(kit::Wrap(kit::Error(e.what()), "timezone {}", timezone));
    }
  }
  if (kind == kKindOnceAt) {
    auto t = parseOnceAt(expr);
    if (!t) return kit::Fail(kit::Wrap(t.error(), "schedule_expr once_at"));
    return t->UTC();
  }
  return kit::Fail("schedule_kind must be cron or once_at");
}

}  // namespace harness::schedule
