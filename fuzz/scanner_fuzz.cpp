// Checks the line scanner against a plain byte-by-byte model of it:
//  - LineEnds, walking the lines from every start in the input, against a
//    loop that looks at one byte at a time (each of the vector paths this
//    processor has must agree with it at any alignment and any end, across
//    its 64-byte chunks and its batches of them);
//  - a whole LineScanner run with a tiny or odd block size, lines kept,
//    replaced or stopping the scan and the output refused after some bytes,
//    against the lines, output and status the model expects.
//
// Input: byte 0 the block size, byte 1 which lines are replaced, byte 2 the
// line that stops the scan, byte 3 how many output bytes are accepted; the
// rest is the level.

#include "line_scanner.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

[[noreturn]] void fault(const char* what, std::size_t at = 0)
{
    std::fprintf(stderr, "glix-scanner-fuzz: %s (at %zu)\n", what, at);
    std::abort();
}

bool is_end(char c) { return c == '\r' || c == '\n'; }

struct ModelLine {
    std::string_view text;
    bool maybe_surface;
};

// A "." followed by "m" or "M" before the line's end.
bool model_maybe_surface(const char* p, const char* line_end, const char* end)
{
    for (; p < line_end; ++p)
        if (*p == '.' && end - p >= 2 && (p[1] | 0x20) == 'm')
            return true;
    return false;
}

// Walks every line from BEGIN as the scanner does, with FILL finding the
// line ends, against the bytes looked at one at a time.
void check_line_ends(const char* begin, const char* end, glix::detail::LineEndFill fill)
{
    glix::LineEnds::Batch batch;
    glix::LineEnds ends(begin, static_cast<std::size_t>(end - begin), batch, fill);
    for (const char* p = begin;;) {
        const char* line_end = p;
        while (line_end < end && !is_end(*line_end))
            ++line_end;
        const bool model_crlf = end - line_end >= 2 && line_end[0] == '\r' && line_end[1] == '\n';
        bool maybe_surface = !model_maybe_surface(p, line_end, end);
        bool crlf = !model_crlf;
        const auto at = static_cast<std::size_t>(line_end - begin);
        if (ends.next(maybe_surface, crlf) != line_end)
            fault("LineEnds missed the line's end", at);
        if (maybe_surface != model_maybe_surface(p, line_end, end))
            fault("LineEnds got \".m\" wrong", at);
        if (crlf != model_crlf)
            fault("LineEnds got the CR LF wrong", at);
        if (line_end == end)
            break;
        p = line_end + (model_crlf ? 2 : 1);
    }
    bool maybe_surface = true;
    bool crlf = true;
    if (ends.next(maybe_surface, crlf) != end || maybe_surface || crlf)
        fault("LineEnds went on past the end", static_cast<std::size_t>(end - begin));
}

std::vector<ModelLine> model_lines(std::string_view level)
{
    std::vector<ModelLine> lines;
    std::size_t start = 0;
    for (std::size_t at = 0; at < level.size(); ++at) {
        if (!is_end(level[at]))
            continue;
        lines.push_back(
            {level.substr(start, at - start),
             model_maybe_surface(level.data() + start, level.data() + at, level.data() + level.size())});
        if (level[at] == '\r' && at + 1 < level.size() && level[at + 1] == '\n')
            ++at;
        start = at + 1;
    }
    if (start < level.size())
        lines.push_back(
            {level.substr(start), model_maybe_surface(level.data() + start, level.data() + level.size(),
                                                      level.data() + level.size())});
    return lines;
}

int memory_file()
{
    static const int fd = ::memfd_create("glix-scanner-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        fault("memfd_create failed");
    return fd;
}

void load(int fd, std::string_view level)
{
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
        fault("cannot reset the memory file");
    std::size_t done = 0;
    while (done < level.size()) {
        const ssize_t put = ::write(fd, level.data() + done, level.size() - done);
        if (put <= 0)
            fault("cannot fill the memory file");
        done += static_cast<std::size_t>(put);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0)
        fault("cannot rewind the memory file");
}

void check_scanner(std::size_t block_size, unsigned replaced_bits, std::size_t stop_at,
                   std::size_t accepted_limit, std::string_view level)
{
    const auto replaces
        = [replaced_bits](std::size_t line) { return ((replaced_bits >> (line % 8)) & 1u) != 0; };
    const auto replacement_for = [](std::size_t line) { return "<" + std::to_string(line) + ">"; };

    // What the model expects.
    const std::vector<ModelLine> lines = model_lines(level);
    std::string expected;
    std::size_t expected_lines = lines.size();
    glix::ScanStatus expected_status = level.empty() ? glix::ScanStatus::empty : glix::ScanStatus::done;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == stop_at) {
            expected_status = glix::ScanStatus::stopped;
            expected_lines = i + 1;
            break;
        }
        expected += replaces(i) ? replacement_for(i) : std::string(lines[i].text);
        expected += "\r\n";
    }
    const bool refused = expected.size() > accepted_limit;

    // What the scanner does.
    const int fd = memory_file();
    load(fd, level);
    glix::LineScanner scanner(
        [fd](char* data, std::size_t size) {
            const ssize_t n = ::read(fd, data, size);
            if (n < 0)
                return glix::files::Result<std::size_t>{0, {glix::files::FileErrc::io, errno}};
            return glix::files::Result<std::size_t>{static_cast<std::size_t>(n), {}};
        },
        block_size);
    std::string replacement;
    std::string output;
    std::size_t seen = 0;
    const auto on_line = [&](const glix::ScannedLine& line) {
        if (seen >= lines.size())
            fault("the scanner found more lines than there are", seen);
        if (line.text != lines[seen].text)
            fault("a line's text differs", seen);
        if (line.maybe_surface != lines[seen].maybe_surface)
            fault("a line's \".m\" flag differs", seen);
        const std::size_t index = seen++;
        if (index == stop_at)
            return glix::LineAction::stop;
        if (!replaces(index))
            return glix::LineAction::keep;
        replacement = replacement_for(index);
        return glix::LineAction::replace;
    };
    const auto emit = [&](std::string_view bytes) {
        if (bytes.empty())
            fault("the scanner emitted nothing", output.size());
        if (output.size() + bytes.size() > accepted_limit)
            return false;
        output.append(bytes);
        return true;
    };
    const glix::ScanResult result = scanner.run(on_line, replacement, emit);

    if (refused) {
        if (result.status != glix::ScanStatus::write_error)
            fault("a refused write did not end the scan with write_error");
        if (std::string_view(expected).substr(0, output.size()) != output)
            fault("the output before the refused write differs", output.size());
        return;
    }
    if (result.status != expected_status)
        fault("the scan ended with another status");
    if (seen != expected_lines)
        fault("the scanner found another number of lines", seen);
    if (output != expected)
        fault("the output differs from the model's");
    if (expected_status == glix::ScanStatus::stopped
        && result.stopped_line != lines[stop_at].text.substr(0, 64))
        fault("the stopped line is not the start of the line that stopped the scan");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const std::size_t block_size = 1 + data[0] % 67;
    const unsigned replaced_bits = data[1];
    const std::size_t stop_at = data[2] == 0xFF ? SIZE_MAX : data[2];
    const std::size_t accepted_limit = data[3] == 0xFF ? SIZE_MAX : std::size_t{data[3]} * 4;

    // A copy of exactly the level's size, so a read past its end is caught.
    const std::size_t level_size = size - 4;
    const std::unique_ptr<char[]> level(new char[level_size == 0 ? 1 : level_size]);
    std::copy(data + 4, data + size, level.get());
    const char* const end = level.get() + level_size;
    // The fill of every kernel this processor runs.
    static const std::vector<glix::detail::LineEndFill> fills = [] {
        std::vector<glix::detail::LineEndFill> all;
        for (const glix::detail::Simd kernel : glix::detail::runnable_kernels())
            all.push_back(glix::detail::line_end_fill(kernel));
        return all;
    }();
    for (const glix::detail::LineEndFill fill : fills) {
        for (const char* start = level.get(); start < end; ++start) {
            check_line_ends(start, end, fill);
            check_line_ends(start, start + (end - start) / 2, fill);
        }
    }
    // LineEnds finds the ends of many chunks at a time: the level over and
    // over, past a few of those batches, from the first few starts.
    if (level_size > 0) {
        const std::size_t batch = glix::detail::kBatchChunks * glix::detail::kChunkBytes;
        std::string tiled;
        while (tiled.size() < 3 * batch + 100)
            tiled.append(level.get(), level_size);
        const std::unique_ptr<char[]> copy(new char[tiled.size()]);
        std::copy(tiled.begin(), tiled.end(), copy.get());
        const char* const tiled_end = copy.get() + tiled.size();
        for (const glix::detail::LineEndFill fill : fills) {
            for (std::size_t start = 0; start < 3 && start < tiled.size(); ++start)
                check_line_ends(copy.get() + start, tiled_end - start, fill);
        }
    }

    check_scanner(block_size, replaced_bits, stop_at, accepted_limit,
                  std::string_view(level.get(), level_size));
    return 0;
}
