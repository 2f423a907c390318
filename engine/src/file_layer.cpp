/*
 * Path and name helpers, error-code mapping, unique and hidden names, process tags and
 * UTF-8/UTF-16 conversion for the file layer. Paths are split on '/' and, on Windows, also on
 * '\\'. A process tag, "boot pid start namespace" with '-' for any unknown part, lets
 * tagged_process tell whether the process that wrote a tag may still run: a changed boot id or
 * start time means gone, and a different namespace means unknown. The UTF conversions reject bad
 * input with nullopt; the lossy form swaps surrogate units for U+FFFD.
 */
#include "file_layer.hpp"

#include "file_layer_internal.hpp"

#include <cstdio>
#include <random>
#include <string_view>

namespace glix::files {

namespace {

bool is_separator(char c)
{
#if defined(_WIN32)
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Scans from the end and returns the index of the last separator, or npos when there is none.
std::size_t last_separator(const std::string& path)
{
    for (std::size_t i = path.size(); i > 0; --i)
        if (is_separator(path[i - 1]))
            return i - 1;
    return std::string::npos;
}

// The layer's own findings (FileError::system 0), valued by their FileErrc.
class LayerCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "glix-files"; }
    // Values are FileErrc codes, with system set to 0 so describe words them as the layer's own
    // findings.
    std::string message(int value) const override
    {
        return describe(FileError{static_cast<FileErrc>(value), 0});
    }
};

#if defined(_WIN32)
// GetLastError() values, in the system's own words (this libstdc++'s
// system_category does not ask Windows for them).
class WindowsCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "windows"; }
    std::string message(int value) const override { return describe(FileError{FileErrc::other, value}); }
};
#endif

} // namespace

// An empty error gives an empty code. system 0 marks the layer's own finding, valued by its
// FileErrc. Otherwise the system number goes into the platform category.
std::error_code error_code_of(const FileError& error)
{
    if (!error)
        return {};
    if (error.system == 0) {
        // std::error_code compares categories by address, so each category needs one object that
        // lasts.
        static const LayerCategory layer;
        return {static_cast<int>(error.code), layer};
    }
#if defined(_WIN32)
    static const WindowsCategory windows;
    return {error.system, windows};
#else
    return {error.system, std::generic_category()};
#endif
}

// Falls back to "." with no separator and to the root with only a leading one: "maps/a.jed" gives
// "maps", "/a.jed" gives "/".
std::string parent_of(const std::string& path)
{
    const std::size_t slash = last_separator(path);
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return path.substr(0, 1);
#if defined(_WIN32)
    // "C:\level.jed" lives in "C:\", not in the drive's current folder "C:".
    if (slash == 2 && path[1] == ':')
        return path.substr(0, 3);
#endif
    return path.substr(0, slash);
}

// Takes at most LIMIT bytes of the name after the last separator, or of the whole path when there
// is no separator.
std::string name_of(const std::string& path, std::size_t limit)
{
    const std::size_t slash = last_separator(path);
    return path.substr(slash == std::string::npos ? 0 : slash + 1, limit);
}

// Adds no separator after a folder that already ends in one: join("/", "x") gives "/x".
std::string join(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    if (is_separator(folder.back()))
        return folder + name;
#if defined(_WIN32)
    // Paths the user reads are written as Windows writes them.
    return folder + "\\" + name;
#else
    return folder + "/" + name;
#endif
}

std::string app_cache_path(const std::string& base) { return join(base, "glix-killer"); }

// Keeps only the names in listing order. Any listing error is passed on together with whatever
// names were read.
Result<std::vector<std::string>> Folder::names() const
{
    Result<std::vector<NumberedName>> listed = numbered_names();
    std::vector<std::string> names;
    names.reserve(listed.value.size());
    for (NumberedName& entry : listed.value)
        names.push_back(std::move(entry.name));
    return {std::move(names), listed.error};
}

Result<std::pair<File, std::string>> Folder::create_unique(const std::string& prefix,
                                                           const std::string& suffix) const
{
    // create_new fails when the name exists. Only that failure leads to a new random name, and at
    // most 101 names are tried, for attempts 0 to 100.
    for (int attempt = 0;; ++attempt) {
        std::string name = prefix + detail::random_letters(6) + suffix;
        Result<File> created = open(name, OpenMode::create_new);
        if (created)
            return {{std::move(created.value), std::move(name)}, {}};
        if (created.error.code != FileErrc::exists || attempt == 100)
            return {{}, created.error};
    }
}

std::string this_process_tag()
{
    // Worked out again in a forked child, which is a process of its own.
    static std::uint64_t tagged = 0;
    static std::string tag;
    // Built again whenever the process id differs from the cached one, so a forked child does not
    // keep its parent's tag.
    if (tagged != process_id()) {
        tagged = process_id();
        const std::string boot = boot_id();
        const std::optional<std::uint64_t> start = process_start(tagged);
        const std::string space = pid_namespace();
        tag = (boot.empty() ? std::string("-") : boot) + " " + std::to_string(tagged) + " "
              + (start ? std::to_string(*start) : std::string("-")) + " " + (space.empty() ? "-" : space);
    }
    return tag;
}

Maker tagged_process(const std::string& tag)
{
    if (tag == this_process_tag())
        return Maker::runs; // the question a batch asks of every backup it made itself
    char boot[64] = {};
    unsigned long long pid = 0;
    char start[32] = {};
    char space[32] = {};
    // Reads up to four space-separated parts with bounded widths. A tag without the namespace
    // still gives three parts.
    const int parts = std::sscanf(tag.c_str(), "%63s %llu %31s %31s", boot, &pid, start, space);
    // Fewer than three parts or a zero pid cannot name a live process.
    if (parts < 3 || pid == 0)
        return Maker::gone;
    // A part the maker could not tell ("-") cannot be checked.
    const std::string_view unknown = "-";
    // A different boot id means the machine has restarted since the tag was written, so that
    // process has ended.
    if (const std::string now = boot_id(); !now.empty() && boot != unknown && now != boot)
        return Maker::gone;
    // Process ids from another namespace cannot be checked here, so the answer is unknown rather
    // than gone.
    if (parts == 4 && space != unknown && pid_namespace() != space)
        return Maker::unknown;
    if (!process_may_run(pid))
        return Maker::gone;
    const std::optional<std::uint64_t> started = process_start(pid);
    // A start time that differs from the recorded one means the pid now belongs to another
    // process. A missing time on either side counts as running.
    return !started || start == unknown || std::to_string(*started) == start ? Maker::runs : Maker::gone;
}

// Unknown counts as running, so a process that cannot be checked is never treated as ended.
bool tagged_process_runs(const std::string& tag) { return tagged_process(tag) != Maker::gone; }

// Rejects a bad lead byte, a truncated sequence, a bad continuation byte, an overlong form such as
// C0 80 (code 0 below least 0x80), values above 0x10FFFF and encoded surrogates.
std::optional<std::u16string> utf8_to_utf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            out.push_back(static_cast<char16_t>(lead));
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
            least = 0x10000;
        } else {
            return std::nullopt;
        }
        if (text.size() - i < length)
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return std::nullopt;
        // Splits the code into a surrogate pair. For U+1F600, 0xF600 remains: 0xD800 + 0x3D gives
        // 0xD83D, and 0xDC00 + 0x200 gives 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t code = text[i];
        // A low surrogate that does not follow a high one is rejected, and so is a high surrogate
        // with no low one after it.
        if (code >= 0xDC00 && code <= 0xDFFF)
            return std::nullopt;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return std::nullopt;
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text)
{
    if (std::optional<std::string> utf8 = utf16_to_utf8(text))
        return *std::move(utf8);
    // Every surrogate unit becomes U+FFFD, including units of valid pairs, once any unit in the
    // text fails. With no surrogates left the second conversion cannot fail, so "?" is never
    // returned.
    std::u16string repaired(text);
    for (char16_t& unit : repaired)
        if (unit >= 0xD800 && unit <= 0xDFFF)
            unit = 0xFFFD;
    return utf16_to_utf8(repaired).value_or("?");
}

namespace detail {

std::string random_letters(std::size_t count)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, seeded from random_device mixed with the process id, picking from
    // 62 letters and digits.
    thread_local std::mt19937_64 random(std::random_device{}() ^ process_id());
    std::string text(count, 'A');
    for (char& c : text)
        c = letters[random() % (sizeof letters - 1)];
    return text;
}

std::string hidden_prefix(const std::string& target)
{
    // Within the file system's name limit even for a level whose own name is
    // near it, and cut between characters: Windows takes only valid UTF-8.
    std::string name = name_of(target);
    if (name.size() > 200) {
        std::size_t cut = 200;
        // Steps back while the byte at cut is a UTF-8 continuation byte, so the cut falls before a
        // lead byte and only whole characters are kept.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    // The leading dot hides the name on Unix-like systems, and the process id keeps names from
    // different processes apart.
    return "." + name + ".glix-" + std::to_string(process_id()) + "-";
}

} // namespace detail

} // namespace glix::files
