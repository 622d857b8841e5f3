/*
 * Checks that enable_internal_db turns the first exact "InternalDB:\n  Enabled: false" in a text
 * into its true form and leaves the other bytes alone. A table of before and after texts runs
 * through one parameterized test, which joins the returned pieces and compares the whole result.
 * Two further tests look at the outer pieces' addresses and at the lengths of the two constants.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal_db_switch.hpp"

namespace {

using namespace std::string_literals;

std::string joined(const eidb::Pieces& pieces) {
  std::string out;
  for (const auto piece : pieces) {
    out.append(piece);
  }
  return out;
}

struct SwitchCase {
  const char* name;
  // A std::string keeps its length, so the NUL bytes of the NulAndBom case survive; a C string
  // would end at the first.
  std::string before;
  std::string after;
};

const std::string Off = "InternalDB:\n  Enabled: false";
const std::string On = "InternalDB:\n  Enabled: true";

class EnableInternalDb : public testing::TestWithParam<SwitchCase> {};

TEST_P(EnableInternalDb, SwitchesFirstOccurrenceByteForByte) {
  const SwitchCase& c = GetParam();
  EXPECT_EQ(joined(eidb::enable_internal_db(c.before)), c.after);
}

// Near misses must come back unchanged: Prefix holds 27 of the 28 bytes and ends in "fals". Each
// name becomes part of a test name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, EnableInternalDb,
    testing::Values(
        SwitchCase{"Alone", Off, On},
        SwitchCase{"InText", "a: 1\n" + Off + "\nb: 2\n", "a: 1\n" + On + "\nb: 2\n"},
        SwitchCase{"AtEnd", "x" + Off, "x" + On},
        SwitchCase{"OnlyFirst", Off + Off + Off, On + Off + Off},
        SwitchCase{"Empty", "", ""},
        SwitchCase{"Enabled", On, On},
        SwitchCase{"Prefix", Off.substr(0, 27), Off.substr(0, 27)},
        SwitchCase{"Crlf", "InternalDB:\r\n  Enabled: false", "InternalDB:\r\n  Enabled: false"},
        SwitchCase{"Tab", "InternalDB:\n\tEnabled: false", "InternalDB:\n\tEnabled: false"},
        SwitchCase{"Case", "InternalDB:\n  Enabled: False", "InternalDB:\n  Enabled: False"},
        SwitchCase{"NulAndBom", "\xEF\xBB\xBF\0"s + Off + "\0\xFF"s, "\xEF\xBB\xBF\0"s + On + "\0\xFF"s},
        SwitchCase{"Unanchored", "XInternalDB:\n  Enabled: falsey", "XInternalDB:\n  Enabled: truey"},
        SwitchCase{"OverlapRestart", "InternalDB:\n  InternalDB:\n  Enabled: false",
                   "InternalDB:\n  InternalDB:\n  Enabled: true"}),
    [](const testing::TestParamInfo<SwitchCase>& param_info) { return std::string(param_info.param.name); });

TEST(EnableInternalDbPieces, PointIntoTheTextInsteadOfCopyingIt) {
  const std::string text = "head\n" + Off + "\ntail";
  const eidb::Pieces pieces = eidb::enable_internal_db(text);
  EXPECT_EQ(pieces[0].data(), text.data());
  EXPECT_EQ(pieces[1], eidb::EnabledText);
  // The tail starts at 5 + 28 = 33, past "head\n" and the replaced text, counted in the original
  // and not in the shorter result.
  EXPECT_EQ(pieces[2].data(), text.data() + 5 + Off.size());
}

TEST(EnableInternalDbPieces, ConstantsAreTheExactBytes) {
  EXPECT_EQ(eidb::DisabledText.size(), 28u);
  EXPECT_EQ(eidb::EnabledText.size(), 27u);
}

}  // namespace
