// Levels no editor writes: lines of megabytes, too little memory, text in a
// wide encoding. The pass either handles them in bounded memory or refuses
// them with a message, and the level stays as it was.

#include "glix/failure_words.hpp"
#include "glix/repair_pass.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace glix_test;
using glix::PassError;
using glix::PassMode;

constexpr std::size_t kMiB = std::size_t{1} << 20;

class InputTest : public LevelFolderTest {
protected:
    glix::PassResult run(PassMode mode = PassMode::repair)
    {
        return glix::run_repair_pass(levels_.string(), "level.jed", observer_, mode);
    }

    RecordingObserver observer_;
};

// The texts are made when the row runs, not when the table is built: every
// test of this program runs in a process of its own, and each would otherwise
// build all of these megabytes first.
struct LongLineCase {
    const char* name;
    std::function<std::string()> input;
    std::function<std::string()> output; // when the pass succeeds
    std::uint64_t lines;                 // lines seen, or the number of the refused line
    std::optional<PassError> error;
};

void PrintTo(const LongLineCase& c, std::ostream* os) { *os << c.name; }

// A line of LENGTH bytes that ends in TAIL.
std::string line_of(std::size_t length, const std::string& tail)
{
    return std::string(length - tail.size(), 'w') + tail;
}

// ".mat " straddling the point where a long line is first cut.
LongLineCase material_near_cut(const char* name, std::size_t before)
{
    return {
        name,
        [before] { return "a\r\n" + std::string(before, 'w') + ".MAT 4 4 4 3 1 0 4 40 5 7 2 2\r\nb\r\n"; },
        nullptr, 2, PassError::line_too_long};
}

class LongLines : public InputTest, public ::testing::WithParamInterface<LongLineCase> {};

// Lines of a megabyte and more go through in pieces unless they name a
// material; a line that names one must be shorter than 1 MiB to be read.
TEST_P(LongLines, StreamThroughOrAreRefused)
{
    const LongLineCase& c = GetParam();
    const std::string input = c.input();
    write_file(level(), input);
    const glix::PassResult result = run();
    if (c.error) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure->error, *c.error) << glix::describe(*result.failure);
        EXPECT_NE(glix::describe(*result.failure).find("Line " + std::to_string(c.lines) + " "),
                  std::string::npos)
            << glix::describe(*result.failure);
        EXPECT_NE(glix::describe(*result.failure).find("1 MiB"), std::string::npos)
            << glix::describe(*result.failure);
        EXPECT_TRUE(read_file(level()) == input) << "a refused level must stay as it was";
        EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
    } else {
        ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
        EXPECT_TRUE(read_file(level()) == c.output());
        EXPECT_EQ(observer_.count_calls, c.lines);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LongLines,
    ::testing::Values(
        LongLineCase{"without_material",
                     [] { return "a\r\n" + line_of(3 * kMiB, ".mp3 .mat.m") + "\r\n" + kGlix + "\r\n"; },
                     [] { return "a\r\n" + line_of(3 * kMiB, ".mp3 .mat.m") + "\r\n" + kFixed + "\r\n"; }, 3,
                     std::nullopt},
        LongLineCase{"lf_and_cr_ends_at_the_cut",
                     [] {
                         return line_of(kMiB, "x") + "\n" + line_of(kMiB + 1, "y") + "\r"
                                + line_of(2 * kMiB - 1, "z") + "\r\n" + kGlix;
                     },
                     [] {
                         return line_of(kMiB, "x") + "\r\n" + line_of(kMiB + 1, "y") + "\r\n"
                                + line_of(2 * kMiB - 1, "z") + "\r\n" + kFixed + "\r\n";
                     },
                     4, std::nullopt},
        LongLineCase{"last_line_without_end", [] { return kGlix + "\r\n" + line_of(5 * kMiB / 2, "end"); },
                     [] { return kFixed + "\r\n" + line_of(5 * kMiB / 2, "end") + "\r\n"; }, 2, std::nullopt},
        LongLineCase{"surface_just_short_enough",
                     [] { return "a\r\n" + line_of(kMiB - 1, " " + kGlix) + "\r\n"; },
                     [] { return "a\r\n" + line_of(kMiB - 1, " " + kFixed) + "\r\n"; }, 2, std::nullopt},
        LongLineCase{"surface_too_long", [] { return "a\r\n" + line_of(kMiB, " " + kGlix) + "\r\n"; },
                     nullptr, 2, PassError::line_too_long},
        // One limit whatever ends the line: 1 MiB is too long with a LF, a CR
        // or the end of the level as much as with CR LF, and a byte less is not.
        LongLineCase{"surface_too_long_ending_in_lf",
                     [] { return "a\r\n" + line_of(kMiB, " " + kGlix) + "\nb\r\n"; }, nullptr, 2,
                     PassError::line_too_long},
        LongLineCase{"surface_too_long_ending_in_cr",
                     [] { return "a\r\n" + line_of(kMiB, " " + kGlix) + "\rb\r\n"; }, nullptr, 2,
                     PassError::line_too_long},
        LongLineCase{"surface_too_long_at_the_end", [] { return "a\r\n" + line_of(kMiB, " " + kGlix); },
                     nullptr, 2, PassError::line_too_long},
        LongLineCase{"surface_just_short_enough_ending_in_cr",
                     [] { return "a\r\n" + line_of(kMiB - 1, " " + kGlix) + "\rb"; },
                     [] { return "a\r\n" + line_of(kMiB - 1, " " + kFixed) + "\r\nb\r\n"; }, 3, std::nullopt},
        LongLineCase{"surface_just_short_enough_at_the_end",
                     [] { return "a\r\n" + line_of(kMiB - 1, " " + kGlix); },
                     [] { return "a\r\n" + line_of(kMiB - 1, " " + kFixed) + "\r\n"; }, 2, std::nullopt},
        LongLineCase{"surface_far_too_long", [] { return "a\r\nb\r\n" + line_of(40 * kMiB, " " + kGlix); },
                     nullptr, 3, PassError::line_too_long},
        material_near_cut("material_before_cut", kMiB - 8),
        material_near_cut("material_ends_at_cut", kMiB - 4),
        material_near_cut("material_across_cut", kMiB - 3), material_near_cut("material_after_cut", kMiB + 3),
        material_near_cut("material_in_a_later_piece", 3 * kMiB + 1)),
    [](const ::testing::TestParamInfo<LongLineCase>& info) { return std::string(info.param.name); });

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The address space the process already uses, from /proc.
std::uint64_t address_space_in_use()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            std::uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

// Takes all the memory left but a little, so that only small blocks can still
// be had.
void use_up_memory()
{
    static std::vector<void*> held;
    held.reserve(1 << 16);
    void* slack = std::malloc(64 << 10);
    for (std::size_t size = std::size_t{1} << 20; size >= 64; size /= 2) {
        while (held.size() < held.capacity()) {
            void* block = std::malloc(size);
            if (block == nullptr)
                break;
            held.push_back(block);
        }
    }
    std::free(slack);
}

// Runs a pass in a child whose address space may grow by only HEADROOM bytes,
// or, with no headroom, that has next to no memory left. Returns the child's
// exit code: 0 for success, 1 + the error otherwise.
int pass_with_headroom(const fs::path& levels, std::uint64_t headroom)
{
    return in_child(
        [&] {
            // Made before the limit: under it, even this allocation may fail.
            const std::string folder = levels.string();
            const rlim_t limit = address_space_in_use() + std::max<std::uint64_t>(headroom, 4 << 20);
            const rlimit rl{limit, limit};
            if (::setrlimit(RLIMIT_AS, &rl) != 0)
                return 100;
            if (headroom == 0)
                use_up_memory();
            RecordingObserver observer;
            return code_of(glix::run_repair_pass(folder, "level.jed", observer));
        },
        RunAs::self);
}

class MemoryLimit : public InputTest {
protected:
    void SetUp() override
    {
        if (kAddressSanitizer)
            GTEST_SKIP() << "the address sanitizer reserves more address space than any limit allows";
        InputTest::SetUp();
    }
};

TEST_F(MemoryLimit, LongLineNeedsNoMoreMemoryThanAShortOne)
{
    const std::string input = "a\r\n" + line_of(64 * kMiB, "no material") + "\r\n" + kGlix + "\r\n";
    write_file(level(), input);
    EXPECT_EQ(pass_with_headroom(levels_, 24 * kMiB), 0);
    EXPECT_TRUE(read_file(level()) == "a\r\n" + line_of(64 * kMiB, "no material") + "\r\n" + kFixed + "\r\n");
}

TEST_F(MemoryLimit, RunningOutOfMemoryIsAFailureNotACrash)
{
    write_file(level(), kGlix + "\r\n");
    EXPECT_EQ(pass_with_headroom(levels_, 0), code_of(PassError::out_of_memory));
    EXPECT_EQ(read_file(level()), kGlix + "\r\n");
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
}

struct MarkCase {
    const char* name;
    std::string mark;
    const char* encoding; // named in the message; null when the level is ordinary text
};

void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class ByteOrderMarks : public InputTest, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(ByteOrderMarks, WideTextIsRefusedInBothModes)
{
    const MarkCase& c = GetParam();
    const std::string input = c.mark + "a\r\n" + kGlix + "\r\n";
    write_file(level(), input);
    for (const PassMode mode : {PassMode::check, PassMode::repair}) {
        const glix::PassResult result = run(mode);
        if (c.encoding == nullptr) {
            ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
            EXPECT_EQ(result.repaired, 1u);
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure->error, PassError::not_level_text) << glix::describe(*result.failure);
        EXPECT_NE(glix::describe(*result.failure).find(c.encoding), std::string::npos)
            << glix::describe(*result.failure);
        EXPECT_EQ(read_file(level()), input);
    }
    if (c.encoding == nullptr) {
        EXPECT_EQ(read_file(level()), c.mark + "a\r\n" + kFixed + "\r\n");
    }
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
}

INSTANTIATE_TEST_SUITE_P(
    Marks, ByteOrderMarks,
    ::testing::Values(MarkCase{"utf16_le", "\xFF\xFE", "UTF-16 (little-endian)"},
                      MarkCase{"utf16_be", "\xFE\xFF", "UTF-16 (big-endian)"},
                      MarkCase{"utf32_le", std::string("\xFF\xFE\0\0", 4), "UTF-32 (little-endian)"},
                      MarkCase{"utf32_be", std::string("\0\0\xFE\xFF", 4), "UTF-32 (big-endian)"},
                      MarkCase{"utf8_is_plain_bytes", "\xEF\xBB\xBF", nullptr},
                      MarkCase{"high_byte_alone", "\xFF", nullptr},
                      MarkCase{"nul_bytes_alone", std::string("\0\0", 2), nullptr}),
    [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

TEST_F(InputTest, AMarkAloneIsRefusedToo)
{
    write_file(level(), "\xFE\xFF");
    const glix::PassResult result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure->error, PassError::not_level_text);
    EXPECT_EQ(read_file(level()), "\xFE\xFF");
}

} // namespace
