/*
 * Turns a PassFailure into one English sentence for the user. pattern_of picks a pattern: either
 * the kWords entry found by the failure code's value, or one of the separate patterns when fields
 * beyond the code change the wording. fill then replaces each {name} with text taken from the
 * failure, using helpers that render durations, escaped line text, line faults and unsafe-folder
 * wording. Two static_asserts check at compile time that kWords holds one entry per code in code
 * order, and that every brace in every pattern encloses a known name. describe can strip the
 * closing outcome sentence and appends a note when the temporary file could not be emptied.
 */
#include "glix/failure_words.hpp"

#include "glix/surface_rule.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace glix {
namespace {

// Adds double quotes around the path without escaping anything inside it, so a path that holds a
// quote is shown as it is.
std::string quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

// One sentence per code. In a pattern, {path}, {other} and {backups} are the
// failure's files (quoted), {reason} what the system said, {noun} and {done}
// "repair"/"repaired" or "restore"/"restored"; the few codes whose sentence
// depends on more than that are worded in pattern_of.
struct Words {
    // Must equal this entry's index in kWords, because pattern_of finds an entry by the code's
    // value and does not search.
    PassError error;
    // May hold only names listed in kNames; every_name_known checks this when the program is
    // compiled.
    std::string_view pattern;
};

// Indexed directly by static_cast<std::size_t>(error), so entries must follow the codes' values. A
// new code needs its entry at the position of its value, and table_complete's last check has to
// change if the new code is the highest.
constexpr std::array kWords{
    Words{PassError::no_file_selected, "No level file was named. Nothing was changed."},
    Words{PassError::level_open_failed, "Cannot open the level file {path}: {reason}."},
    Words{PassError::not_regular_file, "{path} is not a regular file. Nothing was changed."},
    Words{PassError::level_not_writable,
          "Cannot write the level file {path}: {reason}. Nothing was changed."},
    Words{PassError::temp_create_failed,
          "Cannot create the temporary file {path}: {reason}. The level file was not changed."},
    Words{PassError::level_empty, "The level file {path} is empty. Nothing was changed."},
    Words{PassError::field_table_full,
          "Line {line} of {path} {problem}:\n{shown}\nThe level file was not changed."},
    Words{PassError::read_failed,
          "Cannot read the level file {path}: {reason}. The level file was not changed."},
    Words{PassError::temp_write_failed,
          "Cannot write the temporary file {path}: {reason}. The level file was not changed."},
    Words{PassError::write_back_failed,
          "Cannot replace the level file {path}: {reason}. The level file was not changed."},
    Words{PassError::in_place_write_back_failed, "Writing the {done} level back into {path} failed: "
                                                 "{reason}. The level file may be incomplete; the whole "
                                                 "new level is in {other}. Copy that file over the level."},
    Words{
        PassError::pass_in_progress,
        "Another GLIX Killer pass is still running (it holds {path}) and did not finish within {wait}. Wait "
        "until it ends, then try again. Nothing was changed."},
    Words{PassError::cache_folder_unsafe,
          "The cache folder {path} cannot be used safely. The level file was not changed."},
    Words{PassError::line_too_long, "Line {line} of {path} {problem}:\n{shown}\nGLIX Killer only repairs "
                                    "surface lines shorter than that. "
                                    "The level file was not changed."},
    Words{
        PassError::out_of_memory,
        "There is not enough memory to repair {path}. Close other programs and try again. The level file was "
        "not changed."},
    Words{PassError::not_level_text,
          "{path} starts with a {text} byte order mark, so it is not a level text as the level editor saves "
          "it. "
          "Save it again as plain text (ANSI) and try again. Nothing was changed."},
    Words{
        PassError::level_changed,
        "{path} was changed by another program during the {noun}, so the {done} content is out of date. The "
        "level was left as the other program wrote it; {noun} it again."},
    Words{PassError::recovery_pending, "An earlier repair or restore of {path} stopped while writing it "
                                       "back, so the level may be cut short. "
                                       "The whole new level is in {other}. Copy that file over the level (or "
                                       "delete it if the level is fine), "
                                       "then try again. Nothing was changed."},
    Words{PassError::backup_failed,
          "Cannot keep a backup of {path} in {backups}: {reason}. The level file was not changed."},
    Words{PassError::no_backup,
          "There is no backup of {path} in {backups}, so it cannot be restored. Nothing was changed."},
    Words{PassError::backup_unusable,
          "The backup of {path}, {other}, is missing, has other links or is not a plain file of the size "
          "recorded, so it cannot be restored. Nothing was changed."},
    Words{PassError::backup_copy_failed,
          "Cannot copy the backup {other} to restore {path}: {reason}. The level file was not changed."},
    Words{PassError::pass_lock_open_failed,
          "Cannot open the pass lock {path}: {reason}. The level file was not changed."},
    Words{PassError::pass_lock_failed, "Cannot lock {path}: {reason}. The level file was not changed."},
    Words{
        PassError::pass_lock_is_link,
        "The pass lock {path} is a symbolic link. Remove it and try again. The level file was not changed."},
    Words{PassError::temp_is_link,
          "The temporary file {path} is a symbolic link. Remove it and try again. The level file was not "
          "changed."},
    Words{PassError::temp_is_level, "{path} is the temporary file itself. Nothing was changed."},
    Words{PassError::temp_not_regular,
          "The temporary file {path} is not a regular file. The level file was not changed."},
    Words{PassError::level_swapped,
          "{path} was replaced by another file while it was being opened. Nothing was changed; try again."},
    Words{PassError::level_in_cache, "{path} is in GLIX Killer's own cache folder (a backup or a recovery "
                                     "copy). Copy it elsewhere, or over "
                                     "the level it belongs to, first. Nothing was changed."},
    Words{PassError::new_level_create_failed,
          "Cannot write the {done} level into {path}: {reason}. The level file was not changed."},
    Words{PassError::new_level_write_failed,
          "Cannot write the {done} level next to {path}: {reason}. The level file was not changed."},
    Words{PassError::identity_failed, "Cannot give the {done} level the owner, permissions and attributes of "
                                      "{path}. The level file was not "
                                      "changed."},
    Words{PassError::recovery_create_failed,
          "Cannot create a recovery copy in {path}: {reason}. The level file was not changed."},
    Words{PassError::recovery_flush_failed,
          "Cannot flush the recovery copy {path}: {reason}. The level file was not changed."},
    Words{PassError::recovery_read_failed,
          "Cannot read the recovery copy {path}: {reason}. The level file was not changed."},
    Words{PassError::recovery_name_failed,
          "Cannot name the recovery copy {path}: {reason}. The level file was not changed."},
    Words{PassError::recovery_folder_flush_failed,
          "Cannot flush the recovery folder {path}: {reason}. The level file was not changed."},
    Words{PassError::no_room,
          "Cannot make room for the {done} level in {path}: {reason}. The level file was not changed."},
    Words{PassError::level_folder_flush_failed,
          "The {done} level replaced {path}, but its folder could not be flushed to disk: {reason}."},
    Words{
        PassError::backup_not_moved,
        "The level {path} was {done}, but the version it replaced could not be moved to the backups in "
        "{backups}: {reason}. That version is in {other}; the next repair or restore of the level moves it."},
    Words{PassError::backup_not_recorded,
          "The level {path} was {done}, but its backup could not be recorded in {backups}: {reason}. The "
          "version "
          "it replaced is in {other}; the next repair or restore of the level records it."},
    Words{PassError::out_of_memory_replacing,
          "There was not enough memory to finish replacing {path}. The level file was not changed."},
    Words{PassError::mode_not_restored, "The {done} level was written back into {path}, but its permissions "
                                        "could not be set again: {reason}."},
    Words{
        PassError::recovery_not_removed,
        "The {done} level was written back into {path}, but its recovery copy {other} could not be removed: "
        "{reason}. Delete that file: until then every repair or restore of the level refuses to run."},
    Words{
        PassError::level_held_open,
        "{path} is open in another program (the level editor, or a virus scanner) that lets no one else "
        "change it, so it cannot be replaced. Close it there and try again. The level file was not changed."},
    Words{PassError::foreign_file_in_backups,
          "The level {path} was {done}. A file another program put beside it was moved into the backups by "
          "mistake and could not be moved back; it is kept whole in {other}. Move it back if you need it."},
    Words{PassError::cache_folder_unusable,
          "Cannot use the cache folder {path}: {reason}. The level file was not changed."},
    Words{
        PassError::cache_subfolder_failed,
        "The folder {path} in the cache folder cannot be opened: {reason}. The level file was not changed."},
    Words{
        PassError::link_of_another_user,
        "{path} is reached through the symbolic link {other}, which belongs to {owner}, neither you nor "
        "root: its owner may point it at any file, so GLIX Killer does not follow it. Nothing was changed."},
    Words{PassError::backup_numbers_used_up,
          "Cannot keep a backup of {path}: the backups folder {backups} holds {other}, whose number is the "
          "highest a backup can have, so no later backup can be numbered. Move that file out of the backups "
          "folder (it is not one GLIX Killer made) and try again. The level file was not changed."},
};

// Every code has its sentence, in the order of the codes.
constexpr bool table_complete()
{
    // Each entry's code must equal its position. If one entry were left out, every later entry
    // would sit one place too low, and the first mismatch returns false.
    for (std::size_t i = 0; i < kWords.size(); ++i)
        if (static_cast<std::size_t>(kWords[i].error) != i)
            return false;
    // The index check cannot see codes that come after the last entry. Requiring the last entry to
    // be backup_numbers_used_up catches a table that is cut short, as long as that stays the
    // highest code.
    return kWords.back().error == PassError::backup_numbers_used_up;
}
// A table that is out of order or incomplete stops the build here, so pattern_of can never read
// the wrong sentence or read past the end.
static_assert(table_complete());

// The codes whose sentence depends on more than the pattern's names.
constexpr std::string_view kReadOnly
    = "The level file {path} is read-only. Nothing was changed; make it writable to {noun} it.";
// Used for level_empty when f.number, the size that was found, is 0.
constexpr std::string_view kEmptyWithoutSize
    = "The level file {path} is empty (or a system file that tells no size). Nothing was changed.";
// Used for level_changed when f.replaced says the file was replaced rather than written in place.
constexpr std::string_view kReplacedMeanwhile
    = "{path} was replaced by another program during the {noun}, so the {done} content is out of date. The "
      "level was left as the other program wrote it; {noun} it again.";
// Used when no path was set. It has no {path} because no level has been named yet.
constexpr std::string_view kNoMemoryToStart
    = "There is not enough memory to start a pass. Nothing was changed.";
// The restore wording for out_of_memory. Unlike the repair entry, it makes no claim about the
// outcome.
constexpr std::string_view kNoMemoryToRestore
    = "There is not enough memory to restore {path}. Close other programs and try again.";
// Used when other_path is set: the level may have been left part-written, and the pattern points
// to that other file.
constexpr std::string_view kNoMemoryReplacingInPlace
    = "There was not enough memory to finish replacing {path}. The level file may be incomplete; the whole "
      "new level is in {other}.";

// {unsafe} and {advice} come from f.unsafe. {advice} starts with a space or is a whole sentence,
// so it fits straight after ".": "...kept there safely. Remove it ... The level file was not
// changed."
constexpr std::string_view kUnsafeCache = "The cache folder {path} {unsafe}, so the temporary file, the "
                                          "backups and the recovery copies cannot be "
                                          "kept there safely.{advice} The level file was not changed.";
#if defined(_WIN32)
// The Windows wording names LOCALAPPDATA as the setting that moves the cache.
constexpr std::string_view kBlockedCache
    = "The cache folder {path} cannot be made: {other} is a file, not a folder. Point the cache elsewhere "
      "(LOCALAPPDATA) or move that file away. The level file was not changed.";
#else
// Outside Windows the wording names XDG_CACHE_HOME instead; otherwise it matches the Windows one.
constexpr std::string_view kBlockedCache
    = "The cache folder {path} cannot be made: {other} is a file, not a folder. Point the cache elsewhere "
      "(XDG_CACHE_HOME) or move that file away. The level file was not changed.";
#endif
// Used when f.text is not empty. {text} then says which folder inside the cache is at fault.
constexpr std::string_view kUnsafeSubfolder
    = "The {text} {path} {unsafe}.{advice} The level file was not changed.";

// The switch returns a separate pattern only when a field asks for it. Every case that only breaks
// falls through to the table entry at the end.
std::string_view pattern_of(const PassFailure& f)
{
    switch (f.error) {
    case PassError::cache_folder_unsafe:
        // A file that blocks making the folder gets its own sentence. The {other} in that sentence
        // names the blocking file.
        if (f.unsafe == UnsafeFolder::file_in_the_way)
            return kBlockedCache;
        // not_said keeps the general table sentence. Any other kind gets the detailed sentence:
        // for the cache folder itself when text is empty, otherwise for a subfolder.
        if (f.unsafe != UnsafeFolder::not_said)
            return f.text.empty() ? kUnsafeCache : kUnsafeSubfolder;
        break;
    case PassError::level_not_writable:
        // With no system error there is no {reason} to give, so the plain read-only sentence is
        // used instead.
        if (!f.system)
            return kReadOnly;
        break;
    case PassError::level_empty:
        // Zero here means no size was found, which may be a file that reports none. A nonzero
        // number keeps the plain "is empty" entry.
        if (f.number == 0)
            return kEmptyWithoutSize;
        break;
    case PassError::level_changed:
        if (f.replaced)
            return kReplacedMeanwhile;
        break;
    case PassError::out_of_memory:
        // An empty path means the pass failed before any level was named, so no sentence with
        // {path} can be used.
        if (f.path.empty())
            return kNoMemoryToStart;
        // A restore gets its own wording; a repair keeps the table entry.
        if (f.restore)
            return kNoMemoryToRestore;
        break;
    case PassError::out_of_memory_replacing:
        // An empty other_path keeps the table entry, which says the level file was not changed.
        if (!f.other_path.empty())
            return kNoMemoryReplacingInPlace;
        break;
    default:
        break;
    }
    // The common case: the code's value indexes kWords, which table_complete keeps in line.
    return kWords[static_cast<std::size_t>(f.error)].pattern;
}

// The names a pattern may hold; fill has a value for each.
constexpr std::array<std::string_view, 14> kNames{"path",  "other",  "backups", "reason", "noun",
                                                  "done",  "wait",   "text",    "line",   "problem",
                                                  "shown", "unsafe", "advice",  "owner"};

// Every brace of PATTERN closes, and encloses a known name: a misspelt one
// would otherwise vanish from the sentence unseen.
constexpr bool names_known(std::string_view pattern)
{
    // Scans brace by brace. Each loop handles one {name} and drops the text up to and including
    // its '}'.
    while (!pattern.empty()) {
        // Looks for either brace, so a stray '}' before any '{' is found as well.
        const std::size_t open = pattern.find_first_of("{}");
        if (open == std::string_view::npos)
            return true;
        // The next brace after an opening one must be its '}'. In "{pa{th}" that next brace is
        // '{', which fails.
        const std::size_t close = pattern.find_first_of("{}", open + 1);
        // Fails when the first brace is '}', when a '{' never closes, when braces nest, or when
        // the name is unknown. For "{paht}" the text between the braces, "paht", is not in kNames.
        if (pattern[open] == '}' || close == std::string_view::npos || pattern[close] == '{'
            || std::find(kNames.begin(), kNames.end(), pattern.substr(open + 1, close - open - 1))
                   == kNames.end())
            return false;
        // Drops everything up to the closing brace, so the next find starts after this name.
        pattern.remove_prefix(close + 1);
    }
    // Reached when the pattern ends right after a closing brace.
    return true;
}

// Checks every table entry and each separate pattern. A new separate pattern must be added to the
// list below, or it goes unchecked.
constexpr bool every_name_known()
{
    for (const Words& words : kWords)
        if (!names_known(words.pattern))
            return false;
    for (const std::string_view pattern :
         {kReadOnly, kEmptyWithoutSize, kReplacedMeanwhile, kNoMemoryToStart, kNoMemoryToRestore,
          kNoMemoryReplacingInPlace, kUnsafeCache, kBlockedCache, kUnsafeSubfolder})
        if (!names_known(pattern))
            return false;
    return true;
}
// fill relies on this: with every '{' closed, its find('}') never returns npos.
static_assert(every_name_known());

// Whole seconds are shown in seconds, anything else in milliseconds: 5000 gives "5 seconds", 2500
// gives "2500 milliseconds".
std::string duration_text(std::uint64_t milliseconds)
{
    if (milliseconds % 1000 == 0)
        return std::to_string(milliseconds / 1000) + " seconds";
    return std::to_string(milliseconds) + " milliseconds";
}

// TEXT as it can be read in a message: tabs, other control bytes and bytes outside
// ASCII written as escapes (\t, \x8f), so nothing in it is invisible or garbled.
std::string visible(std::string_view text)
{
    // Hex digits for the \x escapes, indexed by a 4-bit value.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes, for example two
    // \x escapes for a two-byte character.
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // A tab gets its own short escape, because tabs in a surface line are otherwise invisible.
        if (c == '\t')
            shown += "\\t";
        else if (c == '\\')
            shown += "\\\\";
        else if (c >= 0x20 && c < 0x7f)
            shown += ch;
        else
            shown += std::string("\\x") + kHex[c >> 4] + kHex[c & 0xf];
    }
    return shown;
}

// The start of the line at fault, quoted; "..." says there is more.
std::string shown_line(const PassFailure& f)
{
    const std::size_t shown = f.error == PassError::field_table_full ? 120 : 60;
    // Counts bytes, so the cut may split a UTF-8 character; visible escapes the leftover bytes
    // instead of showing broken text. "..." appears only when bytes were actually cut.
    return "\"" + visible(std::string_view(f.text).substr(0, shown)) + (f.text.size() > shown ? "..." : "")
           + "\"";
}

// What is wrong with the line at fault. A space at the end of a surface line
// or two in a row make an empty field that nobody sees: the first is named.
std::string line_problem(const PassFailure& f)
{
    // Here f.number is the line's length in bytes. The shift by 20 rounds down to whole MiB:
    // 3,500,000 bytes gives 3, hence "or longer".
    if (f.error == PassError::line_too_long)
        return "names a material but is " + std::to_string(f.number >> 20)
               + " MiB long or longer, far too long for a surface line";
    // For field_table_full, f.number is the number of fields after the material name, compared
    // with kFieldSlots from the surface rule.
    std::string problem = "has " + std::to_string(f.number)
                          + " fields after its material name, more than the " + std::to_string(kFieldSlots)
                          + " of a surface line";
    // empty_field counts fields from 1, so 0 means no empty field was found and the count alone is
    // the fault.
    if (f.empty_field == 0)
        return problem;
    // When the empty field is the last one, it can only come from a space at the end. For example
    // number 9 and empty_field 9 point to the trailing space at f.column.
    if (f.empty_field == f.number)
        return problem + "; field " + std::to_string(f.empty_field)
               + " is empty because the line ends with a space (column " + std::to_string(f.column) + ")";
    // Otherwise the empty field sits between two spaces, at f.column and the column right after
    // it.
    return problem + "; field " + std::to_string(f.empty_field)
           + " is empty because of two spaces in a row (columns " + std::to_string(f.column) + " and "
           + std::to_string(f.column + 1) + ")";
}

// Gives the wording for {unsafe}. other_user_named and any kind not listed fall to the default
// "belongs to another user".
std::string_view unsafe_text(const PassFailure& f)
{
    switch (f.unsafe) {
    case UnsafeFolder::link_or_not_folder:
        return "is a symbolic link or not a folder";
    case UnsafeFolder::others_may_write:
        return "may be written by other users";
    default:
        return "belongs to another user";
    }
}

// Each piece of advice starts with a space so it joins the sentence before it. other_user_named
// breaks out to the platform wording below; the other kinds return here.
std::string unsafe_advice(const PassFailure& f)
{
    switch (f.unsafe) {
    case UnsafeFolder::link_or_not_folder:
        return " Remove it (GLIX Killer makes a new one) or make it a folder of your own.";
    case UnsafeFolder::others_may_write:
        return " Remove it (GLIX Killer makes a new one) or make it a folder of your own that only you may "
               "write.";
    case UnsafeFolder::other_user_named:
        break;
    default:
        return " Remove it as that user; GLIX Killer makes a new one.";
    }
    // A pass run by another user (root, say) left it; only that user can remove it.
#if defined(_WIN32)
    return " It was probably made by a pass run as that user: remove it as that user or as an administrator; "
           "GLIX Killer makes a new one.";
#else
    // Outside Windows, f.owner holds a numeric user id, and the remove command is built from the
    // quoted cache path.
    return " It was probably made by a pass run as user id " + f.owner
           + ": remove it as that user (for root: sudo rm -r " + quoted(f.path)
           + "); GLIX Killer makes a new one.";
#endif
}

// For other_user_named the owner is added in brackets, with "user id" in front outside Windows,
// where f.owner is a number.
std::string unsafe_words(const PassFailure& f)
{
    std::string words(unsafe_text(f));
    if (f.unsafe == UnsafeFolder::other_user_named) {
#if defined(_WIN32)
        words += " (" + f.owner + ")";
#else
        words += " (user id " + f.owner + ")";
#endif
    }
    return words;
}

// Copies literal text and swaps each {name} for its value. This relies on every_name_known, so
// each '{' has a '}' after it and every name is one listed here.
std::string fill(std::string_view pattern, const PassFailure& f)
{
    std::string out;
    while (!pattern.empty()) {
        const std::size_t open = pattern.find('{');
        // When no '{' is left, substr(0, npos) copies the rest of the pattern before the loop
        // ends.
        out += pattern.substr(0, open);
        if (open == std::string_view::npos)
            break;
        const std::size_t close = pattern.find('}', open);
        const std::string_view name = pattern.substr(open + 1, close - open - 1);
        // Drops the name from the pattern before swapping it, so the next find starts after the
        // '}'.
        pattern.remove_prefix(close + 1);
        // Names the chain does not list would add nothing, but the static_assert keeps any such
        // name out of the patterns.
        if (name == "path")
            out += quoted(f.path);
        else if (name == "other")
            out += quoted(f.other_path);
        else if (name == "backups")
            out += quoted(f.backups);
        else if (name == "reason")
            out += f.system ? f.system.message() : std::string("the system gave no reason");
        else if (name == "noun")
            out += f.restore ? "restore" : "repair";
        else if (name == "done")
            out += f.restore ? "restored" : "repaired";
        else if (name == "wait")
            out += duration_text(f.number);
        else if (name == "text")
            out += f.text;
        else if (name == "line")
            out += std::to_string(f.line);
        else if (name == "problem")
            out += line_problem(f);
        else if (name == "shown")
            out += shown_line(f);
        else if (name == "unsafe")
            out += unsafe_words(f);
        else if (name == "advice")
            out += unsafe_advice(f);
        else if (name == "owner")
            out += f.owner;
    }
    return out;
}

} // namespace

namespace {

// With with_outcome false, the closing outcome sentence is stripped from the pattern before
// filling. That way a path or reason that happens to end with the same words is never cut.
std::string describe(const PassFailure& failure, bool with_outcome)
{
    std::string_view pattern = pattern_of(failure);
    if (!with_outcome) {
        // The two outcome endings differ, so at most one of them matches a given pattern.
        for (const std::string_view outcome : {" The level file was not changed.", " Nothing was changed."}) {
            if (pattern.ends_with(outcome))
                pattern.remove_suffix(outcome.size());
        }
    }
    std::string words = fill(pattern, failure);
    // The note about the temporary file is added after filling and after any stripping, so it
    // appears in both forms.
    if (failure.temp_not_emptied) {
        words += " The temporary file " + quoted(failure.temp_path) + " could not be emptied ("
                 + failure.temp_not_emptied.message() + ") and takes room until the next pass.";
    }
    return words;
}

} // namespace

// The full sentence, including what happened to the level.
std::string describe(const PassFailure& failure) { return describe(failure, true); }

// The same sentence without its final "was not changed" part.
std::string describe_without_outcome(const PassFailure& failure) { return describe(failure, false); }

// f.line counts from 1, so 0 means the failure points to no line and the result is empty.
std::string describe_line_problem(const PassFailure& failure)
{
    if (failure.line == 0)
        return {};
    return line_problem(failure) + ": " + shown_line(failure);
}

} // namespace glix
