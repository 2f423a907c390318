#pragma once

// Splits a level file into lines block by block and writes it back with CR LF
// line ends, copying untouched stretches of the input through in one piece.

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace glix {

struct ScannedLine {
    std::string_view text;   // without its terminator
    bool maybe_surface;      // holds ".m" in some letter case; only these can name a material
};

enum class LineAction { keep, replace, stop };

enum class ScanStatus { done, empty, read_error, write_error, stopped };

struct ScanResult {
    ScanStatus status = ScanStatus::done;
    int error = 0;
    std::string stopped_line; // the start of the line that stopped the scan
};

// First CR or LF in [p, end), or end. Sets maybe_surface when a "." followed
// by "m" or "M" occurs before it. Most lines have no such pair, so the rule
// only ever looks at the few that do.
inline const char* find_line_end(const char* p, const char* end, bool& maybe_surface)
{
    maybe_surface = false;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i dot = _mm_set1_epi8('.');
    const __m128i m = _mm_set1_epi8('m');
    const __m128i case_bit = _mm_set1_epi8(0x20);
    while (end - p >= 17) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        const auto eol = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(here, cr), _mm_cmpeq_epi8(here, lf))));
        const auto dot_m = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
            _mm_cmpeq_epi8(here, dot), _mm_cmpeq_epi8(_mm_or_si128(next, case_bit), m))));
        if (eol != 0) {
            const unsigned first = static_cast<unsigned>(__builtin_ctz(eol));
            if ((dot_m & ((1u << first) - 1u)) != 0)
                maybe_surface = true;
            return p + first;
        }
        if (dot_m != 0)
            maybe_surface = true;
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        if (*p == '\r' || *p == '\n')
            return p;
        if (*p == '.' && end - p >= 2 && (p[1] | 0x20) == 'm')
            maybe_surface = true;
    }
    return end;
}

class LineScanner final {
public:
    LineScanner(int fd, std::size_t block_size) : fd_(fd), buffer_(block_size) {}

    // Calls on_line for every line in file order. emit receives the output:
    // stretches of the input that stay as they are, and for each changed line
    // its new text and CR LF. On `replace` the line's new text is `replacement`.
    template <class OnLine, class Emit>
    ScanResult run(OnLine&& on_line, const std::string& replacement, Emit&& emit)
    {
        constexpr std::string_view crlf = "\r\n";
        std::size_t begin = 0;
        std::size_t filled = 0;
        bool seen_data = false;
        for (;;) {
            if (begin > 0) {
                std::memmove(buffer_.data(), buffer_.data() + begin, filled - begin);
                filled -= begin;
                begin = 0;
            }
            // A line longer than the buffer: keep all of it, it is the current line.
            if (filled == buffer_.size())
                buffer_.resize(buffer_.size() * 2);
            const ssize_t n = ::read(fd_, buffer_.data() + filled, buffer_.size() - filled);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return ScanResult{ScanStatus::read_error, errno, {}};
            }
            const bool eof = n == 0;
            filled += static_cast<std::size_t>(n);
            if (filled == 0 && eof)
                return ScanResult{seen_data ? ScanStatus::done : ScanStatus::empty, 0, {}};
            seen_data = true;

            const char* const base = buffer_.data();
            const char* const end = base + filled;
            const char* p = base;
            const char* kept = p; // start of the stretch that is copied through unchanged
            const auto flush_kept = [&](const char* upto) {
                const bool ok = upto == kept || emit(std::string_view(kept, static_cast<std::size_t>(upto - kept)));
                kept = upto;
                return ok;
            };
            while (p < end) {
                bool maybe_surface = false;
                const char* const line_end = find_line_end(p, end, maybe_surface);
                std::size_t terminator = 1;
                if (line_end == end) {
                    if (!eof)
                        break;
                    terminator = 0;
                } else if (*line_end == '\r') {
                    if (line_end + 1 == end && !eof)
                        break; // a LF may follow in the next block
                    if (line_end + 1 < end && line_end[1] == '\n')
                        terminator = 2;
                }
                const std::string_view text(p, static_cast<std::size_t>(line_end - p));
                const LineAction action = on_line(ScannedLine{text, maybe_surface});
                const char* const next = line_end + terminator;
                if (action == LineAction::stop) {
                    if (!flush_kept(p))
                        return ScanResult{ScanStatus::write_error, 0, {}};
                    return ScanResult{ScanStatus::stopped, 0, std::string(text.substr(0, 64))};
                }
                if (action == LineAction::replace) {
                    if (!flush_kept(p) || !emit(std::string_view(replacement)) || !emit(crlf))
                        return ScanResult{ScanStatus::write_error, 0, {}};
                    kept = next;
                } else if (terminator != 2) {
                    if (!flush_kept(line_end) || !emit(crlf))
                        return ScanResult{ScanStatus::write_error, 0, {}};
                    kept = next;
                }
                p = next;
            }
            if (!flush_kept(p))
                return ScanResult{ScanStatus::write_error, 0, {}};
            if (eof)
                return ScanResult{ScanStatus::done, 0, {}};
            begin = static_cast<std::size_t>(p - base);
        }
    }

private:
    int fd_;
    std::vector<char> buffer_;
};

} // namespace glix
