#include "surface_rule_internal.hpp"

#include "processor.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(GLIX_WIDE_VECTORS)
#include <immintrin.h>
#endif

namespace glix {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Below this length a line holds at most kFieldSlots - 1 spaces after ".mat ",
// and with that many its fields are all empty: such a line is left as it is.
constexpr std::size_t kShortestDecidedLine = 5 + kFieldSlots;

// Up to this length a line is looked at in one window of bits, one per byte.
constexpr std::size_t kWindow = 64;

// The text after the line's last ".mat " (any case): where it begins (npos
// when the line has no ".mat ") and how many spaces it holds. For a line of
// up to kWindow bytes, space_bits has bit i set for each such space at byte i.
struct WorkText {
    std::size_t begin = std::string_view::npos;
    std::size_t spaces = 0;
    std::uint64_t space_bits = 0;
};

// DOT + 4 is inside the line. One compare of four bytes, the space's left
// out of the case folding.
inline bool mat_space_at(const char* dot)
{
    static constexpr char kMatSpace[4] = {'m', 'a', 't', ' '};
    static constexpr unsigned char kFold[4] = {0x20, 0x20, 0x20, 0};
    std::uint32_t word = 0, mat_space = 0, fold = 0;
    std::memcpy(&word, dot + 1, sizeof word);
    std::memcpy(&mat_space, kMatSpace, sizeof mat_space);
    std::memcpy(&fold, kFold, sizeof fold);
    return (word | fold) == mat_space;
}

#if defined(__SSE2__)
// Compiled for AVX2 as well where wider vectors are built, and chosen when
// the processor has it (for some 8%).
#if defined(GLIX_WIDE_VECTORS)
#define GLIX_RULE_AVX2 1
#endif

// One bit per byte of a line of up to kWindow bytes: its dots, spaces and
// letters E (either case).
struct WindowBits {
    std::uint64_t dots = 0, spaces = 0, es = 0;
};

inline std::uint64_t bits_of(__m128i matches, std::size_t at)
{
    return std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(matches))} << at;
}

// The bits of the 16 bytes at data + at, added at bit at + i.
inline void add_chunk(const char* data, std::size_t at, WindowBits& bits)
{
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    bits.dots |= bits_of(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('.')), at);
    bits.spaces |= bits_of(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), at);
    bits.es |= bits_of(_mm_cmpeq_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), _mm_set1_epi8('e')), at);
}

// A line of kShortestDecidedLine to kWindow bytes, seen in four 16-byte loads
// without a branch: the later ones move back so as to end at the line's end,
// and the bytes they see twice give the same bits.
struct Sse2 {
    static WindowBits window(const char* data, std::size_t size)
    {
        static_assert(kShortestDecidedLine >= 16 && kWindow == 64);
        WindowBits bits;
        add_chunk(data, 0, bits);
        add_chunk(data, std::min<std::size_t>(16, size - 16), bits);
        add_chunk(data, std::min<std::size_t>(32, size - 16), bits);
        add_chunk(data, size - 16, bits);
        return bits;
    }
    static std::size_t count(std::uint64_t bits) { return detail::bit_count(bits); }
};

#if defined(GLIX_RULE_AVX2)
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint64_t wide_bits(__m256i bytes, char c,
                                                                           std::size_t at)
{
    return std::uint64_t{static_cast<std::uint32_t>(
               _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(c))))}
           << at;
}

[[gnu::target("avx2"), gnu::always_inline]] inline void add_wide_chunk(const char* data, std::size_t at,
                                                                       WindowBits& bits)
{
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
    bits.dots |= wide_bits(bytes, '.', at);
    bits.spaces |= wide_bits(bytes, ' ', at);
    bits.es |= wide_bits(_mm256_or_si256(bytes, _mm256_set1_epi8(0x20)), 'e', at);
}

// The same in two 32-byte loads (two 16-byte ones below 32 bytes).
struct Avx2 {
    [[gnu::target("avx2")]] static WindowBits window(const char* data, std::size_t size)
    {
        WindowBits bits;
        if (size >= 32) {
            add_wide_chunk(data, 0, bits);
            add_wide_chunk(data, size - 32, bits);
        } else {
            add_chunk(data, 0, bits);
            add_chunk(data, size - 16, bits);
        }
        return bits;
    }
    // A popcnt instruction once inlined where that is enabled.
    static std::size_t count(std::uint64_t bits)
    {
        return static_cast<std::size_t>(__builtin_popcountll(bits));
    }
};
#endif
#endif

// The same for a line of any length, a byte at a time; space_bits is left 0.
WorkText find_work_text(std::string_view line)
{
    WorkText work;
    const char* const data = line.data();
    const std::size_t size = line.size();
    for (const char* dot = data;
         (dot = static_cast<const char*>(std::memchr(dot, '.', static_cast<std::size_t>(data + size - dot))));
         ++dot) {
        if (dot + 4 < data + size && mat_space_at(dot))
            work.begin = static_cast<std::size_t>(dot - data) + 5;
    }
    if (work.begin != std::string_view::npos) {
        for (std::size_t at = work.begin; at < size; ++at)
            work.spaces += data[at] == ' ' ? 1 : 0;
    }
    return work;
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

// Plain integers of up to 15 digits, the common case, are exact as doubles.
inline bool read_whole_number(std::string_view text, double& value)
{
    if (text.empty() || text.size() > 15)
        return false;
    const bool negative = text[0] == '-';
    std::size_t i = (negative || text[0] == '+') ? 1 : 0;
    if (i == text.size())
        return false;
    std::int64_t whole = 0;
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i]))
            return false;
        whole = whole * 10 + (text[i] - '0');
    }
    value = static_cast<double>(negative ? -whole : whole);
    return true;
}

// The value of a text that starts with a whole number of up to 15 digits not
// followed by a fraction, an exponent or a character read_number drops
// ("4", "-1", "100C" -> 100), or has no number at all ("C04" -> 0), exactly as
// read_number reads it. False for any other text.
inline bool read_leading_whole(std::string_view text, double& value)
{
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative || (!text.empty() && text[0] == '+'))
        ++i;
    const std::size_t first_digit = i;
    std::int64_t whole = 0;
    for (; i < text.size() && is_digit(text[i]) && i - first_digit < 15; ++i)
        whole = whole * 10 + (text[i] - '0');
    if (i < text.size()) {
        const char next = text[i];
        if (next == '.' || next == '\t' || next == '\n' || is_digit(next)
            || (i > first_digit && (next == 'e' || next == 'E')))
            return false;
    }
    value = static_cast<double>(negative ? -whole : whole);
    return true;
}

// A field's value as read_number gives it, with its most common texts first.
inline bool field_value(std::string_view text, double& value)
{
    if (text.size() == 1 && is_digit(text[0])) {
        value = text[0] - '0';
        return true;
    }
    return read_leading_whole(text, value) || read_number(text, value);
}

// True when append_number writes the value read from TEXT as TEXT itself: a
// number in the editor's plain form ("0", "-12", ".5", "-3.25", ".0001") of up
// to 15 significant digits, which a double gives back digit for digit.
inline bool written_as_is(std::string_view text)
{
    if (text.size() == 1)
        return is_digit(text[0]);
    std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    const std::size_t whole_from = i;
    while (i < text.size() && is_digit(text[i]))
        ++i;
    const std::size_t whole = i - whole_from;
    if (whole > 0 && text[whole_from] == '0')
        return false;
    std::size_t fraction = 0;
    std::size_t leading_zeros = 0;
    if (i < text.size()) {
        if (text[i] != '.')
            return false;
        const std::size_t fraction_from = ++i;
        while (i < text.size() && is_digit(text[i]))
            ++i;
        fraction = i - fraction_from;
        if (i != text.size() || fraction == 0 || text.back() == '0')
            return false;
        if (whole == 0) {
            while (text[fraction_from + leading_zeros] == '0')
                ++leading_zeros;
            // From 1E-05 down the editor writes an exponent.
            if (leading_zeros > 3)
                return false;
        }
    }
    return whole + fraction > 0 && whole + fraction - leading_zeros <= 15;
}

// True when the field reads as VALUE, a whole number from 1 to 9: a text of
// one character reads as itself when it is a digit, and as 0 otherwise.
inline bool reads_as(std::string_view text, double value)
{
    if (text.size() == 1)
        return text[0] - '0' == value;
    double read = 0;
    return field_value(text, read) && read == value;
}

// The same for one of the flags that come first: the spaces of the fields
// after it leave at least 8 bytes of the line from its start.
inline bool flag_reads_as(std::string_view text, double value)
{
    if (text.size() >= 2 && text.size() <= 8 && is_digit(text[0]) && text[0] != '0' && is_digit(text[1])) {
        // Ten or more, unless a letter E follows. Bytes past the text become
        // 0xFF, which is not an E.
        std::uint64_t word = 0;
        std::memcpy(&word, text.data(), sizeof word);
        const std::uint64_t past = text.size() == 8 ? 0 : ~std::uint64_t{0} << (8 * text.size());
        const std::uint64_t not_e = ((word | 0x2020202020202020u) ^ 0x6565656565656565u) | past;
        if (((not_e - 0x0101010101010101u) & ~not_e & 0x8080808080808080u) == 0)
            return false;
    }
    return reads_as(text, value);
}

// True when the field reads, and not as -1: a text of one character reads
// as a digit or 0.
inline bool reads_other_than_minus_one(std::string_view text)
{
    static_assert(kNoAdjoin == -1);
    if (text.size() == 1)
        return true;
    if (text == "-1")
        return false;
    double read = 0;
    return field_value(text, read) && read != -1;
}

// The fields of a surface line that has exactly kFieldSlots of them, numbered
// from 1 and cut in order: field k runs from starts_[k - 1] to the space (or
// the line's end) just before starts_[k].
class Fields {
public:
    Fields(std::string_view line, const WorkText& work) : line_(line), spaces_(work.space_bits)
    {
        starts_[0] = work.begin;
        starts_[kFieldSlots] = line.size() + 1;
    }

    // Finds the end of field K, K < kFieldSlots.
    void cut(std::size_t k)
    {
        if (spaces_ != 0) {
            starts_[k] = static_cast<std::size_t>(__builtin_ctzll(spaces_)) + 1;
            spaces_ &= spaces_ - 1;
        } else {
            starts_[k] = line_.find(' ', starts_[k - 1]) + 1;
        }
    }

    std::string_view text(std::size_t k) const
    {
        return std::string_view(line_.data() + starts_[k - 1], starts_[k] - 1 - starts_[k - 1]);
    }

private:
    std::string_view line_;
    std::uint64_t spaces_; // those of a line of up to kWindow bytes not cut yet
    std::array<std::size_t, kFieldSlots + 1> starts_;
};

} // namespace

bool read_number(std::string_view field_text, double& value)
{
    if (read_whole_number(field_text, value))
        return true;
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

namespace {

// The whole decision on a line of exactly kFieldSlots fields, read in order.
// Its parts come one by one, in registers, so that a caller keeps no copy in memory.
[[gnu::noinline]] RuleOutcome decide(std::string_view line, std::size_t begin, std::size_t spaces,
                                     std::uint64_t space_bits, std::string& rebuilt)
{
    const WorkText work{begin, spaces, space_bits};
    static_assert(kResetSlots == std::array<std::size_t, 3>{1, 2, 3},
                  "the flags are read as the fields are cut, before the rest of the line");

    // Most surfaces fail on their first flag, so that is read before the rest
    // of the line is cut.
    const std::size_t first_end = work.space_bits != 0
                                      ? static_cast<std::size_t>(__builtin_ctzll(work.space_bits))
                                      : line.find(' ', work.begin);
    if (!flag_reads_as(std::string_view(line.data() + work.begin, first_end - work.begin), kGlixFlags))
        return RuleOutcome::unchanged;
    Fields fields(line, work);
    fields.cut(1);
    for (std::size_t k = 2; k <= kResetSlots.size(); ++k) {
        fields.cut(k);
        if (!flag_reads_as(fields.text(k), kGlixFlags))
            return RuleOutcome::unchanged;
    }
    for (std::size_t k = kResetSlots.size() + 1; k < kFieldSlots; ++k)
        fields.cut(k);
    if (!reads_as(fields.text(kAdjoinFlagsSlot), kGlixAdjoinFlags))
        return RuleOutcome::unchanged;
    for (std::size_t k : kAdjoinSlots) {
        if (!reads_other_than_minus_one(fields.text(k)))
            return RuleOutcome::unchanged;
    }
    // Where the fields after the flags are all in the editor's form already,
    // as they are in a level it wrote, they are copied as they are.
    std::size_t k = kResetSlots.size() + 1;
    while (k <= kFieldSlots && written_as_is(fields.text(k)))
        ++k;
    const bool as_written = k > kFieldSlots;
    std::array<double, kFieldSlots> values{};
    for (; k <= kFieldSlots; ++k) {
        // A value too large for a double cannot be written back faithfully.
        if (!field_value(fields.text(k), values[k - 1]))
            return RuleOutcome::unchanged;
    }
    if (as_written && line.substr(work.begin, 6) == "4 4 4 ") {
        // The usual GLIX: the line itself with its flags' digits turned to 0.
        rebuilt.assign(line);
        rebuilt[work.begin] = rebuilt[work.begin + 2] = rebuilt[work.begin + 4] = '0';
        return RuleOutcome::repaired;
    }
    rebuilt.assign(line.data(), work.begin - 1);
    for (k = 1; k <= kResetSlots.size(); ++k)
        rebuilt += " 0";
    if (as_written) {
        const std::string_view rest = fields.text(kResetSlots.size() + 1);
        rebuilt.append(rest.data() - 1,
                       static_cast<std::size_t>(line.data() + line.size() - rest.data()) + 1);
        return RuleOutcome::repaired;
    }
    for (k = kResetSlots.size() + 1; k <= kFieldSlots; ++k) {
        rebuilt += ' ';
        if (written_as_is(fields.text(k)))
            rebuilt += fields.text(k);
        else
            append_number(values[k - 1], rebuilt);
    }
    return RuleOutcome::repaired;
}

#if defined(__SSE2__)
// 63 ^ x rather than 63 - x, so that it becomes one instruction.
inline std::size_t highest_bit(std::uint64_t bits)
{
    return static_cast<std::size_t>(__builtin_clzll(bits)) ^ 63;
}

// A line of kShortestDecidedLine to kWindow bytes. Most surface lines are
// plainly no GLIX on two or three of their fields; that is found without a
// branch, since which field shows it changes from line to line, and only the
// other lines are read field by field.
template <class Isa>
[[gnu::always_inline]] inline RuleOutcome short_line_rule(std::string_view line, const WindowBits& bits,
                                                          std::string& rebuilt)
{
    static_assert(kResetSlots == std::array<std::size_t, 3>{1, 2, 3} && kAdjoinSlots[0] == 8
                  && kAdjoinSlots[1] == 9 && kAdjoinFlagsSlot == 10 && kFieldSlots == 12 && kGlixFlags == 4
                  && kGlixAdjoinFlags == 7 && kNoAdjoin == -1);
    const char* const data = line.data();
    // Only a dot with a space four bytes on can start ".mat ", and on a
    // surface line the last such dot nearly always does.
    std::uint64_t candidates = bits.dots & (bits.spaces >> 4);
    if (candidates == 0)
        return RuleOutcome::unchanged;
    std::size_t mat = highest_bit(candidates);
    while (!mat_space_at(data + mat)) {
        candidates ^= std::uint64_t{1} << mat;
        if (candidates == 0)
            return RuleOutcome::unchanged;
        mat = highest_bit(candidates);
    }
    WorkText work;
    work.begin = mat + 5;
    // The bits after the ".mat "; none when it ends the window.
    work.space_bits = bits.spaces & ~((std::uint64_t{2} << (mat + 4)) - 1);
    work.spaces = Isa::count(work.space_bits);
    if (work.spaces >= kFieldSlots)
        return RuleOutcome::field_table_full;
    if (work.spaces < kFieldSlots - 1)
        return RuleOutcome::unchanged;

    // Field k ends at space k, and the eleven spaces leave at least that many
    // bytes after work.begin.
    const char* const first = data + work.begin;
    std::uint64_t first_word = 0;
    std::memcpy(&first_word, first, sizeof first_word);
    static constexpr char kFours[8] = {'4', ' ', '4', ' ', '4', ' ', 0, 0};
    static constexpr unsigned char kSixBytes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
    std::uint64_t fours_word = 0;
    std::uint64_t six_bytes = 0;
    std::memcpy(&fours_word, kFours, sizeof fours_word);
    std::memcpy(&six_bytes, kSixBytes, sizeof six_bytes);
    const bool fours = (first_word & six_bytes) == fours_word;
    const auto is_digit_at = [](const char* p) { return static_cast<unsigned char>(*p - '0') < 10; };
    const auto reads_not = [&](const char* text, std::size_t length, char digit) {
        // One other character, nothing, or a number below 0 or from 10 on.
        const bool second_digit = is_digit_at(text + 1);
        const bool ten_on = (static_cast<unsigned char>(text[0] - '1') < 9) & second_digit;
        return ((length == 1) & (text[0] != digit)) | (length == 0)
               | ((length >= 2) & (((text[0] == '-') & second_digit) | ten_on));
    };
    const std::size_t first_length = static_cast<std::size_t>(__builtin_ctzll(work.space_bits)) - work.begin;
    // The bits of the first field's bytes: from two digits on, only an
    // exponent can make its number less than 10.
    const std::uint64_t first_bits
        = (work.space_bits & (std::uint64_t{0} - work.space_bits)) - (std::uint64_t{1} << work.begin);
    const bool first_not_four = reads_not(first, first_length, '4')
                                & ((first_length < 2) | (first[0] == '-') | ((bits.es & first_bits) == 0));

    // Spaces 7 to 11 are the line's last five: found from all its spaces, they
    // need not wait for the ".mat ". Spaces 10 and 11 bound fields that only
    // their first bytes tell about.
    std::uint64_t spaces = bits.spaces;
    spaces ^= std::uint64_t{1} << highest_bit(spaces);
    spaces ^= std::uint64_t{1} << highest_bit(spaces);
    const std::size_t space9 = highest_bit(spaces);
    spaces ^= std::uint64_t{1} << space9;
    const std::size_t space8 = highest_bit(spaces);
    spaces ^= std::uint64_t{1} << space8;
    const std::size_t space7 = highest_bit(spaces);
    // The field after SPACE is "-1" when the four bytes from it are " -1 ":
    // the space after them is then the next one.
    const auto minus_one = [data](std::size_t space) {
        static constexpr char kMinusOne[4] = {' ', '-', '1', ' '};
        std::uint32_t word = 0, minus_one_word = 0;
        std::memcpy(&word, data + space, sizeof word);
        std::memcpy(&minus_one_word, kMinusOne, sizeof minus_one_word);
        return word == minus_one_word;
    };
    // The adjoin flags: nothing, or one character other than 7.
    const bool no_adjoin = minus_one(space7);
    const bool no_adjoined_surface = minus_one(space8);
    const char flags = data[space9 + 1];
    const bool adjoin_not_glix
        = no_adjoin | no_adjoined_surface | (flags == ' ') | ((data[space9 + 2] == ' ') & (flags != '7'));
    // All ones when the flags hold the signature; hidden from the compiler,
    // which would otherwise turn the choice back into a branch.
    unsigned fours_mask = 0u - static_cast<unsigned>(fours);
    __asm__("" : "+r"(fours_mask));
    if (((fours_mask & static_cast<unsigned>(adjoin_not_glix))
         | (~fours_mask & static_cast<unsigned>(first_not_four)))
        != 0)
        return RuleOutcome::unchanged;
    return decide(line, work.begin, work.spaces, work.space_bits, rebuilt);
}

RuleOutcome short_line_rule_sse2(std::string_view line, std::string& rebuilt)
{
    return short_line_rule<Sse2>(line, Sse2::window(line.data(), line.size()), rebuilt);
}

#if defined(GLIX_RULE_AVX2)
[[gnu::target("avx2,popcnt,bmi,lzcnt")]] RuleOutcome short_line_rule_avx2(std::string_view line,
                                                                          std::string& rebuilt)
{
    return short_line_rule<Avx2>(line, Avx2::window(line.data(), line.size()), rebuilt);
}

#endif
#endif

// Kept out of apply_rule, which then needs no stack frame of its own.
[[gnu::noinline]] RuleOutcome long_line_rule(std::string_view line, std::string& rebuilt)
{
    const WorkText work = find_work_text(line);
    if (work.begin == std::string_view::npos)
        return RuleOutcome::unchanged;
    if (work.spaces >= kFieldSlots)
        return RuleOutcome::field_table_full;
    if (work.spaces < kFieldSlots - 1)
        return RuleOutcome::unchanged;
    return decide(line, work.begin, work.spaces, work.space_bits, rebuilt);
}

// The rule for a line of kShortestDecidedLine to kWindow bytes.
using ShortLineRule = RuleOutcome (*)(std::string_view line, std::string& rebuilt);

ShortLineRule short_line_rule_of(detail::Simd kernel)
{
    switch (kernel) {
#if defined(__SSE2__)
    case detail::Simd::sse2:
        return short_line_rule_sse2;
#endif
#if defined(GLIX_RULE_AVX2)
    case detail::Simd::avx2:
    case detail::Simd::avx512:
        return short_line_rule_avx2;
#endif
    default:
        return long_line_rule;
    }
}

RuleOutcome first_short_line(std::string_view line, std::string& rebuilt);

// The active kernel's rule, found on the first line, whenever that is: a
// constant until then, so that it is never read before it is set.
constinit std::atomic<ShortLineRule> active_short_line_rule{first_short_line};

RuleOutcome first_short_line(std::string_view line, std::string& rebuilt)
{
    const ShortLineRule rule = short_line_rule_of(detail::active_kernel());
    active_short_line_rule.store(rule, std::memory_order_relaxed);
    return rule(line, rebuilt);
}

} // namespace

RuleOutcome apply_rule(std::string_view line, std::string& rebuilt)
{
    if (line.size() < kShortestDecidedLine)
        return RuleOutcome::unchanged;
    if (line.size() <= kWindow)
        return active_short_line_rule.load(std::memory_order_relaxed)(line, rebuilt);
    return long_line_rule(line, rebuilt);
}

RuleOutcome detail::apply_rule_with(Simd kernel, std::string_view line, std::string& rebuilt)
{
    if (line.size() < kShortestDecidedLine)
        return RuleOutcome::unchanged;
    if (line.size() <= kWindow)
        return short_line_rule_of(kernel)(line, rebuilt);
    return long_line_rule(line, rebuilt);
}

} // namespace glix
