// Formulas as a workbook stores them (no leading '='), cut into tokens: what
// a reference is, which sheet it names and where it stands in the text, so
// that edits touch references and never string literals, functions or names
// that merely look alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantrel::platform::ooxml {

struct FormulaToken {
  enum class Kind {
    Number,
    String,     // "text", quotes included
    Bool,       // TRUE, FALSE
    Error,      // #REF!, #N/A, ...
    Ref,        // A1, $A$1, A1:B2, A:C, 3:5, each maybe behind a sheet prefix
    Name,       // a defined name, maybe behind a sheet prefix
    Function,   // a name followed by '(' (the parenthesis is a token of its own)
    StructRef,  // Table1[Column], [@Column]
    Operator,   // + - * / ^ & = <> <= >= < > % : @ # and a union's or argument's ,
    Open,       // (
    Close,      // )
    Array,      // { } ; of an array constant
  };
  Kind kind;
  std::string_view text;  // the whole token as written, sheet prefix included
  // A sheet-qualified Ref, Name or Error: the prefix as written, without the
  // '!', and the sheet names it holds (lastSheet for a 3-D range Sheet1:Sheet3).
  std::string_view prefix;
  std::string sheet, lastSheet;
  bool external = false;  // the prefix names another workbook ([1]Sheet1!A1)
};

// The tokens in order; white space between them is not a token. Fails on an
// unclosed string, quoted name or bracket.
Result<std::vector<FormulaToken>> TokenizeFormula(std::string_view formula);

// The sheet name as a reference writes it: quoted when it needs to be (not a
// plain word, starts with a digit, reads as a cell, a row-column reference or
// a truth value), an embedded apostrophe doubled.
std::string QuoteSheetName(std::string_view name);

// The formula with every reference to the sheet `from` (letter case aside)
// naming `to` instead; references to other workbooks stay. Nothing when the
// formula names no such sheet, or can't be tokenized.
std::optional<std::string> RenameSheetInFormula(std::string_view formula, std::string_view from,
                                                std::string_view to);

}  // namespace vantrel::platform::ooxml
