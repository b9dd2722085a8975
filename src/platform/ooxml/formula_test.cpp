/*
 * Runs the formula functions through tables of cases, one table to a test: a row holds the input
 * and the expected result, and a loop compares the two, naming the input when they differ. Tokens
 * are flattened to short strings by show() so that a whole token list can be compared and printed
 * at once. The edit tests build their SheetShift values first and let the rows point at them. No
 * state is kept between tests. Where a row expects std::nullopt, it stands for an unchanged
 * formula and for one that can't be tokenized alike.
 */
#include "platform/ooxml/formula.h"

#include <gtest/gtest.h>

namespace vantrel::platform::ooxml {
namespace {

using Kind = FormulaToken::Kind;

// A token as kind letter and text, with its sheets after a '|' when qualified:
// R reference, N name, F function, S string, E error, B truth value, # number,
// T structured reference, o anything else.
std::string show(const FormulaToken& t) {
  // Operators, parentheses and array marks keep this letter, so a case can tell them apart by
  // their text but not by their kind.
  char k = 'o';
  switch (t.kind) {
    case Kind::Ref:
      k = 'R';
      break;
    case Kind::Name:
      k = 'N';
      break;
    case Kind::Function:
      k = 'F';
      break;
    case Kind::String:
      k = 'S';
      break;
    case Kind::Error:
      k = 'E';
      break;
    case Kind::Bool:
      k = 'B';
      break;
    case Kind::Number:
      k = '#';
      break;
    case Kind::StructRef:
      k = 'T';
      break;
    default:
      break;
  }
  // A qualified reference shows its prefix twice, as written in the text and as decoded sheet
  // names after the '|'. 'My ''Q'' Data'!A1 thus ends in |My 'Q' Data, which checks that quotes
  // are removed and doubled apostrophes halved.
  std::string out = std::string(1, k) + std::string(t.text);
  if (!t.prefix.empty()) {
    out += "|" + t.sheet;
    if (!t.lastSheet.empty()) out += ":" + t.lastSheet;
    if (t.external) out += "|ext";
  }
  return out;
}

TEST(Formula, Tokens) {
  // What follows a word, or the size of its parts, decides its kind: LOG10 is a function because a
  // '(' comes next, while TAX2019 is a reference, as column TAX lies before the last column XFD.
  struct Case {
    const char* formula;
    std::vector<std::string> tokens;  // empty: refused
  } cases[] = {
      {"SUM(Sheet1!A1:B2,$C$3)", {"FSUM", "o(", "RSheet1!A1:B2|Sheet1", "o,", "R$C$3", "o)"}},
      {"'My ''Q'' Data'!A1&\"Data!A1\"", {"R'My ''Q'' Data'!A1|My 'Q' Data", "o&", "S\"Data!A1\""}},
      {"SUM(Jan:Mar!B2)+SUM('Q 1:Q 4'!$A:$A)",
       {"FSUM", "o(", "RJan:Mar!B2|Jan:Mar", "o)", "o+", "FSUM", "o(", "R'Q 1:Q 4'!$A:$A|Q 1:Q 4",
        "o)"}},
      {"[1]Sheet1!A1+'C:\\x\\[b.xlsx]S'!B2",
       {"R[1]Sheet1!A1|Sheet1|ext", "o+", "R'C:\\x\\[b.xlsx]S'!B2|C:\\x\\[b.xlsx]S|ext"}},
      {"Data!Total*Total+Data!#REF!",
       {"NData!Total|Data", "o*", "NTotal", "o+", "EData!#REF!|Data"}},
      {"IF(A1<>\"\",TRUE,#N/A)",
       {"FIF", "o(", "RA1", "o<>", "S\"\"", "o,", "BTRUE", "o,", "E#N/A", "o)"}},
      {"Table1[[#This Row],[Qty]]*[@Price]", {"TTable1[[#This Row],[Qty]]", "o*", "T[@Price]"}},
      {"SUM(3:5)+1.5E+3-{1,2;3,4}",
       {"FSUM", "o(", "R3:5", "o)", "o+", "#1.5E+3", "o-", "o{", "#1", "o,", "#2", "o;", "#3", "o,",
        "#4", "o}"}},
      {"LOG10(A1)>=TAX2019", {"FLOG10", "o(", "RA1", "o)", "o>=", "RTAX2019"}},
      {"\"unclosed", {}},
      {"'no bang'+1", {}},
      {"'unclosed!A1", {}},
      {"Table1[Qty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    auto got = TokenizeFormula(c.formula);
    // An empty list means the tokenizer must fail, so a formula that rightly yields no tokens
    // can't be written as a row here.
    if (c.tokens.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    // ASSERT ends the whole test at the first formula refused by mistake, because the loop below
    // reads *got; the rows after it don't run then.
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> shown;
    for (const auto& t : *got) shown.push_back(show(t));
    EXPECT_EQ(shown, c.tokens);
  }
}

// The pair xfd1048576 and XFE1 marks the edge: the first is the last cell of a sheet, in any
// letter case, and needs quotes, the second lies one column past it and is a plain word.
TEST(Formula, SheetNamesAreQuotedWhenTheyNeedIt) {
  struct Case {
    const char* name;
    const char* written;
  } cases[] = {
      {"Data", "Data"},
      {"Data_2.x", "Data_2.x"},
      {"My Data", "'My Data'"},
      {"Bob's", "'Bob''s'"},
      {"2024", "'2024'"},
      {"A1", "'A1'"},
      {"xfd1048576", "'xfd1048576'"},
      {"XFE1", "XFE1"},
      {"R1C1", "'R1C1'"},
      {"r", "'r'"},
      {"C12", "'C12'"},
      {"true", "'true'"},
      {"A-B", "'A-B'"},
      {"数据", "'数据'"},
      {"Rates", "Rates"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteSheetName(c.name), c.written) << c.name;
}

// A 3-D prefix is quoted as a whole: renaming Data to New Name in Data:Other gives 'New
// Name:Other', not two quoted names. Quotes the new name doesn't need are dropped, as in 'Data'!A1
// to Facts!A1.
TEST(Formula, RenamingASheetRewritesOnlyItsReferences) {
  struct Case {
    const char* formula;
    const char* from;
    const char* to;
    std::optional<std::string> want;  // nothing: unchanged
  } cases[] = {
      {"Data!A1*2+data!B1", "Data", "My Data", "'My Data'!A1*2+'My Data'!B1"},
      {"'Data'!A1", "Data", "Facts", "Facts!A1"},
      {"SUM(Data:Other!A1)+SUM(First:Data!B2)", "Data", "New Name",
       "SUM('New Name:Other'!A1)+SUM('First:New Name'!B2)"},
      {"SUM(Data:Other!A1)", "Data", "Plain", "SUM(Plain:Other!A1)"},
      {"\"Data!A1\"&Data&Data(1)&DataX!A1", "Data", "Facts", std::nullopt},
      {"SUM(SUM!A1)+SUM", "SUM", "Total", "SUM(Total!A1)+SUM"},
      {"[1]Data!A1+Data!A1", "Data", "Bob's", "[1]Data!A1+'Bob''s'!A1"},
      {"'Bob''s'!$A$1:$B$2", "Bob's", "Data", "Data!$A$1:$B$2"},
      {"Data!#REF!+Data!Total", "Data", "2024", "'2024'!#REF!+'2024'!Total"},
      {"'unclosed", "Data", "Facts", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(RenameSheetInFormula(c.formula, c.from, c.to), c.want);
  }
}

// Row and column edits of the sheet Data, seen from formulas on Data itself
// (unqualified references count) or on Other (only Data! ones do).
TEST(Formula, StructuralEditsMoveReferences) {
  // A count of -3 at 5 takes out rows 5, 6 and 7, so row 8 becomes 5 and A4:A9 ends at 9 - 3 = 6.
  // Two columns inserted at 3 turn C into E and leave B alone.
  const SheetShift remove5to7{"Data", false, 5, -3}, insert2AtC{"Data", true, 3, 2},
      insert3At2{"Data", false, 2, 3}, removeColB{"Data", true, 2, -1};
  struct Case {
    const char* formula;
    const char* host;
    const SheetShift* shift;
    std::optional<std::string> want;  // nothing: unchanged
  } cases[] = {
      {"SUM(A8:A9)", "Data", &remove5to7, "SUM(A5:A6)"},
      {"A6", "Data", &remove5to7, "#REF!"},
      {"SUM(A4:A9)+A4", "Data", &remove5to7, "SUM(A4:A6)+A4"},
      {"SUM(A6:B7)", "Data", &remove5to7, "SUM(#REF!)"},
      {"SUM(A6:A10)", "Data", &remove5to7, "SUM(A5:A7)"},
      {"$B$10*2", "data", &remove5to7, "$B$7*2"},
      {"SUM(A:A)+SUM(3:9)+SUM($6:$6)", "Data", &remove5to7, "SUM(A:A)+SUM(3:6)+SUM(#REF!)"},
      {"Data!A8+A8", "Other", &remove5to7, "Data!A5+A8"},
      {"'Data'!A8:B9", "Other", &remove5to7, "'Data'!A5:B6"},
      {"Data!A6", "", &remove5to7, "Data!#REF!"},
      {"A8", "", &remove5to7, std::nullopt},
      {"\"A8\"&Data!Total&[1]Data!A8&SUM(Data:Other!A8)", "Data", &remove5to7, std::nullopt},
      {"A2+Table1[Qty]", "Data", &remove5to7, std::nullopt},
      {"C1+$B2+D5:E6+B:C+C:D+2:3", "Data", &insert2AtC, "E1+$B2+F5:G6+B:E+E:F+2:3"},
      {"SUM(A1:A1048576)+A1048575", "Data", &insert3At2, "SUM(A1:A1048576)+#REF!"},
      {"B1:C1+B1+A1:B1", "Data", &removeColB, "B1:B1+#REF!+A1:A1"},
      {"XFD1+Data!XFC1", "Other", &insert2AtC, "XFD1+Data!#REF!"},
      {"'unclosed", "Data", &remove5to7, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(ShiftFormula(c.formula, c.host, *c.shift), c.want);
  }
}

TEST(Formula, AreasOfRefAttributesMove) {
  // In "A5:B7 D8 E2:E6" the first area lies inside the removed rows and drops out, D8 moves to D5,
  // and E2:E6 loses rows 5 and 6 and ends at E4. A word that is no area stays in the list as it
  // was.
  const SheetShift remove5to7{"Data", false, 5, -3}, insertAtB{"Data", true, 2, 1};
  struct Case {
    const char* areas;
    const SheetShift* shift;
    const char* want;
  } cases[] = {
      {"A1:C10", &remove5to7, "A1:C7"},
      {"A5:B7", &remove5to7, ""},
      {"A5:B7 D8 E2:E6", &remove5to7, "D5 E2:E4"},
      {"B2:XFD2", &insertAtB, "C2:XFD2"},
      {"XFD1", &insertAtB, ""},
      {"A1 bogus", &insertAtB, "A1 bogus"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShiftAreaList(c.areas, *c.shift), c.want) << c.areas;
}

TEST(Formula, CopiedFormulasMoveTheirRelativeParts) {
  // Two rows down and one column right, A1 becomes B3, B$2 becomes C$2 and $C3 becomes $C5. One
  // row up from A1 would be row 0, hence #REF!.
  struct Case {
    const char* formula;
    int rows, cols;
    const char* want;
  } cases[] = {
      {"A1*$B$1+B$2+$C3", 2, 1, "B3*$B$1+C$2+$C5"},
      {"SUM(A:A)+Other!A1", 1, 1, "SUM(B:B)+Other!B2"},
      {"A1+\"A1\"", -1, 0, "#REF!+\"A1\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TranslateFormula(c.formula, c.rows, c.cols), c.want) << c.formula;
  }
}

}  // namespace
}  // namespace vantrel::platform::ooxml
