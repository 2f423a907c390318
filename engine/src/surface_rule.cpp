#include "glix/surface_rule.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace glix {
namespace {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when text[pos..] starts with ".mat", in any letter case.
bool mat_at(std::string_view text, std::size_t pos)
{
    return pos + 4 <= text.size() && text[pos] == '.' && lower(text[pos + 1]) == 'm'
           && lower(text[pos + 2]) == 'a' && lower(text[pos + 3]) == 't';
}

// Position of the last ".mat " (any case) of the line, or npos. A line that
// names a material only without a following space has no fields to read.
std::size_t find_material(std::string_view line)
{
    std::size_t last = std::string_view::npos;
    const char* const data = line.data();
    const char* p = data;
    const char* const end = data + line.size();
    while (p < end) {
        const void* dot = std::memchr(p, '.', static_cast<std::size_t>(end - p));
        if (dot == nullptr)
            break;
        const auto pos = static_cast<std::size_t>(static_cast<const char*>(dot) - data);
        if (pos + 4 < line.size() && line[pos + 4] == ' ' && mat_at(line, pos))
            last = pos;
        p = static_cast<const char*>(dot) + 1;
    }
    return last;
}

// Decimal exponent of the leading digit of a mantissa such as "0.00012" (-4)
// or "1234.5" (3), plus the written exponent. Only used to tell an overflow
// from an underflow, so saturating arithmetic is enough.
long long magnitude(std::string_view digits_and_point, std::size_t int_digits, long long exponent)
{
    long long leading_zeros = 0;
    for (char c : digits_and_point) {
        if (c == '0')
            ++leading_zeros;
        else if (c != '.')
            break;
    }
    return static_cast<long long>(int_digits) - 1 - leading_zeros + exponent;
}

bool read_clean_number(std::string_view s, double& value)
{
    value = 0;
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    const std::size_t mantissa_begin = i;
    while (i < s.size() && is_digit(s[i]))
        ++i;
    const std::size_t int_digits = i - mantissa_begin;
    std::size_t digits = int_digits;
    std::size_t mantissa_end = i;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t fraction = 0;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
            ++fraction;
        }
        digits += fraction;
        if (fraction > 0)
            mantissa_end = i;
    }
    if (digits == 0)
        return true;
    std::size_t number_end = mantissa_end;
    long long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        bool exponent_negative = false;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) {
            exponent_negative = s[j] == '-';
            ++j;
        }
        const std::size_t exponent_digits_begin = j;
        while (j < s.size() && is_digit(s[j])) {
            if (exponent < 1'000'000'000)
                exponent = exponent * 10 + (s[j] - '0');
            ++j;
        }
        if (j > exponent_digits_begin) {
            number_end = j;
            if (exponent_negative)
                exponent = -exponent;
        }
    }
    const char* const first = s.data() + mantissa_begin;
    const char* const last = s.data() + number_end;
    double parsed = 0;
    const auto [ptr, ec] = std::from_chars(first, last, parsed, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        const std::string_view mantissa = s.substr(mantissa_begin, mantissa_end - mantissa_begin);
        if (magnitude(mantissa, int_digits, number_end > mantissa_end ? exponent : 0) > 0)
            return false;
        parsed = 0;
    } else if (ec != std::errc() || ptr != last) {
        parsed = 0;
    }
    value = negative ? -parsed : parsed;
    return true;
}

} // namespace

bool read_number(std::string_view field_text, double& value)
{
    // Plain integers of up to 15 digits, the common case, are exact as doubles.
    if (!field_text.empty() && field_text.size() <= 15) {
        const bool negative = field_text[0] == '-';
        std::size_t i = (negative || field_text[0] == '+') ? 1 : 0;
        if (i < field_text.size()) {
            std::int64_t whole = 0;
            for (; i < field_text.size() && is_digit(field_text[i]); ++i)
                whole = whole * 10 + (field_text[i] - '0');
            if (i == field_text.size()) {
                value = static_cast<double>(negative ? -whole : whole);
                return true;
            }
        }
    }
    if (field_text.find_first_of(" \t\n") == std::string_view::npos)
        return read_clean_number(field_text, value);
    std::string clean;
    clean.reserve(field_text.size());
    for (char c : field_text) {
        if (c != ' ' && c != '\t' && c != '\n')
            clean += c;
    }
    return read_clean_number(clean, value);
}

void append_number(double value, std::string& out)
{
    if (value == 0) {
        out += '0';
        return;
    }
    // Whole numbers below 15 digits are written as they are; to_chars is slow.
    if (value > -1e15 && value < 1e15 && value == static_cast<double>(static_cast<std::int64_t>(value))) {
        std::array<char, 24> digits{};
        const auto result
            = std::to_chars(digits.data(), digits.data() + digits.size(), static_cast<std::int64_t>(value));
        out.append(digits.data(), result.ptr);
        return;
    }
    std::array<char, 64> buffer{};
    const auto result
        = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::general, 15);
    const char* p = buffer.data();
    const char* const end = result.ptr;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // The editor writes fractions without a leading zero: ".5", "-.25".
    if (end - p >= 2 && p[0] == '0' && p[1] == '.')
        ++p;
    for (; p < end; ++p)
        out += (*p == 'e') ? 'E' : *p;
}

RuleOutcome apply_rule(std::string_view line, std::string& rebuilt)
{
    const std::size_t mat = find_material(line);
    if (mat == std::string_view::npos)
        return RuleOutcome::unchanged;

    const std::string_view head = line.substr(0, mat + 4);
    const std::string_view work = line.substr(mat + 5);

    // Cut the work text at single spaces; a thirteenth field means the table is full.
    std::array<std::string_view, kFieldSlots> texts{};
    std::size_t fields = 0;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < work.size(); ++i) {
        if (work[i] != ' ')
            continue;
        if (fields == kFieldSlots - 1)
            return RuleOutcome::field_table_full;
        texts[fields++] = work.substr(begin, i - begin);
        begin = i + 1;
    }
    texts[fields++] = work.substr(begin);
    if (fields < kFieldSlots)
        return RuleOutcome::unchanged;

    // Most surfaces fail the signature on their first flags, so read those first.
    std::array<double, kFieldSlots> slots{};
    const auto slot = [&](std::size_t k) -> double& { return slots[k - 1]; };
    const auto read = [&](std::size_t k) { return read_number(texts[k - 1], slot(k)); };
    if (!read(1) || slot(1) != 4 || !read(2) || slot(2) != 4 || !read(3) || slot(3) != 4 || !read(10)
        || slot(10) != 7 || !read(8) || slot(8) == -1 || !read(9) || slot(9) == -1)
        return RuleOutcome::unchanged;
    for (std::size_t k : {4, 5, 6, 7, 11, 12}) {
        // A value too large for a double cannot be written back faithfully.
        if (!read(k))
            return RuleOutcome::unchanged;
    }

    slots[0] = slots[1] = slots[2] = 0;
    rebuilt.assign(head);
    for (double value : slots) {
        rebuilt += ' ';
        append_number(value, rebuilt);
    }
    return RuleOutcome::repaired;
}

} // namespace glix
