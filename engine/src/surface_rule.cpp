#include "glix/surface_rule.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

namespace glix {
namespace {

constexpr char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when text[pos..] starts with ".mat", in any letter case.
bool mat_at(std::string_view text, std::size_t pos)
{
    return pos + 4 <= text.size() && text[pos] == '.' && lower(text[pos + 1]) == 'm'
        && lower(text[pos + 2]) == 'a' && lower(text[pos + 3]) == 't';
}

bool contains_mat(std::string_view line)
{
    const char* const data = line.data();
    const char* p = data;
    const char* const end = data + line.size();
    while (p < end) {
        const void* dot = std::memchr(p, '.', static_cast<std::size_t>(end - p));
        if (dot == nullptr)
            return false;
        const auto pos = static_cast<std::size_t>(static_cast<const char*>(dot) - data);
        if (mat_at(line, pos))
            return true;
        p = static_cast<const char*>(dot) + 1;
    }
    return false;
}

// Position of the last ".mat " (any case), or npos.
std::size_t last_mat_space(std::string_view line)
{
    if (line.size() < 5)
        return std::string_view::npos;
    for (std::size_t pos = line.size() - 5 + 1; pos-- > 0;) {
        if (line[pos + 4] == ' ' && mat_at(line, pos))
            return pos;
    }
    return std::string_view::npos;
}

// Decimal exponent of the leading digit of a mantissa such as "0.00012" (-4)
// or "1234.5" (3), plus the written exponent. Only used to tell an overflow
// from an underflow, so saturating arithmetic is enough.
long long magnitude(std::string_view digits_and_point, long long exponent)
{
    long long position = 0;
    bool seen_point = false;
    long long int_digits = 0;
    for (char c : digits_and_point) {
        if (c == '.') {
            seen_point = true;
            continue;
        }
        if (!seen_point)
            ++int_digits;
    }
    seen_point = false;
    for (char c : digits_and_point) {
        if (c == '.') {
            seen_point = true;
            continue;
        }
        if (c != '0')
            break;
        ++position;
    }
    const long long leading = int_digits - 1 - position;
    return leading + exponent;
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
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) {
        ++i;
        ++digits;
    }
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
        if (magnitude(mantissa, number_end > mantissa_end ? exponent : 0) > 0)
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
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::general, 15);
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
    if (!contains_mat(line))
        return RuleOutcome::unchanged;
    const std::size_t mat = last_mat_space(line);
    if (mat == std::string_view::npos)
        return RuleOutcome::unchanged;

    const std::string_view head = line.substr(0, mat + 4);
    const std::string_view work = line.substr(mat + 5);
    std::size_t spaces = 0;
    for (char c : work)
        spaces += (c == ' ') ? 1 : 0;
    const std::size_t fields = spaces + 1;
    if (fields > kFieldSlots)
        return RuleOutcome::field_table_full;
    if (fields < kFieldSlots)
        return RuleOutcome::unchanged;

    std::array<double, kFieldSlots> slots{};
    std::size_t begin = 0;
    for (std::size_t k = 0; k < kFieldSlots; ++k) {
        std::size_t end = work.find(' ', begin);
        if (end == std::string_view::npos)
            end = work.size();
        // A value too large for a double cannot be written back faithfully.
        if (!read_number(work.substr(begin, end - begin), slots[k]))
            return RuleOutcome::unchanged;
        begin = end + 1;
    }

    const bool glix = slots[0] == 4 && slots[1] == 4 && slots[2] == 4 && slots[7] != -1
        && slots[8] != -1 && slots[9] == 7;
    if (!glix)
        return RuleOutcome::unchanged;

    slots[0] = slots[1] = slots[2] = 0;
    rebuilt.assign(head);
    for (double value : slots) {
        rebuilt += ' ';
        append_number(value, rebuilt);
    }
    return RuleOutcome::repaired;
}

} // namespace glix
