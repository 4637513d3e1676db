/*
 * Table-driven checks of FormatNumber and NumberFormatCode. The first test feeds a serial number
 * and a format code straight to FormatNumber and compares the whole string; the second resolves
 * format ids to codes first, then passes some of those codes on, which is the path a workbook cell
 * takes. The tests share no state, so cases can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include "internal/doctext/detail.h"

namespace internal::doctext::detail {
namespace {

TEST(NumberFormatTest, ShowsNumbersAsASpreadsheetDoes) {
  // The last member defaults to false, so a row needs a fourth value only when it counts days from
  // 1904.
  struct Case {
    double v;
    std::string code;
    std::string shown;
    bool date1904 = false;
  };
  // Serial 60 must show as 1900-02-29, a day that never existed but that spreadsheets count; 59
  // and 61 pin its neighbours. The two date systems lie 1462 days apart, so 43904 with the 1904
  // flag and 45366 without it are both 2024-03-15. A negative date or one out of range falls back
  // to the plain number.
  const Case cases[] = {
      {45366, "yyyy\\-mm\\-dd", "2024-03-15"},
      {43904, "yyyy\\-mm\\-dd", "2024-03-15", true},
      {45261, "d\\ mmm\\ yyyy", "1 Dec 2023"},
      {45351.5732638889, "dd/mm/yyyy\\ hh:mm:ss", "29/02/2024 13:45:30"},
      {45366, "dddd, mmmm d, yy", "Friday, March 15, 24"},
      {45366, "mmmmm", "M"},
      {60, "yyyy-mm-dd", "1900-02-29"},
      {59, "yyyy-mm-dd", "1900-02-28"},
      {61, "yyyy-mm-dd", "1900-03-01"},
      {1, "yyyy-mm-dd ddd", "1900-01-01 Sun"},
      {0.354166666666667, "hh:mm", "08:30"},
      {0.75, "h:mm AM/PM", "6:00 PM"},
      {0.0, "h:mm am/pm", "12:00 AM"},
      {1.5, "[h]:mm:ss", "36:00:00"},
      {0.999999999, "hh:mm:ss", "00:00:00"},
      {-1, "yyyy-mm-dd", "-1"},
      {1e300, "yyyy-mm-dd", "1E+300"},
      {0.125, "0.00%", "12.50%"},
      {0.5, "0%", "50%"},
      {1234.5, "[$$-409]#,##0.00", "$1,234.50"},
      {99.9, "#,##0.00\\ [$€-407]", "99.90 €"},
      {-56.7, "[$¥-804]#,##0.00", "-¥56.70"},
      {1234567.891, "#,##0.00", "1,234,567.89"},
      {12000, "#,##0", "12,000"},
      {3.14159, "0.00", "3.14"},
      {1.005, "0.00", "1.01"},
      {2.5, "0", "3"},
      {-0.001, "0.00", "0.00"},
      {123456789, "0.00E+00", "1.23E+08"},
      {0.000123, "0.0E+0", "1.2E-4"},
      {1500000, "#,##0,,\"M\"", "2M"},
      {0.5, "#.##", ".5"},
      {7, "000", "007"},
      {-5, "#,##0;(#,##0)", "(5)"},
      {0, "0.00;-0.00;\"zero\"", "zero"},
      {-1234.5, "$#,##0.00_);[Red]($#,##0.00)", "($1,234.50)"},
      {42, "General", "42"},
      {0.1, "General", "0.1"},
      {1e-7, "General", "0.0000001"},
      {1e20, "General", "1E+20"},
      {0.354166666666667, "General", "0.354166666666667"},
      {42, "@", "42"},
      {-5, "General;-General", "-5"},
      {-5, "General;(General)", "(5)"},
      {5, "\"Total: \"General", "Total: 5"},
      {42, "\"n/a\"", "n/a"},
      // Hostile codes: unclosed quotes and brackets, endless runs, a code
      // past the spreadsheet's length limit.
      {5, "\"open", "open"},
      {5, "[$€", "€"},
      {45366, std::string(300, 'y'), "45366"},
      {45366, std::string(200, 'd'), "Friday"},
      {5, std::string(200, '0') + ".", std::string(199, '0') + "5."},
      {5, ";;;", ""},
      // A number that a percent scales past the largest double.
      {1e307, "0.0E+0%", "#NUM!"},
      {1e307, "0%", "#NUM!"},
  };
  for (const auto& c : cases) {
    // The code is cut to 40 characters in the failure message because some cases run to hundreds.
    EXPECT_EQ(FormatNumber(c.v, c.code, c.date1904), c.shown) << c.v << " " << c.code.substr(0, 40);
  }
}

TEST(NumberFormatTest, BuiltInFormatsAndTheWorkbooksOwn) {
  // Id 14 is also a built-in format, so this entry proves that the workbook's own code wins; with
  // an empty map the same id gives "m/d/yyyy". An id found in neither place, such as 999, gives
  // "General".
  const std::map<int, std::string> own = {{164, "yyyy-mm-dd"}, {14, "d.m.yyyy"}};
  EXPECT_EQ(NumberFormatCode(164, own), "yyyy-mm-dd");
  EXPECT_EQ(NumberFormatCode(14, own), "d.m.yyyy");
  EXPECT_EQ(NumberFormatCode(10, own), "0.00%");
  EXPECT_EQ(NumberFormatCode(14, {}), "m/d/yyyy");
  EXPECT_EQ(NumberFormatCode(999, {}), "General");
  EXPECT_EQ(FormatNumber(45366, NumberFormatCode(14, {}), false), "3/15/2024");
  EXPECT_EQ(FormatNumber(0.5, NumberFormatCode(9, {}), false), "50%");
}

}  // namespace
}  // namespace internal::doctext::detail
