#pragma once

// Splits a level file into lines block by block and writes it back with CR LF
// line ends, copying untouched stretches of the input through in one piece.
// Memory stays at one block whatever the input: a line longer than the block
// is written out piece by piece as it is read.

#include "file_layer.hpp"
#include "pass_buffer.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace glix {

struct ScannedLine {
    // Without its terminator. Of a line longer than the block only the last
    // piece is here: the rest is already written.
    std::string_view text;
    bool maybe_surface; // holds ".m" in some letter case; only these can name a material
};

enum class LineAction { keep, replace, stop };

enum class ScanStatus {
    done,
    empty,
    read_error,
    write_error,
    stopped,
    line_too_long, // a line as long as the block or longer holds ".mat "
};

struct ScanResult {
    ScanStatus status = ScanStatus::done;
    int error = 0; // read_error: the system's code, as in read_failure
    files::FileError read_failure;
    std::string stopped_line; // the start of the line that stopped the scan
};

// True when the text holds ".mat " in any letter case: only such a line can
// be changed by the rule, so only such a line must be held whole.
inline bool names_material(std::string_view text)
{
    for (std::size_t i = text.find('.'); i != std::string_view::npos && i + 5 <= text.size();
         i = text.find('.', i + 1)) {
        if ((text[i + 1] | 0x20) == 'm' && (text[i + 2] | 0x20) == 'a' && (text[i + 3] | 0x20) == 't'
            && text[i + 4] == ' ')
            return true;
    }
    return false;
}

// The line ends of one buffer, found 64 bytes at a time: a single pass of
// vector compares over those bytes gives bit masks that every line in them
// is then cut from, where looking at each line from its start again would
// load most bytes twice and pay a loop per line.
class LineEnds {
public:
    LineEnds(const char* data, std::size_t size) : data_(data), size_(size) { load(); }

    // First CR or LF in [p, end), or end. Sets maybe_surface when a "." followed
    // by "m" or "M" occurs before it: most lines have no such pair, so the rule
    // only ever looks at the few that do. Each P is at or after the one before.
    const char* find(const char* p, bool& maybe_surface)
    {
        const auto at = static_cast<std::size_t>(p - data_);
        while (at - chunk_ >= kChunk) {
            chunk_ += kChunk;
            load();
        }
        std::uint64_t from = ~std::uint64_t{0} << (at - chunk_);
        std::uint64_t dot_m = 0;
        std::uint64_t ends = ends_ & from;
        while (ends == 0) {
            dot_m |= dot_m_ & from;
            chunk_ += kChunk;
            if (chunk_ >= size_) {
                maybe_surface = dot_m != 0;
                return data_ + size_;
            }
            load();
            from = ~std::uint64_t{0};
            ends = ends_;
        }
        dot_m |= dot_m_ & from & ((ends & (std::uint64_t{0} - ends)) - 1);
        maybe_surface = dot_m != 0;
        return data_ + chunk_ + static_cast<std::size_t>(std::countr_zero(ends));
    }

private:
    static constexpr std::size_t kChunk = 64;

    // The masks of the chunk at chunk_. Past the end of the data there is
    // nothing to match: a short last chunk is seen through a zeroed copy.
    void load()
    {
        const std::size_t left = size_ - chunk_;
        if (left > kChunk) {
            masks(data_ + chunk_, data_[chunk_ + kChunk]);
        } else {
            alignas(16) char tail[kChunk] = {};
            std::memcpy(tail, data_ + chunk_, left);
            masks(tail, 0);
        }
    }

    // BYTES holds 64 bytes; AFTER is the one that follows them (0 for none).
    void masks(const char* bytes, char after)
    {
        std::uint64_t dots = 0;
        std::uint64_t ms = 0;
        std::uint64_t ends = 0;
#if defined(__SSE2__)
        // Written out four times: GCC keeps a loop here, and the masks in memory.
        add16(bytes, 0, ends, dots, ms);
        add16(bytes, 16, ends, dots, ms);
        add16(bytes, 32, ends, dots, ms);
        add16(bytes, 48, ends, dots, ms);
#else
        for (unsigned i = 0; i < kChunk; ++i) {
            const std::uint64_t bit = std::uint64_t{1} << i;
            ends |= bytes[i] == '\r' || bytes[i] == '\n' ? bit : 0;
            dots |= bytes[i] == '.' ? bit : 0;
            ms |= (bytes[i] | 0x20) == 'm' ? bit : 0;
        }
#endif
        const std::uint64_t m_after = (after | 0x20) == 'm' ? std::uint64_t{1} << 63 : 0;
        ends_ = ends;
        dot_m_ = dots & ((ms >> 1) | m_after);
    }

#if defined(__SSE2__)
    static void add16(const char* bytes, unsigned at, std::uint64_t& ends, std::uint64_t& dots,
                      std::uint64_t& ms)
    {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        const auto bits = [at](__m128i matches) {
            return std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(matches))} << at;
        };
        ends |= bits(_mm_or_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8('\r')),
                                  _mm_cmpeq_epi8(here, _mm_set1_epi8('\n'))));
        dots |= bits(_mm_cmpeq_epi8(here, _mm_set1_epi8('.')));
        ms |= bits(_mm_cmpeq_epi8(_mm_or_si128(here, _mm_set1_epi8(0x20)), _mm_set1_epi8('m')));
    }
#endif

    const char* data_;
    std::size_t size_;
    std::size_t chunk_ = 0; // offset of the chunk the masks are of
    std::uint64_t ends_ = 0;
    std::uint64_t dot_m_ = 0;
};

class LineScanner final {
public:
    static constexpr std::size_t kHoldAll = static_cast<std::size_t>(-1);

    // Reads once, up to SIZE bytes into DATA: the count, 0 at the end of the
    // input. Called once per block, never per byte.
    using ReadBlock = std::function<files::Result<std::size_t>(char* data, std::size_t size)>;

    // Reads up to BLOCK_SIZE bytes at a time. Lines shorter than HOLD_LIMIT
    // are handed over whole; a longer one is not held (see run()).
    LineScanner(ReadBlock read, std::size_t block_size, std::size_t hold_limit = kHoldAll)
        : read_(std::move(read))
        , hold_limit_(std::max(hold_limit, 2 * kHeldBack))
        , buffer_(std::max<std::size_t>(1, std::min(block_size, hold_limit_)))
    {
    }
    // Reads FILE from its position on, moving it.
    LineScanner(files::File& file, std::size_t block_size, std::size_t hold_limit = kHoldAll)
        : LineScanner([&file](char* data, std::size_t size) { return file.read(data, size); }, block_size,
                      hold_limit)
    {
    }

    // Calls on_line for every line in file order. emit receives the output:
    // stretches of the input that stay as they are, and for each changed line
    // its new text and CR LF. On `replace` the line's new text is `replacement`.
    // A line of HOLD_LIMIT bytes or more is not held: it is written through as
    // it is read and handed over as its last piece with maybe_surface false,
    // or, when it names a material, the scan stops with line_too_long.
    template <class OnLine, class Emit>
    ScanResult run(OnLine&& on_line, const std::string& replacement, Emit&& emit)
    {
        constexpr std::string_view crlf = "\r\n";
        std::size_t begin = 0;
        std::size_t filled = 0;
        bool seen_data = false;
        bool long_line = false; // the current line began in a block already written
        std::string long_line_start;
        for (;;) {
            if (begin > 0) {
                std::memmove(buffer_.data(), buffer_.data() + begin, filled - begin);
                filled -= begin;
                begin = 0;
            }
            // The current line fills the buffer and has no end yet (a CR at the
            // very end may still get its LF): hold more of it, up to the limit.
            if (filled == buffer_.size() && buffer_.size() <= hold_limit_) {
                const std::size_t room = hold_limit_ - buffer_.size() + 1;
                buffer_.grow(buffer_.size() + std::min(buffer_.size(), room));
            } else if (filled == buffer_.size()) {
                // Write all of it but its last bytes, which stay so that ".mat "
                // and CR LF are still seen across the cut.
                const std::size_t cr = buffer_[filled - 1] == '\r' ? 1 : 0;
                const std::string_view piece(buffer_.data(), filled - cr);
                long_line = true;
                if (names_material(piece)) {
                    note_start(long_line_start, piece);
                    return ScanResult{ScanStatus::line_too_long, 0, {}, long_line_start};
                }
                const std::string_view written(buffer_.data(), filled - kHeldBack);
                if (!emit(written))
                    return ScanResult{ScanStatus::write_error, 0, {}, {}};
                note_start(long_line_start, written);
                std::memmove(buffer_.data(), buffer_.data() + filled - kHeldBack, kHeldBack);
                filled = kHeldBack;
            }
            const files::Result<std::size_t> got = read_(buffer_.data() + filled, buffer_.size() - filled);
            if (!got)
                return ScanResult{ScanStatus::read_error, got.error.system, got.error, {}};
            const std::size_t n = got.value;
            const bool eof = n == 0;
            filled += n;
            if (filled == 0 && eof)
                return ScanResult{seen_data ? ScanStatus::done : ScanStatus::empty, 0, {}, {}};
            seen_data = true;

            const char* const base = buffer_.data();
            const char* const end = base + filled;
            const char* p = base;
            const char* kept = p; // start of the stretch that is copied through unchanged
            const auto flush_kept = [&](const char* upto) {
                const bool ok
                    = upto == kept || emit(std::string_view(kept, static_cast<std::size_t>(upto - kept)));
                kept = upto;
                return ok;
            };
            LineEnds line_ends(base, filled);
            while (p < end) {
                bool maybe_surface = false;
                const char* const line_end = line_ends.find(p, maybe_surface);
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
                if (long_line) {
                    if (names_material(text)) {
                        note_start(long_line_start, text);
                        return ScanResult{ScanStatus::line_too_long, 0, {}, long_line_start};
                    }
                    long_line = false;
                    long_line_start.clear();
                    maybe_surface = false;
                }
                const LineAction action = on_line(ScannedLine{text, maybe_surface});
                const char* const next = line_end + terminator;
                if (action == LineAction::stop) {
                    if (!flush_kept(p))
                        return ScanResult{ScanStatus::write_error, 0, {}, {}};
                    return ScanResult{ScanStatus::stopped, 0, {}, std::string(text.substr(0, kStartShown))};
                }
                if (action == LineAction::replace) {
                    if (!flush_kept(p) || !emit(std::string_view(replacement)) || !emit(crlf))
                        return ScanResult{ScanStatus::write_error, 0, {}, {}};
                    kept = next;
                } else if (terminator != 2) {
                    if (!flush_kept(line_end) || !emit(crlf))
                        return ScanResult{ScanStatus::write_error, 0, {}, {}};
                    kept = next;
                }
                p = next;
            }
            if (!flush_kept(p))
                return ScanResult{ScanStatus::write_error, 0, {}, {}};
            if (eof)
                return ScanResult{ScanStatus::done, 0, {}, {}};
            begin = static_cast<std::size_t>(p - base);
        }
    }

private:
    static constexpr std::size_t kHeldBack = 4; // ".mat" without its space, or a CR
    static constexpr std::size_t kStartShown = 64;

    static void note_start(std::string& start, std::string_view bytes)
    {
        if (start.size() < kStartShown)
            start.append(bytes.substr(0, kStartShown - start.size()));
    }

    ReadBlock read_;
    std::size_t hold_limit_;
    detail::PassBuffer buffer_;
};

} // namespace glix
