// The line scanner with a small hold limit against a line-at-a-time model:
// lines under the limit are handed over whole, longer ones pass through in
// pieces, and a longer one that names a material stops the scan.

#include "line_scanner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Line {
    std::string text;
    std::string end;
};

bool model_maybe_surface(std::string_view text)
{
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '.' && (text[i + 1] | 0x20) == 'm')
            return true;
    return false;
}

// Runs the scanner over INPUT; returns the output and the status.
glix::ScanResult scan(const std::string& input, std::size_t block, std::size_t limit,
                      std::vector<glix::ScannedLine>& seen, std::vector<std::string>& texts,
                      std::string& output)
{
    const int fd = ::memfd_create("glix-scanner-test", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    glix::files::File file = glix::files::File::adopt(fd);
    glix::LineScanner scanner(file, block, limit);
    const std::string replacement = "<R>";
    const glix::ScanResult result = scanner.run(
        [&](const glix::ScannedLine& line) {
            seen.push_back(line);
            texts.emplace_back(line.text);
            return line.text == "R" ? glix::LineAction::replace : glix::LineAction::keep;
        },
        replacement,
        [&](std::string_view bytes) {
            output.append(bytes);
            return true;
        });
    return result;
}

TEST(LineScannerLimit, AgreesWithTheModelAtEveryCut)
{
    std::mt19937 random(7);
    const std::vector<std::string> ends = {"\r\n", "\n", "\r"};
    for (int round = 0; round < 4000; ++round) {
        const std::size_t limit = 8 + random() % 33;
        const std::size_t block = 1 + random() % 50;
        std::vector<Line> lines(1 + random() % 10);
        for (Line& line : lines) {
            switch (random() % 4) {
            case 0:
                line.text = random() % 2 ? "R" : "a.mat 1";
                break;
            default: {
                // Any length up to a few times the limit, the limit itself among them.
                const std::size_t length = random() % 4 == 0 ? limit : random() % (3 * limit);
                const std::string letters = "w.mM a";
                for (std::size_t i = 0; i < length; ++i)
                    line.text += letters[random() % letters.size()];
                if (length > 5 && random() % 3 == 0)
                    line.text.replace(random() % (length - 4), 5, ".MaT ");
            }
            }
            line.end = ends[random() % ends.size()];
        }
        if (random() % 2)
            lines.back().end.clear();
        if (lines.back().end.empty() && lines.back().text.empty())
            lines.back().text = "x"; // an empty last line without an end is no line
        // A CR end followed by a line starting with LF would read as CR LF.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i].end == "\r" && lines[i + 1].text.empty())
                lines[i].end = "\r\n";

        std::string input;
        std::string expected;
        std::size_t stops_at = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            input += lines[i].text + lines[i].end;
            if (stops_at == lines.size() && lines[i].text.size() >= limit
                && glix::names_material(lines[i].text))
                stops_at = i;
            expected += (lines[i].text == "R" ? "<R>" : lines[i].text) + "\r\n";
        }
        if (input.empty())
            continue;

        std::vector<glix::ScannedLine> seen;
        std::vector<std::string> texts;
        std::string output;
        const glix::ScanResult result = scan(input, block, limit, seen, texts, output);
        SCOPED_TRACE("round " + std::to_string(round) + ", limit " + std::to_string(limit) + ", block "
                     + std::to_string(block));
        ASSERT_EQ(texts.size(), stops_at);
        for (std::size_t i = 0; i < stops_at; ++i) {
            const std::string& whole = lines[i].text;
            if (whole.size() < limit) {
                EXPECT_EQ(texts[i], whole) << "line " << i;
                EXPECT_EQ(seen[i].maybe_surface, model_maybe_surface(whole)) << "line " << i;
            } else {
                EXPECT_TRUE(whole.ends_with(texts[i]))
                    << "line " << i << " is not handed over as its last piece";
                EXPECT_FALSE(seen[i].maybe_surface);
            }
        }
        if (stops_at < lines.size()) {
            EXPECT_EQ(result.status, glix::ScanStatus::line_too_long);
            // The start of the line, as much of its first 64 bytes as was read.
            EXPECT_TRUE(lines[stops_at].text.starts_with(result.stopped_line))
                << result.stopped_line << " / " << lines[stops_at].text;
            EXPECT_GE(result.stopped_line.size(), std::min<std::size_t>(64, limit));
            EXPECT_LE(result.stopped_line.size(), 64u);
        } else {
            EXPECT_EQ(result.status, glix::ScanStatus::done);
            EXPECT_EQ(output, expected);
        }
        if (HasFailure())
            return;
    }
}

// Without a limit every line is held whole, however long.
TEST(LineScannerLimit, HoldsEveryLineWithoutALimit)
{
    const std::string line = std::string(5000, 'w') + ".mat 4";
    std::vector<glix::ScannedLine> seen;
    std::vector<std::string> texts;
    std::string output;
    const glix::ScanResult result
        = scan(line + "\r\nR", 16, glix::LineScanner::kHoldAll, seen, texts, output);
    EXPECT_EQ(result.status, glix::ScanStatus::done);
    EXPECT_EQ(texts, (std::vector<std::string>{line, "R"}));
    EXPECT_EQ(output, line + "\r\n<R>\r\n");
}

} // namespace

// Line ends are found a batch of 1 KiB at a time. Levels of a few KiB, dense
// in CRs, LFs, dots and Ms, put every pair of them across the edges of those
// batches, with lines that run over several batches among them.
TEST(LineScannerBatches, AgreesWithTheModelAcrossBatchEdges)
{
    std::mt19937 random(11);
    const std::string bytes = "\r\n.mM a";
    for (int round = 0; round < 300; ++round) {
        std::string input;
        const std::size_t size = 2048 + random() % 3072;
        while (input.size() < size) {
            // Now and then a line longer than a batch.
            if (random() % 50 == 0)
                input.append(1024 + random() % 1024, 'a');
            input += bytes[random() % bytes.size()];
        }
        std::vector<std::string> model;
        std::string expected;
        std::size_t start = 0;
        for (std::size_t at = 0; at <= input.size(); ++at) {
            const bool end = at == input.size();
            if (!end && input[at] != '\r' && input[at] != '\n')
                continue;
            if (end && start == at)
                break;
            model.push_back(input.substr(start, at - start));
            expected += model.back() + "\r\n";
            if (!end && input[at] == '\r' && at + 1 < input.size() && input[at + 1] == '\n')
                ++at;
            start = at + 1;
        }
        for (const std::size_t block : {std::size_t{1} << 20, std::size_t{700} + random() % 2000}) {
            std::vector<glix::ScannedLine> seen;
            std::vector<std::string> texts;
            std::string output;
            const glix::ScanResult result
                = scan(input, block, glix::LineScanner::kHoldAll, seen, texts, output);
            SCOPED_TRACE("round " + std::to_string(round) + ", block " + std::to_string(block));
            EXPECT_EQ(result.status, glix::ScanStatus::done);
            ASSERT_EQ(texts, model);
            for (std::size_t i = 0; i < model.size(); ++i)
                EXPECT_EQ(seen[i].maybe_surface, model_maybe_surface(model[i])) << "line " << i;
            EXPECT_EQ(output, expected);
            if (HasFailure())
                return;
        }
    }
}
