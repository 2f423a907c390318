#pragma once

// Splits a level file into lines block by block and writes it back with CR LF
// line ends, copying untouched stretches of the input through in one piece.
// Memory stays at one block whatever the input: a line longer than the block
// is written out piece by piece as it is read.

#include "file_layer.hpp"
#include "pass_buffer.hpp"
#include "processor.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

namespace detail {

// The line ends of a batch of bytes are found in one call, 64 bytes at a time.
inline constexpr std::size_t kChunkBytes = 64;
inline constexpr std::size_t kBatchChunks = 16;
// A fill writes this many ends for every chunk, whether it has them or not.
inline constexpr std::size_t kEndsWritten = 4;

// A line end found in a batch: its offset in the batch, and flags of the
// line it ends.
using LineEnd = std::uint16_t;
inline constexpr LineEnd kEndOffset = 0x3FFF;
inline constexpr LineEnd kEndCrLf = 0x4000; // the end is a CR followed by a LF
inline constexpr LineEnd kEndDotM = 0x8000; // the line holds a "." followed by "m" or "M"

struct FoundEnds {
    std::size_t count;
    bool dot_m; // the line still open at the batch's end holds a ".m" pair
};

// Finds the line ends in CHUNKS chunks of 64 bytes from BYTES (up to
// kBatchChunks), in order, into OUT, which has room for kEndsWritten more
// than the bytes of the chunks. The line ends are the CRs and the LFs
// that do not follow a CR. AFTER is the byte after the chunks (0 for none),
// CR_BEFORE tells whether the byte before them is a CR, DOT_M whether the
// line open at their start already holds a ".m" pair.
using LineEndFill = FoundEnds (*)(const char* bytes, std::size_t chunks, char after, bool cr_before,
                                  bool dot_m, LineEnd* out);

// The fill of KERNEL (processor.hpp), which the processor must run.
LineEndFill line_end_fill(Simd kernel);

// The fill of the kernel chosen for this processor (active_kernel()).
LineEndFill line_end_fill();

} // namespace detail

// The lines of one buffer in order. Their ends are found a batch at a time:
// a single pass of vector compares over 64 bytes gives bit masks that every
// line end in them is cut from, where looking at each line from its start
// again would load most bytes twice and pay a loop per line; the ends go to a
// list that the lines are then taken from with little left to work out.
class LineEnds {
public:
    // Room for the ends of a batch. Not a member: the fill's pointer to it
    // would let the object's address out, and its members out of registers.
    using Batch
        = std::array<detail::LineEnd, detail::kBatchChunks * detail::kChunkBytes + detail::kEndsWritten>;

    LineEnds(const char* data, std::size_t size, Batch& batch,
             detail::LineEndFill fill = detail::line_end_fill())
        : data_(data)
        , size_(size)
        , fill_(fill)
        , ends_(batch.data())
        , batch_at_(data)
    {
    }
    LineEnds(const LineEnds&) = delete;
    LineEnds& operator=(const LineEnds&) = delete;

    // The end of the next line, the first from the data's start on: its first
    // CR or LF, or the end of the data. CRLF is set when that is a CR followed
    // by a LF (a LF after a CR ends no line of its own); MAYBE_SURFACE when a
    // "." followed by "m" or "M" occurs in the line: most lines have no such
    // pair, so the rule only ever looks at the few that do.
    [[gnu::always_inline]] const char* next(bool& maybe_surface, bool& crlf)
    {
        while (at_ == count_)
            [[unlikely]]
            {
                if (next_batch_ >= size_) {
                    maybe_surface = dot_m_;
                    crlf = false;
                    dot_m_ = false;
                    return data_ + size_;
                }
                const Filled filled = fill_batch(data_, size_, next_batch_, dot_m_, fill_, ends_);
                batch_at_ = data_ + next_batch_;
                next_batch_ = filled.next_batch;
                count_ = filled.count;
                dot_m_ = filled.dot_m;
                at_ = 0;
            }
        const detail::LineEnd end = ends_[at_++];
        maybe_surface = (end & detail::kEndDotM) != 0;
        crlf = (end & detail::kEndCrLf) != 0;
        return batch_at_ + (end & detail::kEndOffset);
    }

private:
    static constexpr std::size_t kChunk = detail::kChunkBytes;

    struct Filled {
        std::size_t next_batch;
        std::size_t count;
        bool dot_m;
    };

    // The ends of the batch at START into ENDS. Each chunk but the last has a
    // byte after it in the data; past the end of the data there is nothing to
    // match: a short last chunk is seen through a zeroed copy. Static and out
    // of line, so that next() stays small enough to be inlined everywhere and
    // the object's address is never taken, which keeps its members in registers.
    [[gnu::noinline]] static Filled fill_batch(const char* data, std::size_t size, std::size_t start,
                                               bool dot_m, detail::LineEndFill fill, detail::LineEnd* ends)
    {
        const std::size_t left = size - start;
        const bool cr_before = start > 0 && data[start - 1] == '\r';
        if (left > kChunk) {
            const std::size_t chunks = std::min(detail::kBatchChunks, (left - 1) / kChunk);
            const detail::FoundEnds found
                = fill(data + start, chunks, data[start + chunks * kChunk], cr_before, dot_m, ends);
            return Filled{start + chunks * kChunk, found.count, found.dot_m};
        }
        char tail[kChunk] = {};
        std::memcpy(tail, data + start, left);
        const detail::FoundEnds found = fill(tail, 1, 0, cr_before, dot_m, ends);
        return Filled{size, found.count, found.dot_m};
    }

    const char* data_;
    std::size_t size_;
    detail::LineEndFill fill_;
    detail::LineEnd* ends_;
    const char* batch_at_;  // where the batch the ends are of starts
    std::size_t at_ = 0;    // the next end to hand out
    std::size_t count_ = 0; // ends in the batch
    std::size_t next_batch_ = 0;
    bool dot_m_ = false; // the line open at the batch's end holds a ".m" pair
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
            const char* p = base;
            if (std::optional<ScanResult> ended
                = block_lines(base, base + filled, eof, hold_limit_, p, long_line, long_line_start, on_line,
                              replacement, emit))
                return std::move(*ended);
            begin = static_cast<std::size_t>(p - base);
        }
    }

private:
    static constexpr std::size_t kHeldBack = 4; // ".mat" without its space, or a CR
    static constexpr std::size_t kStartShown = 64;

    // Hands over the lines of the block from BASE to END in order; P ends at
    // the start of the first line that needs the next block. A result when
    // the scan ends in this block. Kept out of run() so that the few values
    // its loop needs stay in registers.
    template <class OnLine, class Emit>
    [[gnu::noinline]] static std::optional<ScanResult>
    block_lines(const char* const base, const char* const end, const bool eof, const std::size_t hold_limit,
                const char*& p_out, bool& long_line, std::string& long_line_start, OnLine& on_line,
                const std::string& replacement, Emit& emit)
    {
        constexpr std::string_view crlf = "\r\n";
        const char* p = base;
        const char* kept = p; // start of the stretch that is copied through unchanged
        bool rest_of_long_line = long_line;
        const auto flush_kept = [&](const char* upto) {
            const bool ok
                = upto == kept || emit(std::string_view(kept, static_cast<std::size_t>(upto - kept)));
            kept = upto;
            return ok;
        };
        LineEnds::Batch batch;
        LineEnds line_ends(base, static_cast<std::size_t>(end - base), batch);
        while (p < end) {
            bool maybe_surface = false;
            bool ends_in_crlf = false;
            const char* const line_end = line_ends.next(maybe_surface, ends_in_crlf);
            std::size_t terminator = ends_in_crlf ? 2 : 1;
            if (end - line_end <= 1) [[unlikely]] {
                if (line_end == end) {
                    if (!eof)
                        break;
                    terminator = 0;
                } else if (*line_end == '\r' && !eof) {
                    break; // a LF may follow in the next block
                }
            }
            const std::string_view text(p, static_cast<std::size_t>(line_end - p));
            // The buffer holds one byte past the limit, so that a line just short
            // of it is seen with its CR LF: a line of the limit or longer that
            // still fits (ended by a LF alone, or by the end of the level) is
            // as long as one that does not, whatever ends it.
            if (text.size() >= hold_limit) [[unlikely]]
                rest_of_long_line = true;
            if (rest_of_long_line) [[unlikely]] {
                if (names_material(text)) {
                    note_start(long_line_start, text);
                    return ScanResult{ScanStatus::line_too_long, 0, {}, long_line_start};
                }
                rest_of_long_line = long_line = false;
                long_line_start.clear();
                maybe_surface = false;
            }
            const LineAction action = on_line(ScannedLine{text, maybe_surface});
            const char* const next = line_end + terminator;
            if (action == LineAction::keep && terminator == 2) [[likely]] {
                p = next;
                continue;
            }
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
        p_out = p;
        return std::nullopt;
    }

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
