// Feeds arbitrary bytes to the surface rule, as one line and split into lines
// the way a pass splits a level, and aborts on any broken promise of
// surface_rule.hpp or any line the rule decides unlike the plain rule below,
// which cuts every field before it reads one, or unlike the rule as a
// processor without AVX2 runs it. The sanitizers catch the rest.

#include "glix/surface_rule.hpp"
#include "surface_rule_internal.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Escapes every byte outside printable ASCII, and the backslash itself, as \xHH, so a fault report
// shows control and high bytes unambiguously: a tab prints as "\x09" and "\" as "\x5C".
std::string shown(std::string_view text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

// Prints the reason and the escaped input, and the output only when it is non-empty, then aborts
// so that libFuzzer or the replay driver stops on this input.
[[noreturn]] void fault(const char* what, std::string_view input, std::string_view output = {})
{
    std::fprintf(stderr, "glix-rule-fuzz: %s\n  input:  \"%s\"\n", what, shown(input).c_str());
    if (!output.empty())
        std::fprintf(stderr, "  output: \"%s\"\n", shown(output).c_str());
    std::abort();
}

// ASCII-only lowercasing that does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The caller must leave at + 3 inside text. The dot must match exactly, while the three letters
// match in any case.
bool mat_at(std::string_view text, std::size_t at)
{
    return text[at] == '.' && lower(text[at + 1]) == 'm' && lower(text[at + 2]) == 'a'
           && lower(text[at + 3]) == 't';
}

bool contains_mat(std::string_view text)
{
    // at + 4 <= size keeps mat_at's four reads in bounds, so text shorter than four bytes yields
    // false.
    for (std::size_t at = 0; at + 4 <= text.size(); ++at)
        if (mat_at(text, at))
            return true;
    return false;
}

// Where the last ".mat " (any case) starts, or npos.
std::size_t last_mat_space(std::string_view text)
{
    // Counting end down from the size makes the first hit the rightmost one, and end >= 5 keeps
    // end - 5 valid. In "a.mat b.MAT 1" the loop stops at end 12 and returns 7.
    for (std::size_t end = text.size(); end >= 5; --end)
        if (mat_at(text, end - 5) && text[end - 1] == ' ')
            return end - 5;
    return std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The editor's style, that of printf's "%.15G" without a leading zero before
// the point: "0", "-1", "7", ".5", "-.25", ".0001", "1.5E+16", "5E-05".
bool editor_number(std::string_view text)
{
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-')
        ++at;
    const std::size_t whole_from = at;
    while (at < text.size() && is_digit(text[at]))
        ++at;
    const std::string_view whole = text.substr(whole_from, at - whole_from);
    std::string_view fraction;
    if (at < text.size() && text[at] == '.') {
        const std::size_t from = ++at;
        while (at < text.size() && is_digit(text[at]))
            ++at;
        fraction = text.substr(from, at - from);
        // A point needs at least one digit after it and no trailing zero, so "1." and ".50" are
        // rejected.
        if (fraction.empty() || fraction.back() == '0')
            return false;
    }
    // An empty text or a lone "-" has no digits at all.
    if (whole.empty() && fraction.empty())
        return false;
    // A leading zero is allowed only as the whole number "0", so "01" and "0.5" fail, while ".5"
    // passes.
    if (!whole.empty() && whole.front() == '0' && (whole.size() > 1 || !fraction.empty()))
        return false;
    if (at == text.size()) {
        // Plain notation: below 1E+15 and from 1E-04 up.
        const std::size_t leading_zeros = whole.empty() ? fraction.find_first_not_of('0') : 0;
        // Plain text may hold at most 15 significant digits and at most three zeros after the
        // point, so ".00001" fails because that value must be written "5E-05" style.
        return whole.size() + fraction.size() - leading_zeros <= 15 && whole.size() <= 15
               && leading_zeros <= 3;
    }
    // Exponent form needs one nonzero digit before the point and at most 14 after it, which makes
    // 15 significant digits.
    if (whole.size() != 1 || whole == "0" || fraction.size() > 14)
        return false;
    if (text[at] != 'E' || at + 1 >= text.size() || (text[at + 1] != '+' && text[at + 1] != '-'))
        return false;
    const std::string_view digits = text.substr(at + 2);
    // The exponent is written with two or three digits, so "1E+5" and "1E+0015" both fail.
    if (digits.size() < 2 || digits.size() > 3)
        return false;
    int exponent = 0;
    for (const char c : digits) {
        if (!is_digit(c))
            return false;
        exponent = exponent * 10 + (c - '0');
    }
    // Exponents below these limits would have been written plainly, so "1E+14" and "1E-04" are
    // rejected here.
    return text[at + 1] == '+' ? exponent >= 15 : exponent >= 5;
}

// The largest double rounded to 15 digits no longer fits a double.
bool rounds_past_largest_double(std::string_view text)
{
    // Only these two exact texts are excused, the positive and the negative one.
    return text == "1.79769313486232E+308" || text == "-1.79769313486232E+308";
}

void check_number_text(std::string_view field_text)
{
    double value = 0;
    // Whatever the raw bytes are, a number that read_number accepts must be finite.
    if (glix::read_number(field_text, value) && !std::isfinite(value))
        fault("read_number accepted a value that is not finite", field_text);
}

void check_number(double value)
{
    // NaN and the infinities are not checked.
    if (!std::isfinite(value))
        return;
    // The "kept" prefix shows whether append_number appended or replaced what was already in the
    // string.
    std::string out = "kept";
    glix::append_number(value, out);
    if (out.compare(0, 4, "kept") != 0)
        fault("append_number did not append",
              std::string_view(reinterpret_cast<const char*>(&value), sizeof value), out);
    const std::string_view text = std::string_view(out).substr(4);
    char original[40];
    // %.17g gives a readable form of the value for the report.
    std::snprintf(original, sizeof original, "%.17g", value);
    if (!editor_number(text))
        fault("append_number wrote a number out of style", original, text);
    double back = 0;
    if (!glix::read_number(text, back)) {
        // A rejection is allowed only where 15-digit rounding pushes the text beyond the largest
        // double.
        if (!rounds_past_largest_double(text))
            fault("read_number rejected what append_number wrote", original, text);
        return;
    }
    std::string again;
    glix::append_number(back, again);
    // Text to value to text must be a fixed point, or a second pass could rewrite a line that was
    // already written.
    if (again != text)
        fault("a written number does not read back to the same text", original, text);
    // Values below 1e-300 are exempt from this relative bound of 1e-14.
    if (std::fabs(value) >= 1e-300 && std::fabs(back - value) > std::fabs(value) * 1e-14)
        fault("a written number is further than 15 digits from the value", original, text);
}

std::vector<std::string_view> split_fields(std::string_view tail)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    // Every single space ends a field, so two spaces in a row produce an empty field, and
    // editor_number rejects that field.
    while (at < tail.size()) {
        const std::size_t space = tail.find(' ', at);
        const std::size_t end = space == std::string_view::npos ? tail.size() : space;
        fields.push_back(tail.substr(at, end - at));
        at = end + 1;
    }
    return fields;
}

// The rule as plainly as it can be written: the fields after the last ".mat "
// cut at every space, then read and tested in the signature's order.
glix::RuleOutcome plain_rule(std::string_view line, std::string& rebuilt)
{
    const std::size_t mat = last_mat_space(line);
    if (mat == std::string_view::npos)
        return glix::RuleOutcome::unchanged;
    // The head keeps ".mat" without its space, and the fields start just after that space.
    const std::string_view head = line.substr(0, mat + 4);
    const std::string_view work = line.substr(mat + 5);
    std::vector<std::string_view> texts;
    std::size_t begin = 0;
    // Running to at == size pushes the last field even when it is empty, so "w.mat " yields one
    // empty field.
    for (std::size_t at = 0; at <= work.size(); ++at) {
        if (at == work.size() || work[at] == ' ') {
            texts.push_back(work.substr(begin, at - begin));
            begin = at + 1;
        }
    }
    // The count is checked before any field is read, so an over-long line is reported as full even
    // when its fields are not numbers.
    if (texts.size() > glix::kFieldSlots)
        return glix::RuleOutcome::field_table_full;
    if (texts.size() < glix::kFieldSlots)
        return glix::RuleOutcome::unchanged;
    std::array<double, glix::kFieldSlots> slots{};
    for (std::size_t k = 0; k < glix::kFieldSlots; ++k) {
        // A value too large for a double is not rebuilt.
        if (!glix::read_number(texts[k], slots[k]))
            return glix::RuleOutcome::unchanged;
    }
    // The slot numbers in the signature constants are 1-based.
    const auto slot = [&slots](std::size_t k) -> double& { return slots[k - 1]; };
    for (const std::size_t k : glix::kResetSlots)
        if (slot(k) != glix::kGlixFlags)
            return glix::RuleOutcome::unchanged;
    for (const std::size_t k : glix::kAdjoinSlots)
        if (slot(k) == glix::kNoAdjoin)
            return glix::RuleOutcome::unchanged;
    if (slot(glix::kAdjoinFlagsSlot) != glix::kGlixAdjoinFlags)
        return glix::RuleOutcome::unchanged;
    // The reset flags are zeroed only after every test has passed.
    for (const std::size_t k : glix::kResetSlots)
        slot(k) = 0;
    // Every field is rewritten in append_number's style, not copied from the input, with exactly
    // one space before each field.
    rebuilt.assign(head);
    for (const double value : slots) {
        rebuilt += ' ';
        glix::append_number(value, rebuilt);
    }
    return glix::RuleOutcome::repaired;
}

const char* outcome_name(glix::RuleOutcome outcome)
{
    switch (outcome) {
    case glix::RuleOutcome::unchanged:
        return "unchanged";
    case glix::RuleOutcome::repaired:
        return "repaired";
    case glix::RuleOutcome::field_table_full:
        return "field table full";
    }
    // This is reached only for a value outside the three named outcomes.
    return "?";
}

void check_repaired(std::string_view line, const std::string& rebuilt)
{
    const std::size_t mat = last_mat_space(line);
    if (mat == std::string_view::npos)
        fault("repaired a line with no \".mat \"", line, rebuilt);
    const std::string_view head = line.substr(0, mat + 4);
    if (std::string_view(rebuilt).substr(0, head.size()) != head)
        fault("the repaired line does not keep the head byte for byte", line, rebuilt);
    // The tail after the head must start with the single separating space.
    const std::string_view tail = std::string_view(rebuilt).substr(head.size());
    if (tail.empty() || tail.front() != ' ')
        fault("the repaired line has no space after the head", line, rebuilt);
    const std::vector<std::string_view> fields = split_fields(tail.substr(1));
    if (fields.size() != glix::kFieldSlots)
        fault("the repaired line does not have 12 single-spaced fields", line, rebuilt);
    for (const std::string_view field : fields) {
        if (!editor_number(field))
            fault("the repaired line has a number out of style", line, rebuilt);
        double value = 0;
        std::string again;
        if (glix::read_number(field, value)) {
            glix::append_number(value, again);
            if (again != field)
                fault("a number in the repaired line does not read back to the same text", line, rebuilt);
        } else if (!rounds_past_largest_double(field)) {
            fault("a number in the repaired line does not read back", line, rebuilt);
        }
    }
    // The reset slots must be written exactly as "0" and the adjoin flags exactly as "7".
    for (const std::size_t k : glix::kResetSlots)
        if (fields[k - 1] != "0")
            fault("the repaired line does not have 0 in the flags it resets", line, rebuilt);
    if (fields[glix::kAdjoinFlagsSlot - 1] != "7")
        fault("the repaired line's adjoin flags are not 7", line, rebuilt);

    // Rebuilding must be idempotent. The prefilled text gives apply_rule something to overwrite,
    // which it must leave alone on unchanged.
    std::string second = "second pass";
    if (glix::apply_rule(rebuilt, second) != glix::RuleOutcome::unchanged)
        fault("a second pass changes a repaired line", line, rebuilt);
}

void check_line(std::string_view line)
{
    // Every result string starts as this sentinel, so any write to rebuilt on a non-repaired
    // outcome shows up.
    static const std::string kUntouched = "\x01untouched\x02";
    std::string rebuilt = kUntouched;
    const glix::RuleOutcome outcome = glix::apply_rule(line, rebuilt);
    switch (outcome) {
    case glix::RuleOutcome::unchanged:
    case glix::RuleOutcome::field_table_full:
        if (rebuilt != kUntouched)
            fault("rebuilt was written for a line that is not repaired", line, rebuilt);
        break;
    case glix::RuleOutcome::repaired:
        check_repaired(line, rebuilt);
        break;
    default:
        // This catches an outcome outside the known enumerators.
        fault("apply_rule returned no known outcome", line);
    }
    // Any outcome other than unchanged needs ".mat" somewhere in the line, in any case.
    if (outcome != glix::RuleOutcome::unchanged && !contains_mat(line))
        fault("a line without \".mat\" was not left unchanged", line);
    if (outcome == glix::RuleOutcome::field_table_full && last_mat_space(line) == std::string_view::npos)
        fault("\"field table full\" for a line with no \".mat \"", line);

    // Both rules start from the same sentinel, so an unchanged line compares equal only if neither
    // rule wrote to its string.
    std::string plain = kUntouched;
    const glix::RuleOutcome plain_outcome = plain_rule(line, plain);
    if (outcome != plain_outcome) {
        std::string both
            = std::string("rule: ") + outcome_name(outcome) + ", plain rule: " + outcome_name(plain_outcome);
        fault("the rule and the plain rule decide the line differently", line, both);
    }
    if (rebuilt != plain)
        fault("the rule and the plain rule rebuild the line differently", line,
              rebuilt + "\n  plain:  " + plain);

    // Being static, the kernel list is fetched once per process. Each kernel this processor can
    // run must match the default rule in outcome and in bytes.
    static const std::vector<glix::detail::Simd> kernels = glix::detail::runnable_kernels();
    for (const glix::detail::Simd kernel : kernels) {
        std::string with_kernel = kUntouched;
        if (glix::detail::apply_rule_with(kernel, line, with_kernel) != outcome || with_kernel != rebuilt)
            fault(("the rule with the " + std::string(glix::detail::simd_name(kernel))
                   + " kernel decides or rebuilds the line differently")
                      .c_str(),
                  line, with_kernel);
    }

    // No state from one call to the next, and nothing taken from `rebuilt`.
    std::string again = "other";
    // Another prefill shows whether apply_rule reads its output argument.
    if (glix::apply_rule(line, again) != outcome)
        fault("the same line gave another outcome the second time", line);
    if (outcome == glix::RuleOutcome::repaired && again != rebuilt)
        fault("the same line was rebuilt differently the second time", line, again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The view refers to the fuzzer's buffer without copying it.
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    check_line(input);
    // The same bytes as the fields of a surface line, and after flags that
    // hold the signature, so that the fuzzer reaches the deciding fields sooner.
    check_line("w.mat " + std::string(input));
    check_line("w.mat 4 4 4 " + std::string(input));

    // Lines end at CR LF, lone CR or lone LF.
    std::size_t start = 0;
    for (std::size_t at = 0; at < input.size(); ++at) {
        if (input[at] != '\r' && input[at] != '\n')
            continue;
        check_line(input.substr(start, at - start));
        // CR LF counts as one break, so it produces no empty line between the CR and the LF.
        if (input[at] == '\r' && at + 1 < input.size() && input[at + 1] == '\n')
            ++at;
        start = at + 1;
    }
    // The final piece is checked only if a break came before it. An input with no break was
    // already checked whole above.
    if (start > 0 && start < input.size())
        check_line(input.substr(start));

    check_number_text(input);
    // The first eight bytes are copied into a double with memcpy, which avoids misaligned reads
    // and aliasing through the byte pointer.
    if (size >= sizeof(double)) {
        double value;
        std::memcpy(&value, data, sizeof value);
        check_number(value);
    }
    return 0;
}
