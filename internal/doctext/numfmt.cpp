// Spreadsheet number formats: a cell's number as a spreadsheet shows it
// through its format code. Dates and times, percent, fixed decimals,
// thousands, scientific, currency and literal text are kept; colours,
// conditions, fills and fractions are not drawn, and a number shows in the
// General form where its format has no rule for it.
#include <array>
#include <cmath>
#include <cstdio>

#include "internal/doctext/detail.h"
#include "kit/text.h"

namespace internal::doctext::detail {

namespace {

// Format codes longer than this (the spreadsheet's own limit) are not
// trusted: the cell shows in the General form.
constexpr size_t kMaxFormatCode = 255;
// The last serial day a date can have (9999-12-31).
constexpr double kMaxSerialDay = 2958465;

// The built-in formats by id. Ids that name a regional date or time take
// their ISO forms.
std::string_view BuiltinFormat(int id) {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 5: return "$#,##0_);($#,##0)";
    case 6: return "$#,##0_);[Red]($#,##0)";
    case 7: return "$#,##0.00_);($#,##0.00)";
    case 8: return "$#,##0.00_);[Red]($#,##0.00)";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 14: return "m/d/yyyy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yyyy h:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mm:ss";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: break;
  }
  if ((id >= 27 && id <= 31) || id == 36 || (id >= 50 && id <= 58)) return "yyyy-mm-dd";
  if (id >= 32 && id <= 35) return "h:mm:ss";
  return "General";
}

// One piece of a format section: literal text, or a placeholder run.
struct Piece {
  enum Kind { kLiteral, kDigits, kDate } kind;
  std::string text;  // the literal, the digit run ("#,##0.00", "0.00E+00"), or the date code ("yyyy", "mm", "AM/PM")
  bool minutes = false;  // an "m" run that means minutes
};

struct Section {
  std::vector<Piece> pieces;
  bool date = false;
  bool ampm = false;
  bool text_only = false;  // "@" without digits
  int percent = 0;
};

bool IsDateLetter(char c) {
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c == 'y' || c == 'm' || c == 'd' || c == 'h' || c == 's';
}

// The sections of a format code, split at ";" outside quotes, escapes and
// brackets.
std::vector<std::string> SplitSections(std::string_view code) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      size_t end = code.find('"', i + 1);
      if (end == std::string_view::npos) end = code.size() - 1;
      out.back() += code.substr(i, end - i + 1);
      i = end;
    } else if (c == '\\' && i + 1 < code.size()) {
      out.back() += code.substr(i, 2);
      ++i;
    } else if (c == '[') {
      size_t end = code.find(']', i);
      if (end == std::string_view::npos) end = code.size() - 1;
      out.back() += code.substr(i, end - i + 1);
      i = end;
    } else if (c == ';') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

Section ParseSection(std::string_view s) {
  Section sec;
  auto literal = [&](std::string_view t) {
    if (!sec.pieces.empty() && sec.pieces.back().kind == Piece::kLiteral) {
      sec.pieces.back().text += t;
    } else {
      sec.pieces.push_back({Piece::kLiteral, std::string(t)});
    }
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) end = s.size();
      literal(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '\\' && i + 1 < s.size()) {
      size_t n = 1;
      while (i + 1 + n < s.size() && (static_cast<unsigned char>(s[i + 1 + n]) & 0xC0) == 0x80) ++n;
      literal(s.substr(i + 1, n));
      i += n;
    } else if (c == '_' && i + 1 < s.size()) {
      literal(" ");
      ++i;
    } else if (c == '*' && i + 1 < s.size()) {
      ++i;
    } else if (c == '[') {
      size_t end = s.find(']', i);
      if (end == std::string_view::npos) end = s.size();
      std::string_view inner = s.substr(i + 1, end - i - 1);
      if (kit::HasPrefix(inner, "$")) {
        // A currency or locale: "[$€-407]" shows "€".
        literal(inner.substr(1, inner.find('-') == std::string_view::npos ? std::string_view::npos
                                                                          : inner.find('-') - 1));
      } else if (!inner.empty() && IsDateLetter(inner[0]) &&
                 inner.find_first_not_of(inner[0]) == std::string_view::npos) {
        sec.date = true;
        std::string elapsed = "[";
        elapsed += kit::AsciiLower(inner);
        elapsed += ']';
        sec.pieces.push_back({Piece::kDate, std::move(elapsed)});
      }
      i = end;
    } else if (kit::AsciiLower(s.substr(i, 7)) == "general") {
      // The General form inside a section, beside literal text.
      sec.pieces.push_back({Piece::kDigits, "General"});
      i += 6;
    } else if (kit::AsciiLower(s.substr(i, 5)) == "am/pm") {
      sec.date = sec.ampm = true;
      sec.pieces.push_back({Piece::kDate, "AM/PM"});
      i += 4;
    } else if (kit::AsciiLower(s.substr(i, 3)) == "a/p") {
      sec.date = sec.ampm = true;
      sec.pieces.push_back({Piece::kDate, "A/P"});
      i += 2;
    } else if (IsDateLetter(c)) {
      size_t n = 1;
      while (i + n < s.size() && std::tolower(static_cast<unsigned char>(s[i + n])) == lower) ++n;
      sec.date = true;
      sec.pieces.push_back({Piece::kDate, std::string(n, lower)});
      i += n - 1;
    } else if (c == '0' || c == '#' || c == '?' ||
               ((c == '.' || c == ',') && i + 1 < s.size() && (s[i + 1] == '0' || s[i + 1] == '#' || s[i + 1] == '?')) ||
               (c == ',' && !sec.pieces.empty() && sec.pieces.back().kind == Piece::kDigits)) {
      if (sec.pieces.empty() || sec.pieces.back().kind != Piece::kDigits) sec.pieces.push_back({Piece::kDigits, ""});
      sec.pieces.back().text += c;
      // The exponent belongs to the run: "E+00".
      if (i + 2 < s.size() && (s[i + 1] == 'E' || s[i + 1] == 'e') && (s[i + 2] == '+' || s[i + 2] == '-')) {
        sec.pieces.back().text += "E";
        sec.pieces.back().text += s[i + 2];
        i += 2;
      }
    } else if (c == '%') {
      ++sec.percent;
      literal("%");
    } else if (c == '@') {
      sec.text_only = true;
    } else {
      size_t n = 1;
      while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
      literal(s.substr(i, n));
      i += n - 1;
    }
  }
  // "m" means minutes after an hour or before a second.
  for (size_t k = 0; k < sec.pieces.size(); ++k) {
    Piece& p = sec.pieces[k];
    if (p.kind != Piece::kDate || p.text[0] != 'm' || p.text.size() > 2) continue;
    for (size_t b = k; b-- > 0;) {
      if (sec.pieces[b].kind != Piece::kDate) continue;
      p.minutes = sec.pieces[b].text[0] == 'h' || sec.pieces[b].text == "[h]";
      break;
    }
    for (size_t a = k + 1; !p.minutes && a < sec.pieces.size(); ++a) {
      if (sec.pieces[a].kind != Piece::kDate) continue;
      p.minutes = sec.pieces[a].text[0] == 's' || sec.pieces[a].text == "[s]";
      break;
    }
  }
  return sec;
}

// Digits of a non-negative integer with "," every three.
std::string Group(std::string digits) {
  std::string out;
  int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    out += digits[static_cast<size_t>(i)];
    if ((n - i - 1) % 3 == 0 && i != n - 1) out += ',';
  }
  return out;
}

// A non-negative number through one digit run.
std::string FormatDigits(double v, std::string_view run) {
  if (run == "General") return GeneralNumber(v);
  size_t e = run.find('E');
  std::string_view mant = run.substr(0, e);
  size_t dot = mant.find('.');
  std::string_view int_part = mant.substr(0, dot);
  std::string_view frac_part = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  int decimals = 0;
  for (char c : frac_part) decimals += c == '0' || c == '#' || c == '?';
  int min_int = 0;
  for (char c : int_part) min_int += c == '0';
  bool thousands = false;
  // Commas at the end of the integer part scale by a thousand each.
  std::string_view ip = int_part;
  while (!ip.empty() && ip.back() == ',' && dot == std::string_view::npos) {
    v /= 1000;
    ip.remove_suffix(1);
  }
  thousands = ip.find(',') != std::string_view::npos;
  if (e != std::string_view::npos) {
    int exp_digits = static_cast<int>(run.size() - e - 2);
    std::string s = fmt::format("{:.{}E}", v, decimals);
    size_t epos = s.find('E');
    std::string m = s.substr(0, epos);
    int exp = std::atoi(s.c_str() + epos + 1);
    return fmt::format("{}E{}{:0{}}", m, exp < 0 ? '-' : '+', std::abs(exp), std::max(1, exp_digits));
  }
  // Half away from zero, as spreadsheets round.
  v *= 1 + 0x1p-50;
  std::string s = fmt::format("{:.{}f}", v, decimals);
  size_t sdot = s.find('.');
  std::string ints = s.substr(0, sdot);
  std::string frac = sdot == std::string::npos ? "" : s.substr(sdot + 1);
  // Optional decimals ("#") drop their trailing zeros.
  int required = 0;
  for (char c : frac_part) {
    if (c != '0') break;
    ++required;
  }
  while (static_cast<int>(frac.size()) > required && !frac.empty() && frac.back() == '0') frac.pop_back();
  if (ints == "0" && min_int == 0) ints.clear();
  while (static_cast<int>(ints.size()) < min_int) ints.insert(ints.begin(), '0');
  if (thousands) ints = Group(ints);
  return frac.empty() ? ints : ints + "." + frac;
}

// Days from 1970-01-01 to a civil date, and back.
void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};

bool FormatDate(double v, const Section& sec, bool date1904, std::string& out) {
  if (v < 0 || v > kMaxSerialDay) return false;
  long long day = static_cast<long long>(std::floor(v));
  long long secs = std::llround((v - static_cast<double>(day)) * 86400);
  if (secs >= 86400) {
    ++day;
    secs -= 86400;
  }
  long long y = 1900;
  unsigned m = 1, d = 0;
  int weekday = 0;
  if (date1904) {
    // Day 0 is 1904-01-01, which is 24107 days after 1970-01-01 backwards.
    CivilFromDays(day - 24107, y, m, d);
    weekday = static_cast<int>(((day - 24107) % 7 + 7 + 4) % 7);
  } else if (day == 60) {
    // The 1900 system counts a 29 February 1900 that never was.
    y = 1900, m = 2, d = 29;
    weekday = 3;
  } else if (day == 0) {
    y = 1900, m = 1, d = 0;
    weekday = 6;
  } else {
    long long unix_day = day - 25569 + (day < 60 ? 1 : 0);
    CivilFromDays(unix_day, y, m, d);
    // Before the day that never was, the weekdays are one behind too.
    weekday = static_cast<int>((unix_day % 7 + 7 + 4 - (day < 60 ? 1 : 0)) % 7);
  }
  long long total_secs = day * 86400 + secs;
  long long hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;
  for (const Piece& p : sec.pieces) {
    if (p.kind != Piece::kDate) {
      out += p.text;
      continue;
    }
    const std::string& t = p.text;
    size_t n = t.size();
    if (t == "AM/PM") {
      out += hour < 12 ? "AM" : "PM";
    } else if (t == "A/P") {
      out += hour < 12 ? "A" : "P";
    } else if (t[0] == '[') {
      long long elapsed = t[1] == 'h' ? total_secs / 3600 : t[1] == 'm' ? total_secs / 60 : total_secs;
      out += fmt::format("{:0{}}", elapsed, static_cast<int>(std::min<size_t>(n - 2, 10)));
    } else if (t[0] == 'y') {
      out += n <= 2 ? fmt::format("{:02}", y % 100) : fmt::format("{}", y);
    } else if (t[0] == 'm' && p.minutes) {
      out += n == 1 ? fmt::format("{}", minute) : fmt::format("{:02}", minute);
    } else if (t[0] == 'm') {
      if (n == 1) out += fmt::format("{}", m);
      else if (n == 2) out += fmt::format("{:02}", m);
      else if (n == 3) out += kMonths[m - 1].substr(0, 3);
      else if (n == 5) out += kMonths[m - 1].substr(0, 1);
      else out += kMonths[m - 1];
    } else if (t[0] == 'd') {
      if (n == 1) out += fmt::format("{}", d);
      else if (n == 2) out += fmt::format("{:02}", d);
      else if (n == 3) out += kDays[static_cast<size_t>(weekday)].substr(0, 3);
      else out += kDays[static_cast<size_t>(weekday)];
    } else if (t[0] == 'h') {
      long long h = hour;
      if (sec.ampm) h = h % 12 == 0 ? 12 : h % 12;
      out += n == 1 ? fmt::format("{}", h) : fmt::format("{:02}", h);
    } else if (t[0] == 's') {
      out += n == 1 ? fmt::format("{}", second) : fmt::format("{:02}", second);
    }
  }
  return true;
}

}  // namespace

std::string GeneralNumber(double v) {
  if (!std::isfinite(v)) return "#NUM!";
  if (v == 0) return "0";
  std::string s = fmt::format("{:.15G}", v);
  double a = std::fabs(v);
  if (s.find('E') != std::string::npos && a >= 1e-10 && a < 1e15) {
    // Plain digits where they stay short.
    s = fmt::format("{:.{}f}", v, std::clamp(15 - static_cast<int>(std::floor(std::log10(a))) - 1, 0, 25));
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
  }
  return s;
}

std::string_view NumberFormatCode(int id, const std::map<int, std::string>& custom) {
  if (auto it = custom.find(id); it != custom.end()) return it->second;
  return BuiltinFormat(id);
}

std::string FormatNumber(double v, std::string_view code, bool date1904) {
  if (code.size() > kMaxFormatCode || kit::AsciiLower(code) == "general" || code.empty()) return GeneralNumber(v);
  if (!std::isfinite(v)) return "#NUM!";
  std::vector<std::string> sections = SplitSections(code);
  // Positive;negative;zero;text: a negative number in its own section
  // shows without its sign.
  size_t pick = 0;
  bool sign = v < 0;
  if (sections.size() >= 2 && v < 0) {
    pick = 1;
    sign = false;
  } else if (sections.size() >= 3 && v == 0) {
    pick = 2;
  }
  // An empty section hides its numbers (";;;" hides all).
  if (sections.size() > 1 && sections[pick].empty()) return "";
  Section sec = ParseSection(sections[pick]);
  std::string out;
  if (sec.date) {
    if (FormatDate(v, sec, date1904, out)) return out;
    return GeneralNumber(v);
  }
  bool has_digits = false;
  for (const Piece& p : sec.pieces) has_digits = has_digits || p.kind == Piece::kDigits;
  if (!has_digits) {
    if (sec.text_only || sec.pieces.empty()) return GeneralNumber(v);
    // Literal text only: the text is what shows.
    for (const Piece& p : sec.pieces) out += p.text;
    return out;
  }
  double a = std::fabs(v) * std::pow(100.0, std::min(sec.percent, 3));
  if (!std::isfinite(a)) return "#NUM!";  // scaled past the largest number
  bool first = true;
  std::string digits;
  for (const Piece& p : sec.pieces) {
    if (p.kind == Piece::kLiteral) {
      out += p.text;
    } else if (p.kind == Piece::kDigits && first) {
      digits = FormatDigits(a, p.text);
      out += digits;
      first = false;
    }
  }
  // A number that rounds to zero shows no minus sign.
  bool zero = digits.find_first_not_of("0.,") == std::string::npos;
  return (sign && !zero ? "-" : "") + out;
}

}  // namespace internal::doctext::detail
