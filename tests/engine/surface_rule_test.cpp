/*
 * Checks the surface rule against a table of lines, then checks the two number routines it uses to
 * rewrite fields. apply_rule looks at the fields after the last ".mat " in a line and answers
 * repaired, unchanged or field_table_full. Only repaired may write the output string; every test
 * presets that string to "untouched" so a stray write shows. As the cases expect, a twelve-field
 * line whose first fields read 4, whose tenth reads 7, and whose eighth and ninth are not -1 gets
 * 0 0 0 in front, and append_number rewrites each other field. read_number and append_number are
 * tested on their own, and a second pass must leave a repaired line alone.
 */
#include "glix/surface_rule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using glix::RuleOutcome;

// One row of the table. name becomes the test's name and line is fed to apply_rule. rebuilt is
// compared only when outcome is repaired, so the other rows leave it empty.
struct RuleCase {
    const char* name;
    std::string line;
    RuleOutcome outcome;
    std::string rebuilt; // expected text when repaired
};

// Prints a row by its name, so failures and test listings show the name instead of the struct's
// raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class RuleTable : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RuleTable, DecidesTheLine)
{
    const RuleCase& c = GetParam();
    // Preset so that a rule which writes to the buffer while answering unchanged or
    // field_table_full fails the else branch below.
    std::string rebuilt = "untouched";
    EXPECT_EQ(glix::apply_rule(c.line, rebuilt), c.outcome);
    if (c.outcome == RuleOutcome::repaired)
        EXPECT_EQ(rebuilt, c.rebuilt);
    else
        EXPECT_EQ(rebuilt, "untouched") << "an unchanged line must not touch the output buffer";
}

// Worked example: "  wall.mat 4 4 4 1 0 0.50 0 2 3 7.0 0 0" has twelve fields after ".mat ". Its
// tenth reads 7 and its eighth and ninth are 2 and 3, so the first three become 0, 0.50 is written
// .5 and 7.0 is written 7. "C04" reads as 0 because nothing is read as hex. A thirteenth field
// gives field_table_full, even an empty one after a trailing space; eleven fields give unchanged.
// The two byte-count rows are 28 or 29 x's plus 36 bytes, one on each side of 64.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleTable,
    ::testing::Values(
        RuleCase{"worked_example", "  wall.mat 4 4 4 1 0 0.50 0 2 3 7.0 0 0", RuleOutcome::repaired,
                 "  wall.mat 0 0 0 1 0 .5 0 2 3 7 0 0"},
        RuleCase{"editor_glix", "15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2", RuleOutcome::repaired,
                 "15metl3.mat 0 0 0 3 1 0 4 40 5 7 2 2"},
        RuleCase{"capital_material", "WALL.MAT 4 4 4 3 1 0 4 40 5 7 2 2", RuleOutcome::repaired,
                 "WALL.MAT 0 0 0 3 1 0 4 40 5 7 2 2"},
        RuleCase{"mixed_case_material", "Wall.MaT 4 4 4 3 1 0 4 40 5 7 2 2", RuleOutcome::repaired,
                 "Wall.MaT 0 0 0 3 1 0 4 40 5 7 2 2"},
        RuleCase{"float_forms_normalised", "a.mat 4.0 +4 4e0 0.8575 1.20 -0.25 4 0 0 7.000 1E+16 .00005",
                 RuleOutcome::repaired, "a.mat 0 0 0 .8575 1.2 -.25 4 0 0 7 1E+16 5E-05"},
        RuleCase{"minus_one_elsewhere_kept", "a.mat 4 4 4 -1 -1.0 0 4 40 5 7 -1 2", RuleOutcome::repaired,
                 "a.mat 0 0 0 -1 -1 0 4 40 5 7 -1 2"},
        RuleCase{"hex_flags_read_as_decimal", "a.mat 4 4 4 3 1 0 4 40 5 7 C04 80000007",
                 RuleOutcome::repaired, "a.mat 0 0 0 3 1 0 4 40 5 7 0 80000007"},
        RuleCase{"fields_after_last_mat", "x.mat y.MAT 4 4 4 3 1 0 4 40 5 7 2 2", RuleOutcome::repaired,
                 "x.mat y.MAT 0 0 0 3 1 0 4 40 5 7 2 2"},
        RuleCase{"leading_text_kept", "10: sky.mat 4 4 4 3 1 0 4 40 5 7 2 2", RuleOutcome::repaired,
                 "10: sky.mat 0 0 0 3 1 0 4 40 5 7 2 2"},
        RuleCase{"trailing_text_in_last_field", "a.mat 4 4 4 3 1 0 4 40 5 7 2 2abc", RuleOutcome::repaired,
                 "a.mat 0 0 0 3 1 0 4 40 5 7 2 2"},
        RuleCase{"tab_inside_field_ignored", "a.mat \t4 4 4 3 1 0 4 40 5 7 2 2", RuleOutcome::repaired,
                 "a.mat 0 0 0 3 1 0 4 40 5 7 2 2"},
        RuleCase{"solid_wall", "15metl3.mat 4 4 4 3 1 0 4 -1 -1 7 1 1", RuleOutcome::unchanged, ""},
        RuleCase{"slot8_minus_one", "a.mat 4 4 4 3 1 0 4 -1 5 7 2 2", RuleOutcome::unchanged, ""},
        RuleCase{"slot9_minus_one_float", "a.mat 4 4 4 3 1 0 4 40 -1.0 7 2 2", RuleOutcome::unchanged, ""},
        RuleCase{"proper_adjoin", "15metl3.mat 0 0 0 3 1 0 4 40 5 7 2 2", RuleOutcome::unchanged, ""},
        RuleCase{"slot10_not_seven", "a.mat 4 4 4 3 1 0 4 40 5 6 2 2", RuleOutcome::unchanged, ""},
        RuleCase{"slot2_not_four", "a.mat 4 5 4 3 1 0 4 40 5 7 2 2", RuleOutcome::unchanged, ""},
        RuleCase{"double_space_shifts_fields", "a.mat 4 4  4 3 1 0 4 40 5 7 2", RuleOutcome::unchanged, ""},
        RuleCase{"eleven_fields", "a.mat 4 4 4 3 1 0 4 40 5 7 2", RuleOutcome::unchanged, ""},
        RuleCase{"thirteen_fields", "a.mat 4 4 4 3 1 0 4 40 5 7 2 2 9", RuleOutcome::field_table_full, ""},
        RuleCase{"trailing_space_is_thirteenth_field", "a.mat 4 4 4 3 1 0 4 40 5 7 2 2 ",
                 RuleOutcome::field_table_full, ""},
        RuleCase{"ends_right_after_mat_space", "a.mat ", RuleOutcome::unchanged, ""},
        RuleCase{"mat_at_end_of_line", "layer walls.mat", RuleOutcome::unchanged, ""},
        RuleCase{"mat_without_space", "a.material 4 4 4 3 1 0 4 40 5 7 2 2", RuleOutcome::unchanged, ""},
        RuleCase{"cog_parameter_line", "00_anim.cog mat0:material=00WATER2.MAT fps:flex=4",
                 RuleOutcome::unchanged, ""},
        RuleCase{"no_material", "4 4 4 3 1 0 4 40 5 7 2 2", RuleOutcome::unchanged, ""},
        RuleCase{"empty_line", "", RuleOutcome::unchanged, ""},
        RuleCase{"too_large_value_not_rebuilt", "a.mat 4 4 4 3 1 0 4 40 5 7 1e999 2", RuleOutcome::unchanged,
                 ""},
        RuleCase{"high_bytes_in_head", "\xe9t\xe9.mat 4 4 4 3 1 0 4 40 5 7 2 2", RuleOutcome::repaired,
                 "\xe9t\xe9.mat 0 0 0 3 1 0 4 40 5 7 2 2"},
        // Flags of more than one character are told apart from 4 by their first bytes
        // unless an exponent may follow.
        RuleCase{"flag_of_two_digits", "a.mat 44 4 4 3 1 0 4 40 5 7 2 2", RuleOutcome::unchanged, ""},
        RuleCase{"flag_with_exponent", "a.mat 40e-1 4 4 3 1 0 4 40 5 7 2 2", RuleOutcome::repaired,
                 "a.mat 0 0 0 3 1 0 4 40 5 7 2 2"},
        RuleCase{"flag_with_leading_zero", "a.mat 04 4 4.0 3 1 0 4 40 5 7 2 2", RuleOutcome::repaired,
                 "a.mat 0 0 0 3 1 0 4 40 5 7 2 2"},
        RuleCase{"decimal_like_material_dot", "a.mat 4 4 4 .125 1 0 4 40 5 7 2 2", RuleOutcome::repaired,
                 "a.mat 0 0 0 .125 1 0 4 40 5 7 2 2"},
        // Most lines are turned down on a few fields at once; these only look like it.
        RuleCase{"adjoin_below_minus_one", "a.mat 4 4 4 3 1 0 4 -10 5 7 2 2", RuleOutcome::repaired,
                 "a.mat 0 0 0 3 1 0 4 -10 5 7 2 2"},
        RuleCase{"adjoin_flags_of_two_bytes", "a.mat 4 4 4 3 1 0 4 40 5 07 2 2", RuleOutcome::repaired,
                 "a.mat 0 0 0 3 1 0 4 40 5 7 2 2"},
        RuleCase{"empty_adjoin_flags", "a.mat 4 4 4 3 1 0 4 40 5  2 2", RuleOutcome::unchanged, ""},
        RuleCase{"flag_of_eight_digits_with_exponent", "a.mat 4000E-03 4 4 3 1 0 4 40 5 7 2 2",
                 RuleOutcome::repaired, "a.mat 0 0 0 3 1 0 4 40 5 7 2 2"},
        RuleCase{"dot_like_mat_after_material", "a.mat 4 4 4 3 1 0 4 40 5 7 1.125 2", RuleOutcome::repaired,
                 "a.mat 0 0 0 3 1 0 4 40 5 7 1.125 2"},
        RuleCase{"line_of_64_bytes", std::string(28, 'x') + "15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2",
                 RuleOutcome::repaired, std::string(28, 'x') + "15metl3.mat 0 0 0 3 1 0 4 40 5 7 2 2"},
        RuleCase{"line_of_65_bytes", std::string(29, 'x') + "15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2",
                 RuleOutcome::repaired, std::string(29, 'x') + "15metl3.mat 0 0 0 3 1 0 4 40 5 7 2 2"},
        // Lines longer than 64 bytes are cut another way.
        RuleCase{"long_line", "textures/walls/metal/rusted/15metl3.mat 4 4 4 3 1 0 4 40 5 7 1.20 .8575",
                 RuleOutcome::repaired,
                 "textures/walls/metal/rusted/15metl3.mat 0 0 0 3 1 0 4 40 5 7 1.2 .8575"},
        RuleCase{"long_line_thirteen_fields",
                 "textures/walls/metal/rusted/15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2 2",
                 RuleOutcome::field_table_full, ""},
        RuleCase{"long_line_solid_wall", "textures/walls/metal/rusted/15metl3.mat 4 4 4 3 1 0 4 -1 -1 7 1 1",
                 RuleOutcome::unchanged, ""}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// A repaired line fed back in must come out unchanged with the buffer untouched, because its first
// three fields now read 0. The lines carry values whose written form differs from the input:
// 123456789012345678 is cut to fifteen digits, and 1e-300, 1e308 and the long fraction take
// exponent or shortened forms.
TEST(Rule, RepairedLineIsStableUnderASecondPass)
{
    const std::vector<std::string> lines = {
        "  wall.mat 4 4 4 1 0 0.50 0 2 3 7.0 0 0",
        "a.mat 4 4 4 .1234567890123456789 1e-300 -0.000001 123456789012345678 40 5 7 2 2",
        "a.mat 4 4 4 3 1 0 4 1e308 5 7 2 2",
    };
    for (const std::string& line : lines) {
        std::string first;
        // first starts empty, so afterwards it holds exactly the rebuilt line that the second call
        // reads.
        ASSERT_EQ(glix::apply_rule(line, first), RuleOutcome::repaired) << line;
        std::string second = "untouched";
        EXPECT_EQ(glix::apply_rule(first, second), RuleOutcome::unchanged) << first;
        EXPECT_EQ(second, "untouched");
    }
}

// Every text here reads successfully. Reading stops at the first byte that cannot continue the
// number, so "2e3x" is 2000, while "2e+" is 2 because an exponent counts only with digits after
// it. Text with no leading number, such as "abc", "inf" or "-", reads as 0. "0x10" stops at the x
// and "1,5" at the comma. A tab is skipped, so "1\t2" is 12, and 1e-400, too small for a double,
// reads as 0.
TEST(NumberReading, FollowsTheDecimalRule)
{
    const std::vector<std::pair<std::string, double>> cases = {
        {"4", 4},        {"7.0", 7}, {"-1", -1},   {"0.5", 0.5},    {".5", 0.5},
        {"-.25", -0.25}, {"5.", 5},  {"+3", 3},    {"1E+16", 1e16}, {"5E-05", 5e-5},
        {"2e3x", 2000},  {"2e", 2},  {"2e+", 2},   {"12abc", 12},   {"abc", 0},
        {"", 0},         {"-", 0},   {".", 0},     {"C04", 0},      {"80000007", 80000007},
        {"inf", 0},      {"nan", 0}, {"1\t2", 12}, {"0x10", 0},     {"1e-400", 0},
        {"1.5.5", 1.5},  {"--1", 0}, {"1,5", 1},
    };
    for (const auto& [text, expected] : cases) {
        // Preset to -999 so that a call which returned true without setting the value fails the
        // comparison.
        double value = -999;
        EXPECT_TRUE(glix::read_number(text, value)) << text;
        EXPECT_EQ(value, expected) << '"' << text << '"';
    }
    // Overflow is refused: 1e999 and -1 followed by 400 zeros do not fit a double and return
    // false. A value too small to hold reads as 0 and still succeeds.
    double value = 0;
    EXPECT_FALSE(glix::read_number("1e999", value));
    EXPECT_FALSE(glix::read_number("-1" + std::string(400, '0'), value));
    EXPECT_TRUE(glix::read_number("0." + std::string(400, '0') + "1", value));
    EXPECT_EQ(value, 0);
}

// The cases keep at most fifteen significant digits: 1/3 gives fifteen 3s, and 2/3 rounds its last
// digit up to 7. The 0 before the point is dropped, and -0 is written 0. Exponent form uses a
// capital E, a sign and at least two digits. 1e15 has sixteen digits and becomes 1E+15, while
// 123456789012345 has fifteen and stays plain; 0.0001 stays plain, but 5e-5 becomes 5E-05.
TEST(NumberWriting, FifteenDigitsWithoutLeadingZero)
{
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0"},
        {-0.0, "0"},
        {-1, "-1"},
        {7, "7"},
        {0.5, ".5"},
        {-0.25, "-.25"},
        {1.2, "1.2"},
        {0.8575, ".8575"},
        {1e16, "1E+16"},
        {5e-5, "5E-05"},
        {1e15, "1E+15"},
        {123456789012345, "123456789012345"},
        {0.0001, ".0001"},
        {1.0 / 3, ".333333333333333"},
        {2.0 / 3, ".666666666666667"},
        {-123456.789, "-123456.789"},
        {1e300, "1E+300"},
    };
    for (const auto& [value, expected] : cases) {
        // out starts as "x", so the check proves the number is appended and not assigned.
        std::string out = "x";
        glix::append_number(value, out);
        EXPECT_EQ(out, "x" + expected) << value;
    }
}

} // namespace
