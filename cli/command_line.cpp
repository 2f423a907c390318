#include "command_line.hpp"
#include "system.hpp"

#include "file_layer.hpp"
#include "glix/failure_words.hpp"
#include "glix/repair_pass.hpp"
#include "glix/version.hpp"
#include "processor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string_view>

namespace glix::cli {

namespace {

using Mode = Invocation::Mode;

void put(std::FILE* stream, std::string_view text)
{
    // Keep results and failures in order when both go to one terminal.
    if (stream == stderr)
        std::fflush(stdout);
    write_text(stream, text);
}

// Why PATH cannot be a level, before the engine is asked; empty when it may be one.
std::string refusal(const std::string& path)
{
    if (is_folder(path))
        return "is a folder, not a level file.";
    if (path.empty() || files::name_of(path).empty())
        return "is not the name of a level file.";
    return {};
}

class Reporter final : public ProgressObserver {
public:
    Reporter(std::string_view path, bool print_glixs) : path_(path), print_glixs_(print_glixs) {}

    void busy() override {}
    void no_longer_busy() override {}
    void show_count(std::uint64_t) override {}
    void glix_found(std::uint64_t line_number, std::string_view line) override
    {
        if (!print_glixs_)
            return;
        std::string text = terminal_text(path_);
        text += ':';
        text += std::to_string(line_number);
        text += ": ";
        text += terminal_text(line);
        text += '\n';
        put(stdout, text);
    }

private:
    std::string_view path_;
    bool print_glixs_;
};

// One line, whatever bytes the path and the message's paths hold.
void report_failure(const std::string& path, std::string_view message)
{
    put(stderr, terminal_text(path + ": " + std::string(message)) + "\n");
}

// FAILURE's words with the files it names made fit for a terminal, so that
// the line ends left in the words are the sentence's own.
std::string words_of(PassFailure failure, bool with_outcome)
{
    for (std::string* path :
         {&failure.path, &failure.other_path, &failure.backups, &failure.temp_path, &failure.owner})
        *path = terminal_text(*path);
    std::string words = with_outcome ? describe(failure) : describe_without_outcome(failure);
    for (char& c : words) {
        if (c == '\n')
            c = ' ';
    }
    return words;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string budget_text() { return std::to_string(kBackupBudget >> 20) + " MiB"; }

// A removed backup is never removed silently.
void report_removed(const std::vector<RemovedBackup>& removed)
{
    for (const RemovedBackup& backup : removed) {
        const std::string made = local_time_text(backup.made);
        const std::string why = backup.too_old ? "it was older than " + std::to_string(kBackupDays) + " days"
                                               : "the backups took more than " + budget_text();
        put(stderr, terminal_text("glix-killer: removed the backup of " + quoted(backup.level) + " made "
                                  + made + " (" + backup.file + "): " + why
                                  + ", and it was not the last backup of one of the "
                                  + std::to_string(kBackupLimit) + " levels replaced last.")
                        + "\n");
    }
}

// "1 GLIX", "2 GLIXs".
std::string glix_count(std::uint64_t count)
{
    return std::to_string(count) + (count == 1 ? " GLIX" : " GLIXs");
}

// One line a script, grep or an editor's list of places can read: PATH:LINE: what is
// wrong for a failure at a line of the level, else PATH: what went wrong. A check
// changes nothing, so it does not say that the level was not changed.
void report_pass_failure(const std::string& path, PassFailure failure, PassMode mode)
{
    // The engine names the level by the folder and name it was given ("./a.jed" for
    // "a.jed"): the words name it as the user typed it.
    const std::string opened = opened_path(path);
    if (failure.path == files::join(files::parent_of(opened), files::name_of(opened)))
        failure.path = path;
    if (failure.line != 0) {
        put(stderr, terminal_text(path) + ':' + std::to_string(failure.line) + ": "
                        + terminal_text(describe_line_problem(failure)) + "\n");
        return;
    }
    put(stderr, terminal_text(path) + ": " + words_of(failure, mode != PassMode::check) + "\n");
}

// A pack repaired in groups (repair_levels): each level's line comes once
// its new bytes are on disk, in the order the levels were named, with the
// refused ones in their places.
int run_repairs(const std::vector<std::string>& files)
{
    bool failed = false;
    std::vector<std::string> opened;
    std::vector<std::size_t> given; // the index in FILES of each level opened
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (refusal(files[i]).empty()) {
            opened.push_back(opened_path(files[i]));
            given.push_back(i);
        }
    }
    std::size_t next = 0; // the next of FILES to report
    const auto report_refused_until = [&](std::size_t end) {
        for (; next < end; ++next) {
            report_failure(files[next], refusal(files[next]));
            failed = true;
        }
    };
    Reporter reporter({}, false);
    const std::vector<RemovedBackup> removed
        = repair_levels(opened, reporter, [&](std::size_t level, const PassResult& result) {
              report_refused_until(given[level]);
              const std::string& path = files[given[level]];
              report_removed(result.removed_backups);
              if (!result.ok()) {
                  report_pass_failure(path, *result.failure, PassMode::repair);
                  failed = true;
              } else {
                  put(stdout, terminal_text(path) + ": " + glix_count(result.repaired) + " killed\n");
              }
              next = given[level] + 1;
          });
    report_refused_until(files.size());
    report_removed(removed);
    return failed ? 2 : 0;
}

int run_passes(const std::vector<std::string>& files, PassMode mode)
{
    bool failed = false;
    bool found = false;
    for (const std::string& path : files) {
        if (const std::string why = refusal(path); !why.empty()) {
            report_failure(path, why);
            failed = true;
            continue;
        }
        const std::string opened = opened_path(path);
        const std::string directory = files::parent_of(opened);
        const std::string name = files::name_of(opened);

        Reporter reporter(path, mode == PassMode::check);
        const PassResult result = run_repair_pass(directory, name, reporter, mode);
        report_removed(result.removed_backups);
        if (!result.ok()) {
            report_pass_failure(path, *result.failure, mode);
            failed = true;
            continue;
        }
        found = found || result.repaired > 0;
        put(stdout, terminal_text(path) + ": " + glix_count(result.repaired)
                        + (mode == PassMode::check ? "\n" : " killed\n"));
    }
    if (failed)
        return 2;
    return mode == PassMode::check && found ? 1 : 0;
}

// What a restore did, in one line: which version the level has now, and
// where the version it replaced went.
std::string restore_text(const std::string& given, const RestoreReport& report)
{
    const std::string path = terminal_text(given);
    if (report.finished_earlier) {
        return path
               + ": restored; an earlier restore of it had been stopped after the level was replaced, "
                 "and this one completed it. The version it replaced is the backup; --restore puts it "
                 "back.\n";
    }
    if (report.already_there)
        return path + ": already as in its backup; nothing was changed.\n";
    if (report.replaced_was_edited) {
        return path
               + ": restored. The version it replaced, edited since GLIX Killer last wrote the level, is "
                 "now the backup ("
               + terminal_text(report.replaced_backup) + "); glix-killer --restore " + path
               + " puts it back.\n";
    }
    return path + ": restored. The version it replaced is now the backup; --restore again puts it back.\n";
}

int run_restores(const std::vector<std::string>& files)
{
    bool failed = false;
    std::set<std::string> restored; // real paths: a level named twice is restored once
    bool ran = false;
    for (const std::string& path : files) {
        if (const std::string why = refusal(path); !why.empty()) {
            report_failure(path, why);
            failed = true;
            continue;
        }
        const std::string opened = opened_path(path);
        const files::Result<std::string> real = files::real_path(opened);
        const bool resolved = static_cast<bool>(real);
        if (resolved && restored.contains(real.value)) {
            put(stdout, terminal_text(path) + ": named more than once; restored once.\n");
            continue;
        }
        // Pruned once, after the last level: a later level's backup stays until it is put back.
        const PassResult result = restore_level(opened, kLockWait, false);
        ran = true;
        report_removed(result.removed_backups);
        // A level of a pack that had no GLIX was never replaced, so it has no backup:
        // undoing the whole pack leaves it as it is, which is no failure.
        if (!result.ok() && result.failure->error == PassError::no_backup) {
            put(stdout, terminal_text(path)
                            + ": never changed by GLIX Killer (it has no backup); nothing to restore.\n");
            continue;
        }
        if (!result.ok()) {
            put(stderr, terminal_text(path) + ": " + words_of(*result.failure, true) + "\n");
            failed = true;
            continue;
        }
        if (resolved)
            restored.insert(real.value);
        put(stdout, restore_text(path, result.restore));
    }
    if (ran)
        report_removed(prune_backups());
    return failed ? 2 : 0;
}

// Options take no value. "--NAME" is a long option and "-abc" the short
// options a, b and c (only -h is one); "--" ends the options, and "-" alone
// or anything not starting with '-' is a file name, kept as the bytes given.
struct Arguments {
    bool check = false;
    bool repair = false;
    bool restore = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> unknown; // as text, in the order given
    std::string value_after;          // the last "--check=..." given, up to its '='
    std::vector<std::string> files;
};

// The length of the UTF-8 sequence at the start of TEXT, or 0 when its first
// byte starts none (bad, overlong, a surrogate, past U+10FFFF, cut short).
std::size_t sequence_length(std::string_view text)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    char32_t code = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead < 0xE0) {
        length = 2, code = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3, code = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF5) {
        length = 4, code = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < least || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}

// NAME for a message: valid UTF-8 as it is, each byte that is not part of a
// character as U+FFFD, so that the message stays text.
std::string as_text(std::string_view name)
{
    std::string text;
    while (!name.empty()) {
        const std::size_t length = sequence_length(name);
        text += length == 0 ? std::string_view("\xEF\xBF\xBD") : name.substr(0, length);
        name.remove_prefix(std::max<std::size_t>(length, 1));
    }
    return text;
}

Arguments read_arguments(int argc, const char* const* argv)
{
    Arguments parsed;
    const auto known = [&parsed](std::string_view name) {
        bool* const flag = name == "check"                 ? &parsed.check
                           : name == "repair"              ? &parsed.repair
                           : name == "restore"             ? &parsed.restore
                           : name == "h" || name == "help" ? &parsed.help
                           : name == "version"             ? &parsed.version
                                                           : nullptr;
        if (flag != nullptr)
            *flag = true;
        return flag != nullptr;
    };
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (options_ended || argument == "-" || !argument.starts_with('-')) {
            parsed.files.emplace_back(argument);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        const std::size_t equals = argument.find('=');
        if (argument.starts_with("--")) {
            const std::string_view name
                = argument.substr(2, equals == std::string_view::npos ? equals : equals - 2);
            if (!known(name))
                parsed.unknown.push_back(as_text(name));
            else if (equals != std::string_view::npos)
                parsed.value_after = as_text(argument.substr(0, equals));
            continue;
        }
        // Short options run together, up to a known one followed by '='.
        std::string_view rest = argument.substr(1);
        bool last_known = false;
        while (!rest.empty()) {
            const std::string_view name = rest.substr(0, std::max<std::size_t>(sequence_length(rest), 1));
            rest.remove_prefix(name.size());
            last_known = known(name);
            if (!last_known)
                parsed.unknown.push_back(as_text(name));
            else if (rest.starts_with('='))
                break;
        }
        if (last_known && equals != std::string_view::npos)
            parsed.value_after = as_text(argument.substr(0, equals));
    }
    return parsed;
}

} // namespace

std::string terminal_text(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const auto escape = [](std::string& out, unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    };
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.front());
        const std::size_t length = sequence_length(text);
        if (c == '\t') {
            shown += "\\t";
        } else if (c < 0x20 || c == 0x7f || (length == 0 && c >= 0x80 && c < 0xa0)) {
            escape(shown, c); // C0, DEL, or a C1 control as a raw byte (not part of a character)
        } else if (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0) {
            escape(shown, c); // U+0080 to U+009F, the C1 controls in UTF-8
            escape(shown, static_cast<unsigned char>(text[1]));
        } else {
            const std::size_t kept = std::max<std::size_t>(length, 1);
            shown += text.substr(0, kept);
            text.remove_prefix(kept);
            continue;
        }
        text.remove_prefix(std::max<std::size_t>(length, 1));
    }
    return shown;
}

std::string version_text() { return "glix-killer " GLIX_VERSION "\n"; }

std::string usage_text()
{
    return "Usage: glix-killer [LEVEL.jed | FOLDER]\n"
           "       glix-killer --check LEVEL.jed...\n"
           "       glix-killer --repair LEVEL.jed...\n"
           "       glix-killer --restore LEVEL.jed...\n"
           "       glix-killer --help | --version\n"
           "\n"
           "Finds and repairs GLIXs, the surfaces of a Jed level (*.jed) that look solid\n"
           "but can be walked through. Without an option it opens the window; given a\n"
           "level, the window opens on the level's folder with the level selected, and\n"
           "given a folder, on that folder.\n"
           "\n"
           "  --check      change nothing; print PATH:LINE: TEXT for every GLIX surface,\n"
           "               then PATH: N GLIXs for every level\n"
           "  --repair     repair every GLIX of each level, as the Kill GLIXs button\n"
           "               does; print PATH: N GLIXs killed for every level\n"
           "  --restore    put each level back as it was before its last repair; the\n"
           "               version it replaces becomes the backup, so restoring again\n"
           "               undoes the restore; a level named twice is restored once\n"
           "  -h, --help   show this text\n"
           "  --version    show the version\n"
           "\n"
           "Before a level is replaced, the version being replaced is kept in\n"
           "  "
           + terminal_text(backup_folder_path())
           + "\n"
             "(under "
           + cache_place_text() + "). The last backup of each of the\n" + std::to_string(kBackupLimit)
           + " most recently replaced levels is always kept; older backups are\n"
             "kept for "
           + std::to_string(kBackupDays) + " days while all backups take at most " + budget_text()
           + ", and nothing\n"
             "made by a command still running is removed. Each backup removed is named on\n"
             "stderr. A pass that changes nothing keeps no backup.\n"
             "\n"
             "Results go to stdout, failures to stderr. Exit status:\n"
             "  0  done; with --check, no GLIX found; with --restore, also for a level\n"
             "     that has no backup (GLIX Killer never changed it), which is left as it is\n"
             "  1  --check found GLIXs\n"
             "  2  a level could not be read, repaired or restored (the others are still\n"
             "     handled), or the command line was wrong\n";
}

Invocation parse_command_line(int argc, const char* const* argv)
{
    const Arguments parsed = read_arguments(argc, argv);

    Invocation invocation;
    const auto refuse = [&invocation](Mode mode, std::string message) {
        invocation.mode = mode;
        invocation.message = std::move(message);
        invocation.files.clear();
        return invocation;
    };
    if (!parsed.value_after.empty() || !parsed.unknown.empty()) {
        // "-x.jed" read as the options x, ., j, e and d helps nobody: it is a level's name.
        for (int i = 1; i < argc; ++i) {
            const std::string_view argument = argv[i];
            if (argument == "--")
                break;
            std::string lower(argument);
            for (char& c : lower)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
            if (argument.size() > 1 && argument.starts_with('-') && lower.ends_with(".jed")) {
                return refuse(Mode::usage_error, "Unknown option '" + std::string(argument)
                                                     + "'; put -- before a level whose name starts with -.");
            }
        }
        if (!parsed.value_after.empty())
            return refuse(Mode::usage_error, "Unexpected value after '" + parsed.value_after + "'.");
        if (parsed.unknown.size() == 1)
            return refuse(Mode::usage_error, "Unknown option '" + parsed.unknown.front() + "'.");
        // An empty name ("--=") keeps its place in the list too.
        std::string names = parsed.unknown.front();
        for (std::size_t i = 1; i < parsed.unknown.size(); ++i)
            names += ", " + parsed.unknown[i];
        return refuse(Mode::usage_error, "Unknown options: " + names + ".");
    }
    if (parsed.help)
        return refuse(Mode::help, {});
    if (parsed.version)
        return refuse(Mode::version, {});

    // Every other mode scans levels: a kernel named for that which cannot
    // be used stops them all, rather than leaving the choice to the processor.
    if (std::optional<std::string> refused = detail::simd_refusal())
        return refuse(Mode::simd_refused, "glix-killer: " + *refused + ".");

    invocation.files = parsed.files;
    const int modes = int(parsed.check) + int(parsed.repair) + int(parsed.restore);
    if (modes > 1)
        return refuse(Mode::usage_error, "Give only one of --check, --repair and --restore.");
    if (modes == 1) {
        invocation.mode = parsed.check ? Mode::check : parsed.repair ? Mode::repair : Mode::restore;
        if (invocation.files.empty())
            return refuse(Mode::usage_error, "No level file given.");
        return invocation;
    }

    if (invocation.files.size() > 1)
        return refuse(Mode::usage_error, "The window opens one level; use --check or --repair for several.");
    // The window opens on a level, a folder, or the folder of any other file.
    if (invocation.files.size() == 1) {
        const std::string& path = invocation.files.front();
        if (!exists(path))
            return refuse(Mode::level_error, path + ": no such level file or folder.");
    }
    return invocation;
}

int run(const Invocation& invocation)
{
    int status = 2;
    switch (invocation.mode) {
    case Mode::check:
        status = run_passes(invocation.files, PassMode::check);
        break;
    case Mode::repair:
        status = run_repairs(invocation.files);
        break;
    case Mode::restore:
        status = run_restores(invocation.files);
        break;
    case Mode::help:
        put(stdout, usage_text());
        status = 0;
        break;
    case Mode::version:
        put(stdout, version_text());
        status = 0;
        break;
    case Mode::usage_error:
        put(stderr, "glix-killer: " + terminal_text(invocation.message)
                        + "\nTry 'glix-killer --help' for more information.\n");
        return 2;
    case Mode::level_error:
    case Mode::simd_refused:
        put(stderr, terminal_text(invocation.message) + "\n");
        return 2;
    case Mode::window:
        put(stderr, "glix-killer: the window is not opened from here.\n");
        return 2;
    }
    // Results that were lost (a full disk, a closed stdout) must not pass for success.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        std::string message = "glix-killer: the results could not be written to standard output";
        if (error != 0)
            message += std::string(": ") + std::strerror(error);
        put(stderr, message + ".\n");
        return 2;
    }
    return status;
}

} // namespace glix::cli
