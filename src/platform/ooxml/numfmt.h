// Number formats: the text a spreadsheet shows for a stored value under a
// format code (built-in ids 0-49 or a custom code with up to four sections:
// positive; negative; zero; text).
#pragma once

#include <string>
#include <string_view>

namespace vantrel::platform::ooxml {

// The code of a built-in format id; "General" for ids without one.
std::string_view BuiltinNumFmt(int id);

// The value under the code; date1904 picks the workbook's date system.
std::string FormatNumber(double value, std::string_view code, bool date1904 = false);
// A text value under the code's text section ("@" and literals); the text
// itself when the code has none.
std::string FormatText(std::string_view text, std::string_view code);
// The value as the General format shows it.
std::string GeneralNumber(double value);

}  // namespace vantrel::platform::ooxml
