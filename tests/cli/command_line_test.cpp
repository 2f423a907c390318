// Runs the built glix-killer as a user would from a shell with no display:
// no DISPLAY, no WAYLAND_DISPLAY, no QT_QPA_PLATFORM, HOME and the cache in a
// temporary folder. Under root the program runs as nobody, so that a read-only
// level really is one.
#include "glix/version.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace glix_test;

// GLIXs on lines 2 and 4; the last line has a bare LF, which the repair turns into CR LF.
const std::string kGlixLevel = "SECTION: SURFACES\r\n" + kGlix + "\r\n" + kSolid + "\r\n" + kGlix + "\n";
const std::string kGlixRepaired
    = "SECTION: SURFACES\r\n" + kFixed + "\r\n" + kSolid + "\r\n" + kFixed + "\r\n";
const std::string kGoodLevel = "SECTION: SURFACES\r\n" + kSolid + "\r\n";
const std::string kTooManyLevel = kGlix + "\r\n" + kTooMany + "\r\n";

const std::string kLatin1Name = "lev\xe9l.jed"; // not valid UTF-8

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class CommandLineTest : public LevelFolderTest {
protected:
    void SetUp() override
    {
        LevelFolderTest::SetUp();
        fs::create_directories(root_.path() / "home");
        fs::create_directories(cache_);
        fs::create_directories(root_.path() / "runtime");
        fs::permissions(root_.path() / "runtime", fs::perms::owner_all);
        write_file(levels_ / "good.jed", kGoodLevel);
        write_file(levels_ / "glix.jed", kGlixLevel);
        write_file(levels_ / "toomany.jed", kTooManyLevel);
        write_file(levels_ / "readonly.jed", kGlixLevel);
        write_file(levels_ / kLatin1Name, kGlixLevel);
        fs::create_directories(levels_ / "episode.jed");
        hand_to_nobody();
        fs::permissions(levels_ / "readonly.jed",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        original_names_ = names_in(levels_);
    }

    enum class Stdout { file, full_disk, closed };

    // The status of a program that was still running (a window open) when stopped.
    static constexpr int kStillRunning = -2;

    // Runs glix-killer ARGS in the levels folder and collects what it printed. With
    // WINDOW_FOR, it gets an offscreen display and is stopped after that long if it
    // still runs.
    Outcome run(const std::vector<std::string>& args, Stdout where = Stdout::file,
                std::chrono::milliseconds window_for = {}) const
    {
        const fs::path out_path = root_.path() / "stdout";
        const fs::path err_path = root_.path() / "stderr";
        std::vector<std::string> env_strings;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view variable = *entry;
            const auto name = variable.substr(0, variable.find('='));
            const bool set_here = std::ranges::any_of(extra_env_, [name](const std::string& extra) {
                return extra.starts_with(std::string(name) + "=");
            });
            if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" && name != "HOME"
                && name != "XDG_CACHE_HOME" && name != "XDG_RUNTIME_DIR" && !set_here)
                env_strings.emplace_back(variable);
        }
        env_strings.push_back("HOME=" + (root_.path() / "home").string());
        env_strings.push_back("XDG_CACHE_HOME=" + (own_cache_.empty() ? cache_ : own_cache_).string());
        env_strings.insert(env_strings.end(), extra_env_.begin(), extra_env_.end());
        if (window_for.count() > 0) {
            env_strings.push_back("QT_QPA_PLATFORM=offscreen");
            env_strings.push_back("XDG_RUNTIME_DIR=" + (root_.path() / "runtime").string());
        }

        std::vector<char*> argv;
        for (const std::string& word : wrapper_)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(const_cast<char*>(program_.c_str()));
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& variable : env_strings)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        const pid_t child = start_child(
            [&] {
                const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const int in = ::open("/dev/null", O_RDONLY);
                if (out < 0 || err < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0
                    || ::dup2(err, 2) < 0 || ::chdir(levels_.c_str()) != 0)
                    return 120;
                if (where == Stdout::full_disk) {
                    const int full = ::open("/dev/full", O_WRONLY);
                    if (full < 0 || ::dup2(full, 1) < 0)
                        return 120;
                } else if (where == Stdout::closed) {
                    ::close(1);
                }
                ::execve(argv[0], argv.data(), envp.data());
                return 122;
            },
            run_as_);
        bool still_running = false;
        if (window_for.count() > 0) {
            const auto deadline = std::chrono::steady_clock::now() + window_for;
            int status = 0;
            while (::waitpid(child, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    still_running = true;
                    ::kill(child, SIGKILL);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!still_running) {
                Outcome result;
                result.status = WIFEXITED(status) ? WEXITSTATUS(status) : killed_by(WTERMSIG(status));
                result.out = read_file(out_path);
                result.err = read_file(err_path);
                return result;
            }
        }
        Outcome result;
        result.status = wait_child(child);
        if (still_running)
            result.status = kStillRunning;
        result.out = read_file(out_path);
        result.err = read_file(err_path);
        return result;
    }

    // Makes FILE the unprivileged user's, as the program runs as nobody under root.
    void hand_over(const fs::path& file) const
    {
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
        }
    }

    // hand_to_nobody() opens the test's folder to all, and no module below such a
    // folder is loaded: gives it to the user the program runs as instead.
    void keep_others_out() const
    {
        if (::geteuid() == 0) {
            ASSERT_EQ(::lchown(root_.path().c_str(), kNobody, kNobody), 0);
        }
        fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                          | fs::perms::others_read | fs::perms::others_exec);
    }

    std::set<std::string> original_names_;
    std::vector<std::string> wrapper_; // a program that runs glix-killer, with its arguments
    std::string program_ = GLIX_KILLER_PROGRAM;
    std::vector<std::string> extra_env_; // NAME=VALUE
    RunAs run_as_ = RunAs::nobody;       // under root; RunAs::self runs the program as root
    fs::path own_cache_;                 // the cache of a program run as root, when not cache_
};

struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;                  // exactly
    std::vector<std::string> failing; // each names its own stderr line (PATH: or PATH:LINE:), only these do
    std::set<std::string> repaired;   // every other level is left byte for byte
    std::string err = {};             // when given, stderr exactly
};

const std::string kGlixOut = "glix.jed:2: " + kGlix + "\nglix.jed:4: " + kGlix + "\n";

std::vector<Case> cases()
{
    return {
        {"CheckGood", {"--check", "good.jed"}, 0, "good.jed: 0 GLIXs\n", {}, {}},
        {"CheckGlix", {"--check", "glix.jed"}, 1, kGlixOut + "glix.jed: 2 GLIXs\n", {}, {}},
        {"CheckGoodAndGlix",
         {"--check", "good.jed", "glix.jed"},
         1,
         "good.jed: 0 GLIXs\n" + kGlixOut + "glix.jed: 2 GLIXs\n",
         {},
         {}},
        {"CheckReadOnlyNeedsNoWriting",
         {"--check", "readonly.jed"},
         1,
         "readonly.jed:2: " + kGlix + "\nreadonly.jed:4: " + kGlix + "\nreadonly.jed: 2 GLIXs\n",
         {},
         {}},
        {"CheckPathAsGiven",
         {"--check", "../levels/glix.jed"},
         1,
         "../levels/glix.jed:2: " + kGlix + "\n../levels/glix.jed:4: " + kGlix
             + "\n../levels/glix.jed: 2 GLIXs\n",
         {},
         {}},
        {"CheckNameNotUtf8",
         {"--check", kLatin1Name},
         1,
         kLatin1Name + ":2: " + kGlix + "\n" + kLatin1Name + ":4: " + kGlix + "\n" + kLatin1Name
             + ": 2 GLIXs\n",
         {},
         {}},
        // A GLIX found before a level fails is still reported; that level gets no summary.
        {"CheckBadOnesDoNotStopTheOthers",
         {"--check", "missing.jed", "glix.jed", "toomany.jed", "episode.jed", "good.jed"},
         2,
         kGlixOut + "glix.jed: 2 GLIXs\ntoomany.jed:1: " + kGlix + "\ngood.jed: 0 GLIXs\n",
         {"missing.jed", "toomany.jed", "episode.jed"},
         {}},
        {"RepairGlix", {"--repair", "glix.jed"}, 0, "glix.jed: 2 GLIXs killed\n", {}, {"glix.jed"}},
        {"RepairGoodAndGlix",
         {"--repair", "good.jed", "glix.jed", kLatin1Name},
         0,
         "good.jed: 0 GLIXs killed\nglix.jed: 2 GLIXs killed\n" + kLatin1Name + ": 2 GLIXs killed\n",
         {},
         {"glix.jed", kLatin1Name}},
        {"RepairFailuresLeaveThoseLevelsAsTheyWere",
         {"--repair", "readonly.jed", "toomany.jed", "missing.jed", "episode.jed", "glix.jed"},
         2,
         "glix.jed: 2 GLIXs killed\n",
         {"readonly.jed", "toomany.jed", "missing.jed", "episode.jed"},
         {"glix.jed"}},
        // Undoing a pack where some levels had no GLIX: those were never changed, and
        // that is no failure; the others are restored.
        {"RestoreNeverRepaired",
         {"--restore", "good.jed"},
         0,
         "good.jed: never changed by GLIX Killer (it has no backup); nothing to restore.\n",
         {},
         {}},
        // A level is named as typed, not as the engine's folder and name ("./readonly.jed").
        {"RepairFailureNamesTheLevelAsTyped", {"--repair", "readonly.jed"}, 2, "", {"readonly.jed"}, {}},
        {"RestoreMissingAndFolder",
         {"--restore", "missing.jed", "episode.jed"},
         2,
         "",
         {"missing.jed", "episode.jed"},
         {}},
        {"WindowOnMissingLevel",
         {"missing.jed"},
         2,
         "",
         {"missing.jed"},
         {},
         "missing.jed: no such level file or folder.\n"},
        // A failure at a line is PATH:LINE: what is wrong, as compilers write it.
        {"CheckLineWithTooManyFields",
         {"--check", "toomany.jed"},
         2,
         "toomany.jed:1: " + kGlix + "\n",
         {"toomany.jed"},
         {},
         "toomany.jed:2: has 13 fields after its material name, more than the 12 of a surface line: "
         "\"bad.mat 1 2 3 4 5 6 7 8 9 10 11 12 13\"\n"},
        {"RepairLineWithTooManyFields",
         {"--repair", "toomany.jed"},
         2,
         "",
         {"toomany.jed"},
         {},
         "toomany.jed:2: has 13 fields after its material name, more than the 12 of a surface line: "
         "\"bad.mat 1 2 3 4 5 6 7 8 9 10 11 12 13\"\n"},

    };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CommandLineCases : public CommandLineTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CommandLineCases, StatusOutputAndFiles)
{
    const Case& c = GetParam();
    const Outcome result = run(c.args);

    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    const std::vector<std::string> err_lines = lines_of(result.err);
    for (const std::string& path : c.failing) {
        EXPECT_EQ(std::count_if(err_lines.begin(), err_lines.end(),
                                [&](const std::string& line) { return line.starts_with(path + ":"); }),
                  1)
            << path << " in:\n"
            << result.err;
    }
    for (const std::string level : {"good.jed", "glix.jed", "toomany.jed", "readonly.jed"}) {
        if (std::find(c.failing.begin(), c.failing.end(), level) == c.failing.end()) {
            EXPECT_TRUE(std::none_of(err_lines.begin(), err_lines.end(),
                                     [&](const std::string& line) { return line.starts_with(level + ":"); }))
                << level << " in:\n"
                << result.err;
        }
    }
    if (c.failing.empty()) {
        EXPECT_EQ(result.err, "");
    }
    // Every level is named as it was given, never as the engine's folder and name.
    for (const char* engines_name : {" ./", "\"./"})
        EXPECT_EQ(result.err.find(engines_name), std::string::npos) << result.err;
    // Failures are one line each, and a check, which changes nothing, does not say so.
    EXPECT_EQ(err_lines.size(), c.failing.size()) << result.err;
    if (c.args.front() == "--check") {
        EXPECT_EQ(result.err.find("changed"), std::string::npos) << result.err;
    }
    if (!c.err.empty()) {
        EXPECT_EQ(result.err, c.err);
    }

    const std::vector<std::pair<std::string, std::string>> levels{{"good.jed", kGoodLevel},
                                                                  {"glix.jed", kGlixLevel},
                                                                  {"toomany.jed", kTooManyLevel},
                                                                  {"readonly.jed", kGlixLevel},
                                                                  {kLatin1Name, kGlixLevel}};
    for (const auto& [level, original] : levels)
        EXPECT_EQ(read_file(levels_ / level), c.repaired.contains(level) ? kGlixRepaired : original) << level;
    // Nothing is left next to the levels: no temporary file, no backup.
    EXPECT_EQ(names_in(levels_), original_names_);
}

INSTANTIATE_TEST_SUITE_P(Modes, CommandLineCases, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A wrong command line says in one line what is wrong and where to read more, and
// touches nothing.
struct UsageCase {
    std::string name;
    std::vector<std::string> args;
    std::string why;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageErrors : public CommandLineTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageErrors, OneLineAndWhereToLookOnStderrAndStatus2)
{
    const Outcome result = run(GetParam().args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "glix-killer: " + GetParam().why + "\nTry 'glix-killer --help' for more information.\n");
    EXPECT_EQ(read_file(levels_ / "glix.jed"), kGlixLevel);
    EXPECT_EQ(names_in(levels_), original_names_);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, UsageErrors,
    ::testing::Values(
        UsageCase{"CheckWithoutLevel", {"--check"}, "No level file given."},
        UsageCase{"RepairWithoutLevel", {"--repair"}, "No level file given."},
        UsageCase{"RestoreWithoutLevel", {"--restore"}, "No level file given."},
        UsageCase{"UnknownLongOption", {"--bogus", "glix.jed"}, "Unknown option 'bogus'."},
        UsageCase{"UnknownShortOption", {"-x"}, "Unknown option 'x'."},
        UsageCase{"LevelNamedLikeAnOption",
                  {"--check", "-x.JED"},
                  "Unknown option '-x.JED'; put -- before a level whose name starts with -."},
        UsageCase{"TwoModes",
                  {"--check", "--repair", "glix.jed"},
                  "Give only one of --check, --repair and --restore."},
        UsageCase{"WindowWithTwoLevels",
                  {"glix.jed", "good.jed"},
                  "The window opens one level; use --check or --repair for several."},
        UsageCase{"WindowWithTwoDashes",
                  {"--", "-", "-"},
                  "The window opens one level; use --check or --repair for several."},
        UsageCase{"ModesInAnyOrder",
                  {"glix.jed", "--restore", "--repair"},
                  "Give only one of --check, --repair and --restore."},
        UsageCase{"NoLevelAfterDoubleDash", {"--check", "--"}, "No level file given."},
        UsageCase{"OptionsAreCaseSensitive", {"--Check", "glix.jed"}, "Unknown option 'Check'."},
        UsageCase{"ShortOptionsRunTogether", {"-chk"}, "Unknown options: c, k."},
        UsageCase{"HelpRunTogetherWithUnknown", {"-hx"}, "Unknown option 'x'."},
        UsageCase{"LongNameAfterOneDash", {"-help"}, "Unknown options: e, l, p."},
        UsageCase{"ThreeDashes", {"---"}, "Unknown option '-'."},
        UsageCase{"EmptyLongName", {"--=x"}, "Unknown option ''."},
        UsageCase{"EmptyLongNameAmongOthers", {"--=", "-x", "--="}, "Unknown options: , x, ."},
        UsageCase{"UnknownOptionsInOrder", {"--b", "glix.jed", "-a", "--check"}, "Unknown options: b, a."},
        UsageCase{"UnknownWinsOverHelp", {"--help", "--bogus"}, "Unknown option 'bogus'."},
        UsageCase{"LongOptionWithValue", {"--check=x", "glix.jed"}, "Unexpected value after '--check'."},
        UsageCase{"ShortOptionWithValue", {"-h=x"}, "Unexpected value after '-h'."},
        UsageCase{"ValueWinsOverUnknown",
                  {"--bogus", "--repair=", "glix.jed"},
                  "Unexpected value after '--repair'."},
        UsageCase{"LastValueNamed", {"--check=1", "--help=2"}, "Unexpected value after '--help'."},
        // Bytes that are not UTF-8 are shown as U+FFFD, one for each; a character is not cut.
        UsageCase{"LongNameNotUtf8",
                  {"--ch\xe9"
                   "ck"},
                  "Unknown option 'ch\uFFFDck'."},
        UsageCase{"ShortNamesNotUtf8", {"-\xff\xe2\x82"}, "Unknown options: \uFFFD, \uFFFD, \uFFFD."},
        UsageCase{"ShortNameOutsideTheBmp", {"-\U0001F600"}, "Unknown option '\U0001F600'."},
        UsageCase{"LevelNamedLikeALongOption",
                  {"--x.jed", "--", "-y.jed"},
                  "Unknown option '--x.jed'; put -- before a level whose name starts with -."},
        UsageCase{"LevelNamedLikeAnOptionAfterAnError",
                  {"--bogus", "--check", "-\xe9.Jed"},
                  "Unknown option '-\xe9.Jed'; put -- before a level whose name starts with -."}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

// How each argument is taken: an option, a level's name (as its bytes), or the
// end of the options. A name that is not there shows what the window was given
// without opening it.
struct ReadCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out; // kUsage: the help text
    std::string err;
};

const std::string kUsage = "Usage: glix-killer";

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ArgumentsRead : public CommandLineTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ArgumentsRead, AsOptionsOrNames)
{
    const ReadCase& c = GetParam();
    const Outcome result = run(c.args);
    EXPECT_EQ(result.status, c.status);
    if (c.out == kUsage) {
        EXPECT_TRUE(result.out.starts_with(kUsage)) << result.out;
    } else {
        EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(read_file(levels_ / "glix.jed"), kGlixLevel);
    EXPECT_EQ(names_in(levels_), original_names_);
}

const std::string kVersionOut = "glix-killer " GLIX_VERSION "\n";

INSTANTIATE_TEST_SUITE_P(
    CommandLine, ArgumentsRead,
    ::testing::Values(
        ReadCase{"ShortHelp", {"-h"}, 0, kUsage, ""},
        ReadCase{"ShortNameAsLongOption", {"--h"}, 0, kUsage, ""},
        ReadCase{"HelpTwiceRunTogether", {"-hh"}, 0, kUsage, ""},
        ReadCase{"HelpWinsOverVersion", {"--version", "--help"}, 0, kUsage, ""},
        ReadCase{"HelpWinsOverAMode", {"--check", "glix.jed", "-h"}, 0, kUsage, ""},
        ReadCase{"VersionWinsOverAMode", {"glix.jed", "--repair", "--version"}, 0, kVersionOut, ""},
        ReadCase{"VersionWithNames", {"--version", "a.jed", "b.jed"}, 0, kVersionOut, ""},
        ReadCase{"ModeAfterTheLevel", {"good.jed", "--check"}, 0, "good.jed: 0 GLIXs\n", ""},
        ReadCase{"ModeTwice", {"--check", "good.jed", "--check"}, 0, "good.jed: 0 GLIXs\n", ""},
        ReadCase{"OptionAfterDoubleDashIsAName",
                 {"--", "--version"},
                 2,
                 "",
                 "--version: no such level file or folder.\n"},
        ReadCase{
            "ShortOptionAfterDoubleDashIsAName", {"--", "-h"}, 2, "", "-h: no such level file or folder.\n"},
        ReadCase{"SecondDoubleDashIsAName", {"--", "--"}, 2, "", "--: no such level file or folder.\n"},
        ReadCase{"DashAlone", {"-"}, 2, "", "-: no such level file or folder.\n"},
        ReadCase{"EmptyArgument", {""}, 2, "", ": no such level file or folder.\n"},
        ReadCase{"EmptyLevelName", {"--check", ""}, 2, "", ": is not the name of a level file.\n"},
        ReadCase{"NameNotUtf8", {"\xff-\xe9.jed"}, 2, "", "\xff-\xe9.jed: no such level file or folder.\n"},
        // A byte order mark is part of the name, not something to skip.
        ReadCase{"NameStartingWithAByteOrderMark",
                 {"\xef\xbb\xbf--version"},
                 2,
                 "",
                 "\xef\xbb\xbf--version: no such level file or folder.\n"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// The window opens on whatever it is given that is there: a level, a folder, or the
// folder of another file, which it says it does not list.
struct WindowCase {
    std::string name;
    std::string path;
    std::string err;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class WindowOpens : public CommandLineTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowOpens, OnWhatItIsGiven)
{
    write_file(levels_ / "notes.txt", "x");
    const Outcome result = run({GetParam().path}, Stdout::file, std::chrono::milliseconds(1500));
    EXPECT_EQ(result.status, kStillRunning) << result.err;
    EXPECT_EQ(result.out, "");
    // What the program says; the offscreen display's own remarks aside.
    std::string said;
    for (const std::string& line : lines_of(result.err))
        if (line.starts_with("glix-killer"))
            said += line + "\n";
    EXPECT_EQ(said, GetParam().err) << result.err;
    EXPECT_EQ(read_file(levels_ / "glix.jed"), kGlixLevel);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, WindowOpens,
    ::testing::Values(WindowCase{"Level", "glix.jed", ""}, WindowCase{"Folder", "episode.jed", ""},
                      WindowCase{"FolderWithSlash", "../levels/", ""},
                      WindowCase{
                          "FileThatIsNoLevel", "notes.txt",
                          "glix-killer: notes.txt: only *.jed level files (not hidden ones) are listed; "
                          "the window opens on its folder.\n"}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// Over ssh, with no display to open the window on, the window mode fails as any
// other failure does, ending with one line and status 2 rather than a crash.
TEST_F(CommandLineTest, WindowWithoutADisplayFailsWithStatus2)
{
    extra_env_ = {"XDG_RUNTIME_DIR=" + (root_.path() / "runtime").string()};
    hand_to_nobody();
    const Outcome result = run({"glix.jed"});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = lines_of(result.err);
    ASSERT_FALSE(lines.empty());
    // Said as it is, with what works without a display, not as a broken installation.
    EXPECT_EQ(lines.back(), "glix-killer: the window cannot be opened: no display was found (DISPLAY and "
                            "WAYLAND_DISPLAY name none that answers). glix-killer --check, --repair and "
                            "--restore work without one.")
        << result.err;
    EXPECT_EQ(result.err.find("Reinstalling"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(levels_ / "glix.jed"), kGlixLevel);
}

// A name after "--" is the window's folder, and nothing else: not an option of
// the toolkit (which reads -style=NAME, -platformpluginpath DIR and more).
TEST_F(CommandLineTest, NameAfterDoubleDashIsOnlyAName)
{
    fs::create_directories(levels_ / "-style=nonesuch");
    hand_to_nobody();
    const Outcome result = run({"--", "-style=nonesuch"}, Stdout::file, std::chrono::milliseconds(1500));
    EXPECT_EQ(result.status, kStillRunning) << result.err;
    EXPECT_EQ(result.err.find("nonesuch"), std::string::npos) << result.err;
}

// The window is a module found beside the program's real file (or where it is
// installed), never in the current folder or the library path. Without one, the
// window mode says so in one line; the other modes do not need it.
TEST_F(CommandLineTest, WindowModuleIsFoundFromTheProgramsRealPathOnly)
{
    const fs::path built = fs::path(GLIX_KILLER_PROGRAM).parent_path();
    const std::string module = "glix-killer-window.so";
    ASSERT_TRUE(fs::exists(built / module));
    const fs::path lone = root_.path() / "lone";
    fs::create_directories(lone);
    fs::copy_file(GLIX_KILLER_PROGRAM, lone / "glix-killer");
    // Within reach of a search that should not be made.
    fs::copy_file(built / module, levels_ / module);
    fs::create_directories(root_.path() / "linked");
    fs::create_symlink(GLIX_KILLER_PROGRAM, root_.path() / "linked" / "glix-killer");
    hand_to_nobody();

    program_ = (lone / "glix-killer").string();
    extra_env_ = {"LD_LIBRARY_PATH=" + levels_.string()};
    const Outcome missing = run({"glix.jed"}, Stdout::file, std::chrono::milliseconds(5000));
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out, "");
    // Installed: LIBDIR/glix-killer beside the program's bin folder, LIBDIR being
    // lib or the multiarch lib/ARCH.
    const std::string said
        = "glix-killer: the window cannot be opened: its module " + module + " is neither in ";
    ASSERT_TRUE(
        missing.err.starts_with(said + lone.string() + " nor in " + (root_.path() / "lib").string() + "/"))
        << missing.err;
    EXPECT_TRUE(missing.err.ends_with("/glix-killer.\n")) << missing.err;
    EXPECT_EQ(lines_of(missing.err).size(), 1u) << missing.err;

    const Outcome check = run({"--check", "good.jed"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "good.jed: 0 GLIXs\n");

    write_file(lone / module, "not a module");
    hand_to_nobody();
    keep_others_out();
    const Outcome broken = run({"glix.jed"}, Stdout::file, std::chrono::milliseconds(5000));
    EXPECT_EQ(broken.status, 2);
    EXPECT_TRUE(broken.err.starts_with("glix-killer: the window cannot be opened: " + (lone / module).string()
                                       + ": "))
        << broken.err;
    EXPECT_EQ(lines_of(broken.err).size(), 1u) << broken.err;

    program_ = (root_.path() / "linked" / "glix-killer").string();
    extra_env_.clear();
    const Outcome linked = run({"glix.jed"}, Stdout::file, std::chrono::milliseconds(1500));
    EXPECT_EQ(linked.status, kStillRunning) << linked.err;
    EXPECT_EQ(linked.err.find("glix-killer:"), std::string::npos) << linked.err;
}

// A module is run with the user's rights, so it is loaded only from where no one
// but root and the user could have put it or changed it: a build folder in /tmp
// would otherwise run whatever another user left in /tmp/lib.
struct ModulePlace {
    std::string name;
    bool beside;                                // in the program's folder, else installed
    std::function<void(const fs::path&)> spoil; // given the module's path
    bool opens;
};

void PrintTo(const ModulePlace& c, std::ostream* os) { *os << c.name; }

class WindowModulePlaces : public CommandLineTest, public ::testing::WithParamInterface<ModulePlace> {};

TEST_P(WindowModulePlaces, OnlyWhereNoOneElseCouldHavePutIt)
{
    const ModulePlace& c = GetParam();
    const fs::path built = fs::path(GLIX_KILLER_PROGRAM).parent_path();
    const std::string module = "glix-killer-window.so";
    const fs::path bin = root_.path() / "bin";
    const fs::path installed = (bin / GLIX_WINDOW_MODULE_FOLDER).lexically_normal();
    fs::create_directories(bin);
    fs::create_directories(installed);
    fs::copy_file(GLIX_KILLER_PROGRAM, bin / "glix-killer");
    const fs::path copy = (c.beside ? bin : installed) / module;
    fs::copy_file(built / module, copy);
    if (c.beside) {
        // Found first: what is in the installed place does not matter then.
        write_file(installed / module, "not a module");
    }
    hand_to_nobody();
    keep_others_out();
    if (c.spoil)
        c.spoil(copy);
    if (HasFailure() || IsSkipped())
        return;

    program_ = (bin / "glix-killer").string();
    const Outcome result = run({"glix.jed"}, Stdout::file, std::chrono::milliseconds(1500));
    if (c.opens) {
        EXPECT_EQ(result.status, kStillRunning) << result.err;
        EXPECT_EQ(result.err.find("glix-killer:"), std::string::npos) << result.err;
    } else {
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(result.err.starts_with("glix-killer: the window cannot be opened: " + copy.string()))
            << result.err;
        EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
    }
}

void add_perms(const fs::path& path, fs::perms perms) { fs::permissions(path, perms, fs::perm_options::add); }

INSTANTIATE_TEST_SUITE_P(
    CommandLine, WindowModulePlaces,
    ::testing::Values(
        ModulePlace{"Installed", false, {}, true}, ModulePlace{"BesideTheProgramFirst", true, {}, true},
        ModulePlace{"FolderAllCanWrite", false,
                    [](const fs::path& m) { add_perms(m.parent_path(), fs::perms::others_write); }, false},
        ModulePlace{
            "FolderAboveItsGroupCanWrite", false,
            [](const fs::path& m) { add_perms(m.parent_path().parent_path(), fs::perms::group_write); },
            false},
        ModulePlace{"BesideInAFolderAllCanWrite", true,
                    [](const fs::path& m) { add_perms(m.parent_path(), fs::perms::others_write); }, false},
        ModulePlace{"ModuleAllCanWrite", false,
                    [](const fs::path& m) { add_perms(m, fs::perms::others_write); }, false},
        // As /tmp is: others may add names there, but not replace ours.
        ModulePlace{"StickyFolderAbove", false,
                    [](const fs::path& m) {
                        add_perms(m.parent_path().parent_path().parent_path(),
                                  fs::perms::all | fs::perms::sticky_bit);
                    },
                    true},
        ModulePlace{"ModuleOfAnotherUser", false,
                    [](const fs::path& m) {
                        if (::geteuid() != 0)
                            GTEST_SKIP() << "needs root to give a file to another user";
                        ASSERT_EQ(::lchown(m.c_str(), 12345, 12345), 0);
                    },
                    false},
        ModulePlace{"FolderOfAnotherUser", false,
                    [](const fs::path& m) {
                        if (::geteuid() != 0)
                            GTEST_SKIP() << "needs root to give a folder to another user";
                        ASSERT_EQ(::lchown(m.parent_path().c_str(), 12345, 12345), 0);
                    },
                    false}),
    [](const ::testing::TestParamInfo<ModulePlace>& info) { return info.param.name; });

// Only the user's or root's code runs as the window, for a user whose folders
// are writable by a group of their own (a umask of 002): a module another
// account may write (through an access list entry, or by having that group
// as its own without being listed in it) is not loaded, nor is one reached
// through another account's link in a sticky folder. The accounts are real.
TEST_F(CommandLineTest, WindowModuleOnlyTheUserAndRootCanWriteIsLoaded)
{
    std::string why;
    const std::optional<Account> user = second_account(why);
    if (!user)
        GTEST_SKIP() << why;
    const std::optional<Account> intruder = test_account("glix-intruder", why, user->name);
    if (!intruder)
        GTEST_SKIP() << why;
    ASSERT_EQ(intruder->gid, user->gid) << "glix-intruder exists with another primary group";
    const fs::path built = fs::path(GLIX_KILLER_PROGRAM).parent_path();
    const std::string module = "glix-killer-window.so";
    const fs::path bin = root_.path() / "bin";
    const fs::path installed = (bin / GLIX_WINDOW_MODULE_FOLDER).lexically_normal();
    fs::create_directories(bin);
    fs::create_directories(installed);
    fs::copy_file(GLIX_KILLER_PROGRAM, bin / "glix-killer");
    fs::copy_file(built / module, installed / module);
    ASSERT_EQ(::chown(root_.path().c_str(), 0, 0), 0);
    fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                      | fs::perms::others_read | fs::perms::others_exec);
    for (fs::path at = installed; at != root_.path(); at = at.parent_path())
        ASSERT_EQ(::chown(at.c_str(), user->uid, user->gid), 0) << at;
    for (const fs::path& file : {bin / "glix-killer", installed / module})
        ASSERT_EQ(::chown(file.c_str(), user->uid, user->gid), 0);
    program_ = (bin / "glix-killer").string();
    wrapper_ = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->uid),
                "--regid=" + std::to_string(user->gid), "--clear-groups", "--"};
    run_as_ = RunAs::self;
    const bool have_setfacl = std::system("setfacl --version >/dev/null 2>&1") == 0;

    struct Case {
        std::string name;
        std::function<void()> spoil, mend;
        bool opens;
        std::string said; // in the one line that says why not
    };
    const auto shell
        = [](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; };
    const std::string folder = "'" + installed.string() + "'";
    const std::vector<Case> cases = {
        {"a folder of the user's group, which another account has as its own",
         [&] { shell("chmod g+w " + folder); }, [&] { shell("chmod g-w " + folder); }, false,
         "the members of its group " + user->name},
        {"as installed", {}, {}, true, ""},
        {"an access list entry for another account",
         [&] {
             if (!have_setfacl)
                 GTEST_SKIP() << "needs setfacl (scripts/setup test installs acl)";
             shell("setfacl -m u:" + intruder->name + ":rwx " + folder);
         },
         [&] { shell("setfacl -b " + folder); }, false, intruder->name + " (user id"},
        {"the module through another account's link in a sticky folder",
         [&] {
             fs::permissions(bin, fs::perms::all | fs::perms::sticky_bit);
             ASSERT_EQ(
                 run_as(*intruder, {"/bin/ln", "-s", (installed / module).string(), (bin / module).string()}),
                 0);
         },
         [&] {
             fs::remove(bin / module);
             fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                      | fs::perms::others_read | fs::perms::others_exec);
         },
         false, "is a symbolic link of another user, " + intruder->name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.spoil)
            c.spoil();
        if (IsSkipped())
            return;
        const Outcome result = run({"glix.jed"}, Stdout::file, std::chrono::milliseconds(1500));
        if (c.opens) {
            EXPECT_EQ(result.status, kStillRunning) << result.err;
            EXPECT_EQ(result.err.find("glix-killer:"), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.status, 2) << result.err;
            EXPECT_TRUE(result.err.starts_with("glix-killer: the window cannot be opened: ")) << result.err;
            EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
            EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
        }
        if (c.mend)
            c.mend();
    }
}

TEST_F(CommandLineTest, OneGlixIsOneGlix)
{
    write_file(levels_ / "one.jed", kGlix + "\r\n");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((levels_ / "one.jed").c_str(), kNobody, kNobody), 0);
    }
    const Outcome check = run({"--check", "one.jed"});
    EXPECT_EQ(check.out, "one.jed:1: " + kGlix + "\none.jed: 1 GLIX\n");
    const Outcome repair = run({"--repair", "one.jed"});
    EXPECT_EQ(repair.status, 0) << repair.err;
    EXPECT_EQ(repair.out, "one.jed: 1 GLIX killed\n");
}

// GLIX_SIMD names the kernel of the scanner and the rule. A name that is no
// kernel this processor runs stops every mode that would scan a level, in
// one line, before any level is opened; plain runs everywhere.
TEST_F(CommandLineTest, SimdVariableChoosesTheKernelOrIsRefused)
{
    extra_env_ = {"GLIX_SIMD=plain"};
    Outcome result = run({"--repair", "glix.jed"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "glix.jed: 2 GLIXs killed\n");
    EXPECT_EQ(read_file(levels_ / "glix.jed"), kGlixRepaired);

    write_file(levels_ / "glix.jed", kGlixLevel);
    hand_to_nobody();
    for (const std::string name : {"avx9", "AVX2", "sse2 "}) {
        extra_env_ = {"GLIX_SIMD=" + name};
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"--repair", "glix.jed"},
                                                   {"--check", "glix.jed"},
                                                   {"--restore", "glix.jed"},
                                                   {"glix.jed"}}) {
            result = run(args);
            SCOPED_TRACE(name + " " + args.front());
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.out, "");
            EXPECT_TRUE(result.err.starts_with("glix-killer: GLIX_SIMD=\"" + name
                                               + "\" names no kernel; this processor runs plain"))
                << result.err;
            EXPECT_TRUE(result.err.ends_with(".\n")) << result.err;
            EXPECT_EQ(std::ranges::count(result.err, '\n'), 1) << result.err;
        }
        EXPECT_EQ(read_file(levels_ / "glix.jed"), kGlixLevel);
        EXPECT_EQ(run({"--version"}).status, 0);
    }
    EXPECT_EQ(names_in(levels_), original_names_);
}

TEST_F(CommandLineTest, HelpNamesModesStatusesAndTheBackupFolder)
{
    for (const std::string option : {"--help", "-h"}) {
        const Outcome result = run({option});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.out.starts_with("Usage: glix-killer")) << result.out;
        for (const std::string& needed :
             {std::string("--check"), std::string("--repair"), std::string("--restore"),
              std::string("Exit status"), (cache_ / "glix-killer" / "backups").string(),
              std::to_string(glix::kBackupLimit) + " most recently"})
            EXPECT_NE(result.out.find(needed), std::string::npos) << needed;
    }
}

TEST_F(CommandLineTest, Version)
{
    const Outcome result = run({"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "glix-killer " GLIX_VERSION "\n");
    EXPECT_EQ(result.err, "");
}

// A name after "--" is a level even when it looks like an option.
TEST_F(CommandLineTest, DoubleDashEndsOptions)
{
    write_file(levels_ / "-dash.jed", kGlixLevel);
    hand_to_nobody();
    const Outcome result = run({"--repair", "--", "-dash.jed"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "-dash.jed: 2 GLIXs killed\n");
    EXPECT_EQ(read_file(levels_ / "-dash.jed"), kGlixRepaired);
}

struct LostOutputCase {
    std::string name;
    std::vector<std::string> args;
};

void PrintTo(const LostOutputCase& c, std::ostream* os) { *os << c.name; }

class LostOutput : public CommandLineTest,
                   public ::testing::WithParamInterface<std::tuple<LostOutputCase, bool>> {};

// Results that cannot be written are a failure, whatever the mode found, and
// nothing printed for stdout ends up in a file the program opened.
TEST_P(LostOutput, FailsWithStatus2)
{
    const auto& [c, closed] = GetParam();
    const Outcome result = run(c.args, closed ? Stdout::closed : Stdout::full_disk);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("standard output"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(levels_ / "good.jed"), kGoodLevel);
    EXPECT_EQ(read_file(levels_ / "toomany.jed"), kTooManyLevel);
    EXPECT_EQ(names_in(levels_), original_names_);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, LostOutput,
    ::testing::Combine(
        ::testing::Values(LostOutputCase{"Help", {"--help"}}, LostOutputCase{"Version", {"--version"}},
                          LostOutputCase{"CheckGood", {"--check", "good.jed"}},
                          LostOutputCase{"CheckGlixThenBad", {"--check", "glix.jed", "toomany.jed"}},
                          LostOutputCase{"Repair", {"--repair", "good.jed", "glix.jed"}}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<LostOutputCase, bool>>& info) {
        return std::get<0>(info.param).name + (std::get<1>(info.param) ? "StdoutClosed" : "DiskFull");
    });

class RepairThenRestore : public CommandLineTest, public ::testing::WithParamInterface<std::string> {};

// The level is restored under any spelling of its path: here repaired by its
// name in the current folder and restored by its absolute path.
TEST_P(RepairThenRestore, GivesBackTheOriginalBytes)
{
    const std::string& name = GetParam();
    const std::string original = read_file(levels_ / name);

    const Outcome repair = run({"--repair", name});
    ASSERT_EQ(repair.status, 0) << repair.err;
    ASSERT_EQ(read_file(levels_ / name), kGlixRepaired);

    const std::string absolute = (levels_ / name).string();
    const Outcome restore = run({"--restore", absolute});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(restore.out,
              absolute
                  + ": restored. The version it replaced is now the backup; --restore again puts it back.\n");
    EXPECT_EQ(restore.err, "");
    EXPECT_EQ(read_file(levels_ / name), original);
    EXPECT_EQ(names_in(levels_), original_names_);
}

INSTANTIATE_TEST_SUITE_P(Names, RepairThenRestore, ::testing::Values("glix.jed", kLatin1Name),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.index == 0 ? std::string("Plain") : std::string("NotUtf8");
                         });

} // namespace

namespace {

// The restore killed at the exchange that replaces the level (nothing
// replaced yet) or at the move of the replaced file to the backups (the level
// replaced): the next --restore completes it, and the restore can be undone.
class RestoreKilledAt : public CommandLineTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(RestoreKilledAt, SystemCallAndTheRetryCompletesIt)
{
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "needs strace (scripts/setup test installs it)";
    ASSERT_EQ(run({"--repair", "glix.jed"}).status, 0);
    wrapper_
        = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=" + GetParam() + ":signal=KILL"};
    const Outcome killed = run({"--restore", "glix.jed"});
    wrapper_.clear();
    ASSERT_EQ(killed.status, killed_by(SIGKILL)) << killed.out << killed.err;
    // A hidden file may wait in the folder (the new level, or the replaced
    // one on its way to the backups); the retry takes care of it.

    const Outcome retry = run({"--restore", "glix.jed"});
    EXPECT_EQ(retry.status, 0) << retry.err;
    EXPECT_EQ(retry.out.find("completed it") != std::string::npos, GetParam() == "renameat") << retry.out;
    EXPECT_EQ(read_file(levels_ / "glix.jed"), kGlixLevel);
    EXPECT_EQ(names_in(levels_), original_names_);
    ASSERT_EQ(run({"--restore", "glix.jed"}).status, 0);
    EXPECT_EQ(read_file(levels_ / "glix.jed"), kGlixRepaired);
}

INSTANTIATE_TEST_SUITE_P(Restore, RestoreKilledAt, ::testing::Values("renameat2", "renameat"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param == "renameat2" ? std::string("Exchange")
                                                              : std::string("MoveToBackups");
                         });

TEST_F(CommandLineTest, RestoreSaysWhatItReplacedAndRestoresALevelNamedTwiceOnce)
{
    ASSERT_EQ(run({"--repair", "glix.jed"}).status, 0);
    const std::string edited = kGlixRepaired + "edited\r\n";
    write_file(levels_ / "glix.jed", edited);

    const Outcome restore = run({"--restore", "glix.jed", "./glix.jed"});
    EXPECT_EQ(restore.status, 0) << restore.err;
    const std::vector<std::string> lines = lines_of(restore.out);
    ASSERT_EQ(lines.size(), 2u) << restore.out;
    EXPECT_TRUE(
        lines[0].starts_with("glix.jed: restored. The version it replaced, edited since GLIX Killer last "
                             "wrote the level, is now the backup ("))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("); glix-killer --restore glix.jed puts it back.")) << lines[0];
    EXPECT_EQ(lines[1], "./glix.jed: named more than once; restored once.");
    EXPECT_EQ(read_file(levels_ / "glix.jed"), kGlixLevel);

    const Outcome back = run({"--restore", "glix.jed"});
    EXPECT_EQ(back.out,
              "glix.jed: restored. The version it replaced is now the backup; --restore again puts it "
              "back.\n");
    EXPECT_EQ(read_file(levels_ / "glix.jed"), edited);
}

// Backups beyond the bounds are removed only by a later command, and each is named.
TEST_F(CommandLineTest, RemovedBackupsAreNamedOnStderr)
{
    std::vector<std::string> args{"--repair"};
    for (std::size_t i = 0; i <= glix::kBackupLimit; ++i) {
        const std::string name = "l" + std::to_string(i) + ".jed";
        write_file(levels_ / name, kGlixLevel);
        hand_over(levels_ / name);
        args.push_back(name);
    }
    const Outcome batch = run(args);
    ASSERT_EQ(batch.status, 0) << batch.err;
    EXPECT_EQ(batch.err, "");
    // As if made long ago.
    date_backups(cache_ / "glix-killer" / "backups", 1000000000);
    write_file(levels_ / "last.jed", kGlixLevel);
    hand_over(levels_ / "last.jed");
    const Outcome last = run({"--repair", "last.jed"});
    EXPECT_EQ(last.status, 0);
    const std::vector<std::string> lines = lines_of(last.err);
    ASSERT_EQ(lines.size(), 2u) << last.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string level = (levels_ / ("l" + std::to_string(i) + ".jed")).string();
        EXPECT_TRUE(
            lines[i].starts_with("glix-killer: removed the backup of \"" + level + "\" made 2001-09-"))
            << lines[i];
        EXPECT_NE(lines[i].find("older than " + std::to_string(glix::kBackupDays) + " days"),
                  std::string::npos)
            << lines[i];
    }
}

// --restore of a pack of more levels than the backups keep puts every one
// back: the restore of the first does not prune the backups of those after it.
TEST_F(CommandLineTest, RestoreOfALargePackPutsEveryLevelBack)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < glix::kBackupLimit + 2; ++i) {
        names.push_back("l" + std::to_string(i) + ".jed");
        write_file(levels_ / names.back(), kGlixLevel + "# " + std::to_string(i) + "\r\n");
        hand_over(levels_ / names.back());
    }
    std::vector<std::string> args{"--repair"};
    args.insert(args.end(), names.begin(), names.end());
    ASSERT_EQ(run(args).status, 0);
    // Older than the days the backups are kept for, as after a long break.
    date_backups(cache_ / "glix-killer" / "backups", 1000000000);

    args[0] = "--restore";
    const Outcome restore = run(args);
    EXPECT_EQ(restore.status, 0) << restore.err;
    const std::vector<std::string> lines = lines_of(restore.out);
    ASSERT_EQ(lines.size(), names.size()) << restore.out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with(names[i] + ": restored.")) << lines[i];
        EXPECT_EQ(read_file(levels_ / names[i]), kGlixLevel + "# " + std::to_string(i) + "\r\n") << names[i];
    }
}

// Only the program's own bytes reach the terminal: a level's line and a file's
// name are printed with their control characters escaped, so that an escape
// sequence in a level sets no title and clears no screen, and a name with a
// line end in it does not split a line.
TEST_F(CommandLineTest, NoByteOfALevelOrANameDrivesTheTerminal)
{
    const std::string escapes = "\x1b]0;owned\x07\x1b[2J\x1b[31mred.mat 4 4 4 3 1 0 4 40 5 7 2 2";
    const std::string escapes_shown = "\\x1b]0;owned\\x07\\x1b[2J\\x1b[31mred.mat 4 4 4 3 1 0 4 40 5 7 2 2";
    write_file(levels_ / "esc.jed", escapes + "\r\n");
    const std::string split = "two\nlines.jed";
    const std::string split_shown = "two\\x0alines.jed";
    write_file(levels_ / split, kGlix + "\t\r\n");
    const std::string c1 = "c1\xc2\x9b"
                           "2J\x9b"
                           "2J\xe9.jed"; // CSI in UTF-8 and as a byte; é in Latin-1
    const std::string c1_shown = "c1\\xc2\\x9b2J\\x9b2J\xe9.jed";
    write_file(levels_ / c1, kGlix + "\r\n");
    hand_to_nobody();

    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string out;       // exactly
        std::string err_start; // of its one line
    };
    const std::vector<Case> cases = {
        {"escape sequences in a GLIX line",
         {"--check", "esc.jed"},
         1,
         "esc.jed:1: " + escapes_shown + "\nesc.jed: 1 GLIX\n",
         ""},
        {"a line end in the level's name",
         {"--check", split},
         1,
         split_shown + ":1: " + kGlix + "\\t\n" + split_shown + ": 1 GLIX\n",
         ""},
        {"C1 controls in the level's name",
         {"--check", c1},
         1,
         c1_shown + ":1: " + kGlix + "\n" + c1_shown + ": 1 GLIX\n",
         ""},
        {"a failed restore of a name with a line end",
         {"--restore", "gone\nagain.jed"},
         2,
         "",
         "gone\\x0aagain.jed: Cannot open the level file \""},
        {"a restore of a name with a line end that has no backup",
         {"--restore", split},
         0,
         split_shown + ": never changed by GLIX Killer (it has no backup); nothing to restore.\n",
         ""},
        {"a level that is not there",
         {"--repair", "gone\x1b[2J.jed"},
         2,
         "",
         "gone\\x1b[2J.jed: Cannot open the level file \""},
        {"the window on a name that is not there",
         {"gone\r.jed"},
         2,
         "",
         "gone\\x0d.jed: no such level file or folder."},
        {"an unknown option", {"--\x1b[2J"}, 2, "", "glix-killer: Unknown option '\\x1b[2J'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome result = run(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out, c.out);
        if (c.err_start.empty())
            EXPECT_EQ(result.err, "");
        else
            EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
        for (const std::string& text : {result.out, result.err}) {
            const std::vector<std::string> lines = lines_of(text);
            for (const std::string& line : lines) {
                for (const char ch : line) {
                    const auto byte = static_cast<unsigned char>(ch);
                    EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << "byte " << int(byte) << " in: " << line;
                }
            }
        }
        if (c.status == 2 && c.args.front() != "--\x1b[2J") {
            EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
        }
    }
}

// Root running a repair over the levels of a user's folder, where that user
// made one level a link to a file of root's (a system log with a GLIX-looking
// line, say): that level is refused and named with the link and its owner,
// root's file keeps its bytes and its inode, and the user's own levels are
// repaired. The account is real and makes its link itself.
TEST_F(CommandLineTest, RootRefusesALevelReachedThroughAnotherUsersLink)
{
    std::string why;
    const std::optional<Account> other = second_account(why);
    if (!other)
        GTEST_SKIP() << why;
    const fs::path theirs = levels_ / "theirs";
    fs::create_directories(theirs);
    write_file(theirs / "01narsh.jed", kGlixLevel);
    for (const fs::path& path : {theirs, theirs / "01narsh.jed"})
        ASSERT_EQ(::chown(path.c_str(), other->uid, other->gid), 0);
    const fs::path system = root_.path() / "system";
    fs::create_directories(system);
    write_file(system / "log.jed", kGlixLevel);
    const struct stat before = status_of(system / "log.jed");
    ASSERT_EQ(
        run_as(*other, {"/bin/ln", "-s", (system / "log.jed").string(), (theirs / "02bonus.jed").string()}),
        0);
    ASSERT_EQ(status_of(theirs / "02bonus.jed").st_uid, other->uid);
    run_as_ = RunAs::self;
    own_cache_ = root_.path() / "root-cache";
    fs::create_directories(own_cache_);

    const std::string said
        = "theirs/02bonus.jed: \"theirs/02bonus.jed\" is reached through the symbolic link \""
          + (theirs / "02bonus.jed").string() + "\", which belongs to " + other->name + " (user id "
          + std::to_string(other->uid) + "), neither you nor root";
    const Outcome repair = run({"--repair", "theirs/01narsh.jed", "theirs/02bonus.jed"});
    EXPECT_EQ(repair.status, 2);
    EXPECT_EQ(repair.out, "theirs/01narsh.jed: 2 GLIXs killed\n");
    EXPECT_TRUE(repair.err.starts_with(said)) << repair.err;
    EXPECT_EQ(lines_of(repair.err).size(), 1u) << repair.err;
    EXPECT_EQ(read_file(theirs / "01narsh.jed"), kGlixRepaired);
    for (const std::string mode : {"--check", "--restore"}) {
        SCOPED_TRACE(mode);
        const Outcome refused = run({mode, "theirs/02bonus.jed"});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(refused.err.starts_with(said)) << refused.err;
    }
    EXPECT_EQ(read_file(system / "log.jed"), kGlixLevel);
    EXPECT_EQ(status_of(system / "log.jed").st_ino, before.st_ino);
}

} // namespace

namespace {

// glix-killer --repair over a pack of 40 levels (three groups), killed at
// every system call of its first group that changes a file or a folder (a
// kill at any other call leaves what the change before it left): each level
// is wholly its old or its new bytes, and the same command run again
// repairs every level and keeps each one's backup, with nothing left beside
// the levels. A few hundred runs: ctest runs it on its own (pack_kill_sweep),
// with a longer time limit.
TEST_F(CommandLineTest, DISABLED_RepairOfAPackKilledAtEverySystemCallOfAGroup)
{
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "needs strace (scripts/setup test installs it)";
    constexpr int kLevels = 40;
    std::vector<std::string> args{"--repair"};
    std::vector<std::string> originals;
    for (int i = 0; i < kLevels; ++i) {
        args.push_back("p" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".jed");
        originals.push_back(kGlixLevel + "# " + std::to_string(i) + "\r\n");
    }
    const fs::path backups = cache_ / "glix-killer" / "backups";
    const auto reset = [&] {
        fs::remove_all(cache_ / "glix-killer");
        for (int i = 0; i < kLevels; ++i) {
            const fs::path path = levels_ / args[static_cast<std::size_t>(i) + 1];
            write_file(path, originals[static_cast<std::size_t>(i)]);
            hand_over(path);
        }
    };
    std::set<std::string> all_names = original_names_;
    all_names.insert(args.begin() + 1, args.end());

    // The calls of the first group, from a run that is not killed: strace
    // counts each system call per thread.
    reset();
    const fs::path trace = root_.path() / "trace";
    wrapper_ = {"/usr/bin/strace", "-f", "-qq", "-o", trace.string()};
    const Outcome recorded = run(args);
    wrapper_.clear();
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    std::vector<std::string> repaired;
    for (std::size_t i = 1; i < args.size(); ++i)
        repaired.push_back(read_file(levels_ / args[i]));
    const std::set<std::string> changing
        = {"openat",   "write",     "pwrite64", "ftruncate", "fsync",   "fdatasync", "linkat",
           "renameat", "renameat2", "unlinkat", "fallocate", "mkdirat", "mkdir"};
    std::set<std::pair<std::string, int>> kills; // (call, its number in its thread)
    {
        std::istringstream lines(read_file(trace));
        std::map<std::pair<std::string, std::string>, int> counted; // (thread, call)
        bool in_group = false;
        std::string line;
        while (std::getline(lines, line)) {
            const std::size_t space = line.find(' ');
            const std::size_t paren = line.find('(');
            if (space == std::string::npos || paren == std::string::npos || paren < space)
                continue;
            const std::string thread = line.substr(0, space);
            const std::size_t start = line.find_first_not_of(' ', space);
            const std::string call = line.substr(start, paren - start);
            if (call.find(' ') != std::string::npos || call.starts_with("<"))
                continue;
            const int number = ++counted[{thread, call}];
            // The group runs from the first level's opening to the next group's first.
            if (call == "openat" && line.find("p00.jed") != std::string::npos)
                in_group = true;
            if (call == "openat" && line.find("p16.jed") != std::string::npos)
                break; // the second group begins
            if (in_group && changing.contains(call))
                kills.insert({call, number});
        }
    }
    ASSERT_GT(kills.size(), 16u * 5);

    int killed_runs = 0;
    for (const auto& [call, number] : kills) {
        SCOPED_TRACE(call + " #" + std::to_string(number));
        reset();
        wrapper_ = {"/usr/bin/strace",
                    "-f",
                    "-qq",
                    "-o",
                    "/dev/null",
                    "-e",
                    "inject=" + call + ":signal=KILL:when=" + std::to_string(number)};
        const Outcome killed = run(args);
        wrapper_.clear();
        if (killed.status == killed_by(SIGKILL))
            ++killed_runs;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string now = read_file(levels_ / args[i]);
            ASSERT_TRUE(now == originals[i - 1] || now == repaired[i - 1]) << args[i];
        }

        const Outcome retry = run(args);
        ASSERT_EQ(retry.status, 0) << retry.err;
        std::vector<std::string> copies;
        int records = 0;
        for (const auto& entry : fs::directory_iterator(backups)) {
            const std::string name = entry.path().filename().string();
            ASSERT_FALSE(name.ends_with(".pending")) << name;
            if (name.ends_with(".record"))
                ++records;
            else
                copies.push_back(read_file(entry.path()));
        }
        EXPECT_EQ(records, kLevels);
        for (std::size_t i = 1; i < args.size(); ++i) {
            ASSERT_EQ(read_file(levels_ / args[i]), repaired[i - 1]) << args[i];
            ASSERT_EQ(std::count(copies.begin(), copies.end(), originals[i - 1]), 1) << args[i];
        }
        ASSERT_EQ(names_in(levels_), all_names);
    }
    EXPECT_GT(killed_runs, static_cast<int>(kills.size()) / 2);
}

} // namespace
