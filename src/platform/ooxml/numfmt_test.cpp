/*
 * Runs the number formatter over tables of a value, a format code and the text expected for it.
 * Numbers, date serials in both date systems, and built-in ids with text values are tested apart.
 * Rows are checked with EXPECT_EQ, so one mismatch does not stop the rows after it, and the code
 * is streamed into the message to tell which row failed.
 */
#include "platform/ooxml/numfmt.h"

#include <gtest/gtest.h>

namespace vantrel::platform::ooxml {
namespace {

// Halves round away from zero, so 2.5 under "0" is 3. A trailing comma divides by a thousand, so
// 1234567 under "#,##0," becomes 1234.567 and shows as 1,235. A negative that rounds to zero loses
// its sign, as -0.001 does under "0.00".
TEST(NumFmt, NumbersUnderCodes) {
  struct Case {
    double v;
    const char* code;
    const char* want;
  } cases[] = {
      {42, "General", "42"},
      {0.1, "General", "0.1"},
      {0.1 + 0.2, "General", "0.3"},
      {1e20, "General", "1E+20"},
      {-3.5, "General", "-3.5"},
      {3.14159, "0.00", "3.14"},
      {2.5, "0", "3"},
      {1234567.891, "#,##0.00", "1,234,567.89"},
      {-1234.5, "#,##0", "-1,235"},
      {999.999, "#,##0.00", "1,000.00"},
      {5, "0,000", "0,005"},
      {0.5, "#.00", ".50"},
      {1, "0.##", "1."},
      {1.5, "0.0#", "1.5"},
      {0.1234, "0%", "12%"},
      {0.12345, "0.00%", "12.35%"},
      {12345, "0.00E+00", "1.23E+04"},
      {0.00012, "0.00E+00", "1.20E-04"},
      {12345, "##0.0E+0", "12.3E+3"},
      {1234567, "#,##0,", "1,235"},
      {1234567, "0.0,,\"M\"", "1.2M"},
      {5551234, "000-0000", "555-1234"},
      {-5, "0;(0)", "(5)"},
      {0, "0;(0);\"zero\"", "zero"},
      {-0.001, "0.00", "0.00"},
      {1234.5, "$#,##0.00_);($#,##0.00)", "$1,234.50 "},
      {-1234.5, "$#,##0.00_);[Red]($#,##0.00)", "($1,234.50)"},
      {1234.5, "[$€-407]#,##0.00", "€1,234.50"},
      {0, "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)", " - "},
      {1.25, "# ?/?", "1 1/4"},
      {0.5, "?/?", "1/2"},
      {150, "[>100]\"big\";\"small\"", "big"},
      {50, "[>100]\"big\";\"small\"", "small"},
      {7, "\"No. \"0", "No. 7"},
      {7, "0\\x", "7x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNumber(c.v, c.code), c.want) << c.v << " under " << c.code;
  }
}

// The 1900 system counts a 29 February 1900 that did not exist, so serials 59, 60 and 61 pin both
// sides of it. Serial 0 of the 1904 system is 1462 days later, which makes 43894 there the same
// day as 45356 here. The last row is under a tenth of a second short of midnight, so rounding has
// to carry into the date.
TEST(NumFmt, DatesAndTimes) {
  // 45356 is 2024-03-05 in the 1900 system; .75 is 18:00.
  struct Case {
    double v;
    const char* code;
    bool d1904;
    const char* want;
  } cases[] = {
      {45356, "yyyy-mm-dd", false, "2024-03-05"},
      {45356, "mm-dd-yy", false, "03-05-24"},
      {45356, "d-mmm-yy", false, "5-Mar-24"},
      {45356, "dddd, mmmm d, yyyy", false, "Tuesday, March 5, 2024"},
      {45356, "mmmmm", false, "M"},
      {45356.75, "yyyy-mm-dd h:mm:ss", false, "2024-03-05 18:00:00"},
      {45356.75, "h:mm AM/PM", false, "6:00 PM"},
      {45356.25, "hh:mm a/p", false, "06:00 a"},
      {0.5 + 30.0 / 86400, "h:mm:ss", false, "12:00:30"},
      {1.5, "[h]:mm:ss", false, "36:00:00"},
      {0.0001, "mm:ss.0", false, "00:08.6"},
      {60, "yyyy-mm-dd", false, "1900-02-29"},
      {59, "yyyy-mm-dd", false, "1900-02-28"},
      {61, "yyyy-mm-dd", false, "1900-03-01"},
      {1, "yyyy-mm-dd", false, "1900-01-01"},
      {0, "yyyy-mm-dd", true, "1904-01-01"},
      {43894, "yyyy-mm-dd", true, "2024-03-05"},
      {45356, "yyyy\"年\"m\"月\"d\"日\"", false, "2024年3月5日"},
      {45356.75, "上午/下午h\"时\"mm\"分\"", false, "下午6时00分"},
      {45356.999999, "yyyy-mm-dd hh:mm:ss", false, "2024-03-06 00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNumber(c.v, c.code, c.d1904), c.want) << c.v << " under " << c.code;
  }
}

TEST(NumFmt, BuiltinIdsAndText) {
  EXPECT_EQ(BuiltinNumFmt(0), "General");
  EXPECT_EQ(FormatNumber(45356, BuiltinNumFmt(14)), "03-05-24");
  EXPECT_EQ(FormatNumber(0.256, BuiltinNumFmt(10)), "25.60%");
  EXPECT_EQ(FormatNumber(1234.5, BuiltinNumFmt(4)), "1,234.50");
  // 1.75 days is 42 hours: elapsed hours do not wrap at 24.
  EXPECT_EQ(FormatNumber(1.75, BuiltinNumFmt(46)), "42:00:00");
  // Id 49 is the text format, under which a number shows as General would show it.
  EXPECT_EQ(FormatNumber(42, BuiltinNumFmt(49)), "42");
  // Ids without a code of their own show as General.
  EXPECT_EQ(BuiltinNumFmt(23), "General");
  EXPECT_EQ(BuiltinNumFmt(200), "General");

  struct Case {
    const char* text;
    const char* code;
    const char* want;
  } texts[] = {
      {"abc", "General", "abc"},
      {"abc", "@", "abc"},
      {"abc", "0.00;-0.00;0;\"Text: \"@", "Text: abc"},
      {"abc", "\"[\"@\"]\"", "[abc]"},
      {"abc", "0.00", "abc"},
  };
  for (const auto& c : texts) EXPECT_EQ(FormatText(c.text, c.code), c.want) << c.code;
}

}  // namespace
}  // namespace vantrel::platform::ooxml
