/*
 * Converts between Unix seconds and the date texts of HTTP headers, always in UTC. Formatting
 * writes a single layout, while parsing trims the text, picks one of three layouts from the first
 * comma and the day name, and scans the fields. All three layouts then meet in the same month
 * lookup and range check before the conversion to seconds. The weekday only helps to pick the
 * layout and is not compared with the date.
 */
#include "kit/httpdate.h"

#include <time.h>

#include <cstdio>

#include <fmt/format.h>

#include "kit/text.h"

namespace kit {
namespace {

constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                          "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The match is case-sensitive, and the index counts from 0 as tm_mon does: "Nov" gives 10.
std::optional<int> MonthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (kMonths[i] == m) return i;
  }
  return std::nullopt;
}

template <size_t N>
bool OneOf(std::string_view s, const std::string_view (&names)[N]) {
  for (auto n : names) {
    if (n == s) return true;
  }
  return false;
}

// Takes mon from 0 and the full year. Second 60 is let through for leap seconds; timegm carries it
// into the next minute.
std::optional<int64_t> ToUnix(int year, int mon, int day, int hour, int min, int sec) {
  if (mon < 0 || mon > 11 || day < 1 || day > 31 || hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 ||
      sec > 60) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return int64_t(::timegm(&tm));
}

}  // namespace

std::string FormatHTTPDate(int64_t unix_sec) {
  time_t t = time_t(unix_sec);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> ParseHTTPDate(std::string_view raw) {
  std::string s(TrimSpace(raw));
  // Three letters and the terminating NUL, which is the most that %3[A-Za-z] stores.
  char mon[4] = {};
  int day = 0, year = 0, hour = 0, min = 0, sec = 0, used = 0;
  size_t comma = s.find(',');
  // sscanf does not count %n in its result, so six fields can match although "GMT" is absent. In
  // that case used stays 0 and the length check refuses the text, as it also does with trailing
  // bytes. The 4 skips the day name and its comma.
  if (comma == 3 && OneOf(std::string_view(s).substr(0, 3), kDays)) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (std::sscanf(s.c_str() + 4, " %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", &day, mon, &year, &hour, &min, &sec,
                    &used) != 6 ||
        size_t(used) != s.size() - 4) {
      return std::nullopt;
    }
  } else if (comma != std::string::npos && OneOf(std::string_view(s).substr(0, comma), kLongDays)) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    if (std::sscanf(s.c_str() + comma + 1, " %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", &day, mon, &year, &hour, &min,
                    &sec, &used) != 6 ||
        size_t(used) != s.size() - comma - 1) {
      return std::nullopt;
    }
    // Two-digit years from 69 on belong to the 1900s and the rest to the 2000s: 94 gives 1994, 68
    // gives 2068.
    year += year >= 69 ? 1900 : 2000;
  } else if (s.size() > 4 && s[3] == ' ' && OneOf(std::string_view(s).substr(0, 3), kDays)) {
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (std::sscanf(s.c_str() + 4, "%3[A-Za-z] %2d %2d:%2d:%2d %4d%n", mon, &day, &hour, &min, &sec, &year, &used) !=
            6 ||
        size_t(used) != s.size() - 4) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  auto m = MonthIndex(mon);
  if (!m) return std::nullopt;
  return ToUnix(year, *m, day, hour, min, sec);
}

}  // namespace kit
