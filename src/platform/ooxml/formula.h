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

// A structural edit of one sheet: `count` rows (or columns) inserted before
// `at` when count is positive, -count of them removed from `at` on when it is
// negative. Positions count from 1.
struct SheetShift {
  std::string sheet;
  bool columns = false;
  int at = 1;
  int count = 0;
};

// Where the positions lo..hi (lo <= hi) of the edited axis end up: a span
// cut by a removal shrinks, one inside it is gone (nothing), one pushed past
// the last position is gone too unless only its end is (then it ends there).
std::optional<std::pair<int, int>> ShiftSpan(int lo, int hi, const SheetShift& shift);

// An area as a sheet writes it in ref and sqref attributes (A1, $A$1:B2, A:C,
// 3:5), moved by the edit of its own sheet: the same text when it does not
// move, nothing when the edit removes it or the text is no area.
std::optional<std::string> ShiftArea(std::string_view area, const SheetShift& shift);

// A space-separated list of areas moved by the edit; "" when every one is gone.
std::string ShiftAreaList(std::string_view areas, const SheetShift& shift);

// The formula of a part on the sheet `host` ("" for a workbook-level one,
// where only sheet-qualified references count) with every reference into
// the edited sheet moved; a reference into a removed area becomes #REF!.
// Nothing when nothing changes or the formula can't be tokenized.
std::optional<std::string> ShiftFormula(std::string_view formula, std::string_view host,
                                        const SheetShift& shift);

// Whether the formula holds a reference into the edited sheet as seen from
// `host` (an untokenizable formula counts as one).
bool FormulaRefersTo(std::string_view formula, std::string_view host, std::string_view sheet);

// The formula as it reads when copied dRows down and dCols right: relative
// parts of references move, absolute ones stay; one moved off the sheet is
// #REF!. Nothing when the formula can't be tokenized.
std::optional<std::string> TranslateFormula(std::string_view formula, int dRows, int dCols);

}  // namespace vantrel::platform::ooxml
