// The file layer on its own, on the system the tests run on (Linux, or
// Windows under Wine). Cases that only mean something on one system say so.
#include "file_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
// windows.h first: the other system headers need what it declares.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
// posix_spawn below is handed this test's own environment, so the helper starts with the same
// variables; the POSIX variable is declared here by hand.
extern char** environ;
#endif

namespace {

namespace files = glix::files;
namespace fs = std::filesystem;
using files::FileErrc;
using files::OpenMode;

// std::filesystem speaks the system's narrow code page on Windows; the layer speaks UTF-8.
std::string utf8(const fs::path& path)
{
    // u8string gives the path's name as UTF-8 whatever the narrow code page is, and copying
    // char8_t into char keeps every byte unchanged.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The inverse of utf8(): building the path from char8_t makes std::filesystem read the bytes as
// UTF-8, so utf8(from_utf8(s)) gives back s for any valid UTF-8 name.
fs::path from_utf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes; the fixture below holds two of them.
class Scratch final {
public:
    Scratch()
    {
        // Two random numbers are appended to the name so that runs side by side are unlikely to
        // meet in one folder; create_directories throws if the folder cannot be made.
        std::random_device random;
        path_ = fs::temp_directory_path()
                / ("glix-layer-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(path_);
    }
    // Not copyable: two copies would both remove the same folder, the second after the first had
    // already done it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch()
    {
        // The error_code overloads keep the destructor from throwing; anything that cannot be
        // removed is left behind without a report.
        std::error_code ignored;
        // Gives the owner full rights back on the scratch folder itself, which remove_all needs in
        // order to delete the entries inside it; subfolders are not touched.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Binary mode, so no line endings or end-of-file bytes are translated; a file that cannot be
// opened reads as an empty string.
std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the file or empties an existing one, then writes the bytes as they are; a failure is not
// reported.
void write_all(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Names only, as UTF-8, in a set so that order does not matter; directory_iterator never yields
// "." or "..".
std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(utf8(entry.path().filename()));
    return names;
}

// Polls every 20 ms until the path exists, giving up with false once the limit (30 s by default)
// has passed; used to wait for a helper's ready marker.
bool wait_for(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Another process running file_layer_helper, killed when the object goes.
class Helper final {
public:
    // Starts the helper program with the command, the file and the ready marker as its three
    // arguments, then waits for the marker, which the helper creates only once it holds the file.
    Helper(const std::string& command, const fs::path& file, const fs::path& ready)
    {
#if defined(_WIN32)
        // The helper executable is looked for beside the running test program; size is the count
        // of wide characters GetModuleFileNameW wrote into the buffer.
        wchar_t self[MAX_PATH * 4];
        const DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
        const fs::path program
            = fs::path(std::wstring(self, size)).parent_path() / "glix-file-layer-helper.exe";
        // Program, file and marker are quoted so that paths with spaces stay one argument each;
        // the command is widened byte by byte, which keeps ASCII commands as they are.
        std::wstring line = L"\"" + program.wstring() + L"\" " + std::wstring(command.begin(), command.end())
                            + L" \"" + file.wstring() + L"\" \"" + ready.wstring() + L"\"";
        // Default startup information: no handles are inherited and the process gets no special
        // creation flags.
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info)) {
            ::CloseHandle(info.hThread);
            // The thread handle is closed at once; only the process handle is kept, for stop().
            process_ = info.hProcess;
        }
#else
        // GLIX_FILE_LAYER_HELPER is a macro that gives the helper's path on POSIX systems.
        const std::string program = GLIX_FILE_LAYER_HELPER;
        // The argument strings live in these locals until posix_spawn returns; the const_cast only
        // meets posix_spawn's char* signature.
        const std::string file_text = file.string();
        const std::string ready_text = ready.string();
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(command.c_str()),
                                const_cast<char*>(file_text.c_str()), const_cast<char*>(ready_text.c_str()),
                                nullptr};
        // On failure pid_ goes back to -1, so running() is false and stop() does nothing.
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
#endif
        // True only if the process was started and its marker appeared within wait_for's 30 s; a
        // helper that fails to take hold of the file exits with code 3 without a marker, so
        // started() turns false after the wait.
        started_ = running() && wait_for(ready);
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    // Killing the helper on destruction ends its hold on the file at the close of the scope that
    // made it, which several tests rely on.
    ~Helper() { stop(); }

    [[nodiscard]] bool started() const { return started_; }

    // Kills the helper outright and then waits for it, so it has exited and been reaped before
    // stop() returns; a second call finds the handle or pid already cleared and does nothing.
    void stop()
    {
#if defined(_WIN32)
        if (process_ != nullptr) {
            ::TerminateProcess(process_, 9);
            ::WaitForSingleObject(process_, INFINITE);
            ::CloseHandle(process_);
            process_ = nullptr;
        }
#else
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
#endif
    }

private:
    // Whether a process was started; says nothing of whether it is still alive.
    [[nodiscard]] bool running() const
    {
#if defined(_WIN32)
        return process_ != nullptr;
#else
        return pid_ > 0;
#endif
    }

#if defined(_WIN32)
    // The helper's process handle on Windows, or nullptr when none is held.
    HANDLE process_ = nullptr;
#else
    // The helper's process id on POSIX, or -1 when none was started or it has been stopped.
    pid_t pid_ = -1;
#endif
    // Set once by the constructor and never changed, even after stop().
    bool started_ = false;
};

// Each test gets its own scratch folder and, apart from it, a second folder for helper markers, so
// a marker never shows among the names a test lists.
class FileLayer : public ::testing::Test {
protected:
    // Joins a UTF-8 name onto the scratch folder and returns the full path as the UTF-8 string the
    // layer takes; a name may hold subfolders, as "b/y" does.
    [[nodiscard]] std::string path(const std::string& name) const
    {
        return utf8(scratch_.path() / from_utf8(name));
    }
    // The scratch folder as a std::filesystem path, for checks made without the layer.
    [[nodiscard]] const fs::path& folder() const { return scratch_.path(); }

    // Where a helper process says it is ready, apart from the files a test lists.
    [[nodiscard]] fs::path marker() const { return markers_.path() / "ready"; }

    // Built before markers_ and removed after it; both outlive any Helper a test makes, since
    // those are locals of the test body.
    Scratch scratch_;
    // Holds only the "ready" marker that helper processes create.
    Scratch markers_;
};

// Valid text must convert both ways, and the lossy UTF-16 conversion must agree with the strict
// one wherever the strict one succeeds; the empty string must convert to empty, not fail.
TEST(FileLayerText, ConvertsUtf8AndUtf16BothWays)
{
    // One text in its UTF-8 and UTF-16 forms.
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const std::vector<Case> cases = {
        {"", u""},
        {"01narsh.jed", u"01narsh.jed"},
        {"niveau-\xc3\xa9t\xc3\xa9", u"niveau-\u00e9t\u00e9"},
        {"\xe3\x83\xac\xe3\x83\x99\xe3\x83\xab", u"\u30ec\u30d9\u30eb"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"\xef\xbf\xbf", u"\uFFFF"},
    };
    // The UTF-8 form is streamed after each failure so the failing case can be told from the
    // others.
    for (const Case& c : cases) {
        EXPECT_EQ(files::utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(files::utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
        EXPECT_EQ(files::utf16_to_utf8_lossy(c.utf16), c.utf8) << c.utf8;
    }
    // Each of these must make the strict UTF-8 conversion give no value at all, rather than a
    // converted string.
    const std::vector<std::string> bad_utf8 = {
        "\xc0\xaf",         // overlong "/"
        "\xe0\x80\xaf",     // overlong "/"
        "\xed\xa0\x80",     // a surrogate
        "\xf4\x90\x80\x80", // past U+10FFFF
        "\xc3",             // cut short
        "a\x80",            // a lone continuation byte
        "\xff",
    };
    // PrintToString shows the bytes escaped, since most of them do not print.
    for (const std::string& text : bad_utf8)
        EXPECT_FALSE(files::utf8_to_utf16(text).has_value()) << testing::PrintToString(text);
    // Unpaired surrogates: refused, or shown as U+FFFD.
    const std::vector<Case> bad_utf16 = {
        {"\xef\xbf\xbd", {char16_t(0xD800)}},
        {"\xef\xbf\xbd", {char16_t(0xDC00)}},
        {"\xef\xbf\xbd"
         "a",
         {char16_t(0xD800), u'a'}},
        {"\xef\xbf\xbd\xef\xbf\xbd", {char16_t(0xDC00), char16_t(0xD800)}},
    };
    // Strict conversion refuses each case; the lossy one gives one replacement for every unpaired
    // unit, keeps paired and ordinary units such as the 'a', and two lone units in a row give two
    // replacements.
    for (const Case& c : bad_utf16) {
        EXPECT_FALSE(files::utf16_to_utf8(c.utf16).has_value()) << c.utf8;
        EXPECT_EQ(files::utf16_to_utf8_lossy(c.utf16), c.utf8) << c.utf8;
    }
}

// parent_of and name_of split a path at its last separator; the parent of a bare name is "." and
// the parent of a name at the root keeps the root itself, "/".
TEST(FileLayerText, SplitsAndJoinsPaths)
{
    struct Case {
        std::string path;
        std::string parent;
        std::string name;
    };
    // Not const: on Windows drive, forward-slash and network-share paths are added to the same
    // checks.
    std::vector<Case> cases = {
        {"/levels/01narsh.jed", "/levels", "01narsh.jed"},
        {"/01narsh.jed", "/", "01narsh.jed"},
        {"01narsh.jed", ".", "01narsh.jed"},
        {"episode/sub/x.jed", "episode/sub", "x.jed"},
    };
#if defined(_WIN32)
    // A drive root keeps its backslash as the parent, "C:\\", and a share root "\\\\server\\share"
    // is a parent like any folder.
    cases.push_back({"C:\\Games\\Jedi\\01narsh.jed", "C:\\Games\\Jedi", "01narsh.jed"});
    cases.push_back({"C:\\01narsh.jed", "C:\\", "01narsh.jed"});
    cases.push_back({"C:/Games/01narsh.jed", "C:/Games", "01narsh.jed"});
    cases.push_back({"\\\\server\\share\\x.jed", "\\\\server\\share", "x.jed"});
#endif
    for (const Case& c : cases) {
        EXPECT_EQ(files::parent_of(c.path), c.parent) << c.path;
        EXPECT_EQ(files::name_of(c.path), c.name) << c.path;
    }
    // The second argument cuts the name to that many bytes: "01narsh.jed" with 4 gives "01na".
    EXPECT_EQ(files::name_of("/levels/01narsh.jed", 4), "01na");
#if defined(_WIN32)
    // join adds a separator only where the base does not already end in one: "C:\\" and "a.jed"
    // give "C:\\a.jed", and "C:/Games/" keeps its own forward slash.
    EXPECT_EQ(files::join("C:\\Games", "a.jed"), "C:\\Games\\a.jed");
    EXPECT_EQ(files::join("C:\\", "a.jed"), "C:\\a.jed");
    EXPECT_EQ(files::join("C:/Games/", "a.jed"), "C:/Games/a.jed");
#else
    EXPECT_EQ(files::join("/levels", "a.jed"), "/levels/a.jed");
#endif
    // On both systems a base of "/" gives "/a.jed", never a doubled slash.
    EXPECT_EQ(files::join("/", "a.jed"), "/a.jed");
}

// Windows' C runtime reads text mode by default, and 0x1A ends a text file there.
TEST_F(FileLayer, GivesBackEveryByteAsWritten)
{
    // Nine bytes, one of them NUL, so the length is given explicitly; the 0x1A, CR LF and lone CR
    // bytes would each be changed or cut off by any text-mode translation.
    const std::string bytes("a\x1a\r\nb\0\r\x1a\n", 9);
    {
        // A Result tests true when it holds a value; its error is described when it does not.
        files::Result<files::Folder> dir = files::open_folder(utf8(folder()));
        ASSERT_TRUE(dir) << files::describe(dir.error);
        files::Result<files::File> out = dir.value.open("level.jed", OpenMode::create_new);
        ASSERT_TRUE(out) << files::describe(out.error);
        // Written in two pieces, 4 bytes then 5, so the position must advance across writes to 9;
        // a FileError tests true only when it holds an error, hence ASSERT_FALSE.
        ASSERT_FALSE(out.value.write(bytes.substr(0, 4)));
        ASSERT_FALSE(out.value.write(bytes.substr(4)));
        EXPECT_EQ(out.value.position(), bytes.size());
        ASSERT_FALSE(out.value.close());
    }
    // Size and content are checked through std::filesystem and a plain stream, apart from the
    // layer that wrote them.
    EXPECT_EQ(fs::file_size(folder() / "level.jed"), bytes.size());
    EXPECT_EQ(read_all(folder() / "level.jed"), bytes);

    files::Result<files::File> in = files::open_for_reading(path("level.jed"));
    ASSERT_TRUE(in) << files::describe(in.error);
    std::string back;
    char piece[3];
    // A 3-byte buffer takes the nine bytes in three full reads; the fourth read returns 0, which
    // marks the end rather than an error.
    for (;;) {
        files::Result<std::size_t> got = in.value.read(piece, sizeof piece);
        ASSERT_TRUE(got) << files::describe(got.error);
        if (got.value == 0)
            break;
        back.append(piece, got.value);
    }
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(in.value.position(), bytes.size());

    std::string middle(5, '?');
    // read_at takes an explicit offset: from offset 3 it fills all five bytes, bytes 3 to 7.
    files::Result<std::size_t> got = in.value.read_at(3, middle.data(), middle.size());
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value, 5u);
    EXPECT_EQ(middle, bytes.substr(3, 5));
    // From offset 7 only two bytes are left, so the count comes back short without an error.
    got = in.value.read_at(bytes.size() - 2, middle.data(), middle.size());
    EXPECT_EQ(got.value, 2u) << "short only at the end";
}

TEST_F(FileLayer, ReachesOffsetsPastFourGiB)
{
    // kFar is 5 GiB plus 7, that is 5368709127, beyond what 32 bits hold, so an offset cut to 32
    // bits would land elsewhere.
    constexpr std::uint64_t kFar = (std::uint64_t{5} << 30) + 7;
    files::Result<files::Folder> dir = files::open_folder(utf8(folder()));
    ASSERT_TRUE(dir);
    files::Result<files::File> file = dir.value.open("big.jed", OpenMode::create_new);
    ASSERT_TRUE(file);
    // Writing that far makes a sparse file; where the file system refuses, the test is skipped,
    // not failed.
    if (const files::FileError error = file.value.write_at(kFar, "end", 3))
        GTEST_SKIP() << "no room for a sparse 5 GiB file here: " << files::describe(error);
    // The size seen through identity() is the far offset plus the three bytes written there.
    files::Result<files::Identity> identity = file.value.identity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity.value.size, kFar + 3);
    char back[3] = {};
    EXPECT_EQ(file.value.read_at(kFar, back, 3).value, 3u);
    EXPECT_EQ(std::string(back, 3), "end");
    // truncate shrinks the file to 10 bytes, and identity() reports the new size at once.
    ASSERT_FALSE(file.value.truncate(10));
    EXPECT_EQ(file.value.identity().value.size, 10u);
}

// A folder or a missing name is refused with its own error code, for reading and for writing
// alike.
TEST_F(FileLayer, OpensRegularFilesOnly)
{
    fs::create_directory(folder() / "episode");
    EXPECT_EQ(files::open_for_reading(path("episode")).error.code, FileErrc::not_regular);
    EXPECT_EQ(files::open_for_writing(path("episode")).error.code, FileErrc::not_regular);
    EXPECT_EQ(files::open_for_reading(path("missing.jed")).error.code, FileErrc::not_found);
    EXPECT_EQ(files::open_for_writing(path("missing.jed")).error.code, FileErrc::not_found);
#if !defined(_WIN32)
    // Refused at once, not after waiting for the FIFO's other end.
    ASSERT_EQ(::mkfifo(path("fifo.jed").c_str(), 0600), 0);
    // Opening a FIFO normally blocks until another process opens the other end; the layer must
    // refuse it with not_regular instead of hanging.
    EXPECT_EQ(files::open_for_reading(path("fifo.jed")).error.code, FileErrc::not_regular);
    EXPECT_EQ(files::open_for_writing(path("fifo.jed")).error.code, FileErrc::not_regular);
#endif
}

// a and again are two handles on one file, b is another file with the same content: same_file
// compares what the file is, not what it holds or what it is called.
TEST_F(FileLayer, IdentityFollowsTheFileNotItsName)
{
    write_all(folder() / "a.jed", "level");
    write_all(folder() / "b.jed", "level");
    files::Result<files::File> a = files::open_for_reading(path("a.jed"));
    files::Result<files::File> again = files::open_for_writing(path("a.jed"));
    files::Result<files::File> b = files::open_for_reading(path("b.jed"));
    ASSERT_TRUE(a && again && b);
    // The first handle's identity is the baseline for every later comparison.
    const files::Identity first = a.value.identity().value;
    EXPECT_TRUE(first.same_file(again.value.identity().value));
    EXPECT_FALSE(first.same_file(b.value.identity().value));
    // A fresh file written by this test: one link, five bytes ("level"), writable and owned by the
    // user running the test.
    EXPECT_EQ(first.kind, files::FileKind::regular);
    EXPECT_EQ(first.links, 1u);
    EXPECT_EQ(first.size, 5u);
    EXPECT_TRUE(first.writable);
    EXPECT_TRUE(first.owned_by_user);
    EXPECT_NE(first.file, 0u) << "a file number that tells files apart";

    // A second name is the same file, and both names count its links.
    files::Result<files::Folder> dir = files::open_folder(utf8(folder()));
    ASSERT_TRUE(dir);
    // link gives the file that handle a holds a second name in the open folder.
    const files::FileError linked = dir.value.link(a.value, "link.jed");
    ASSERT_FALSE(linked) << files::describe(linked);
    files::Result<files::File> link = files::open_for_reading(path("link.jed"));
    ASSERT_TRUE(link);
    const files::Identity through_link = link.value.identity().value;
    EXPECT_TRUE(through_link.same_file(first));
    // The link count reads 2 through the new name and through the handle opened before the link.
    EXPECT_EQ(through_link.links, 2u);
    EXPECT_EQ(a.value.identity().value.links, 2u);

    // A write shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The write goes through the second handle at offset 5, after a 20 ms pause; afterwards the
    // file is still the same one, unchanged() reports the change, and the sixth byte is seen
    // through the other name.
    ASSERT_FALSE(again.value.write_at(5, "+", 1));
    const files::Identity after = a.value.identity().value;
    EXPECT_TRUE(after.same_file(first));
    EXPECT_FALSE(after.unchanged(first));
    EXPECT_EQ(after.size, 6u);
    EXPECT_EQ(read_all(folder() / "link.jed"), "level+");
}

TEST_F(FileLayer, NamesOutsideTheFolderAreRefused)
{
    // Each name below is refused with invalid_name, whether it is empty, names the folder itself,
    // or leads out of it or into a subfolder.
    files::Result<files::Folder> dir = files::open_folder(utf8(folder()));
    ASSERT_TRUE(dir);
    // Each literal is copied into a std::string so it can be both passed and streamed.
    for (const std::string name : {"", ".", "..", "../x", "sub/x"})
        EXPECT_EQ(dir.value.open(name, OpenMode::read_write).error.code, FileErrc::invalid_name) << name;
#if defined(_WIN32)
    // Another stream of a file, or a path through the other separator.
    for (const std::string name : {"x.txt:hidden", "sub\\x"})
        EXPECT_EQ(dir.value.open(name, OpenMode::read_write).error.code, FileErrc::invalid_name) << name;
#endif
    // remove and rename check names the same way; "a" does not exist, yet rename reports
    // invalid_name, so the names are checked before the file is looked for.
    EXPECT_EQ(dir.value.remove("../x").code, FileErrc::invalid_name);
    EXPECT_EQ(dir.value.rename("a", "../b").code, FileErrc::invalid_name);
}

#if defined(_WIN32)
// Without the "\\?\" prefix Windows reads some paths as another file than
// they name: trailing dots and spaces are dropped, "nul.jed" is a device,
// "a.jed:x" is a stream of a.jed, "C:a.jed" depends on the drive's current
// folder, a NUL ends the name. Such a path is refused, never taken to the
// file Windows would pick.
TEST_F(FileLayer, PathsWindowsWouldReadAsAnotherFileAreRefused)
{
    // a.jed exists, so each refused name below is one Windows could map onto a real file.
    write_all(folder() / "a.jed", "level");
    // The last entry keeps its NUL because it is appended as a one-character std::string; a plain
    // literal would end there.
    const std::vector<std::string> refused = {
        path("a.jed."),
        path("a.jed "),
        path("a.jed:x"),
        path("a.jed::$DATA"),
        path("nul.jed"),
        path("CON"),
        path("com1"),
        "C:a.jed",
        "\\\\.\\C:",
        "\\\\.\\pipe\\x",
        "\\\\?\\" + path("a.jed:x"),
        path("a.jed") + std::string(1, '\0') + "x",
    };
    // Each path is refused by every one of the three entry points that take a full path: opening,
    // identity and real path.
    for (const std::string& name : refused) {
        EXPECT_EQ(files::open_for_reading(name).error.code, FileErrc::invalid_name) << name;
        EXPECT_EQ(files::identity_at(name).error.code, FileErrc::invalid_name) << name;
        EXPECT_EQ(files::real_path(name).error.code, FileErrc::invalid_name) << name;
    }
    // The same folder and file under their plain name, to show that the refusals came from the
    // names.
    EXPECT_TRUE(files::open_for_reading(path("a.jed"))) << "the plain name still works";

    // A file whose own name ends in a dot is reached by its exact name only,
    // and its real path keeps it that way.
    const std::wstring exact = L"\\\\?\\" + (folder() / "b.jed.").wstring();
    // The "\\?\" prefix asks for the name exactly as written, trailing dot included; CREATE_NEW
    // with no sharing makes an empty file, and where that fails the rest is only noted.
    const HANDLE made = ::CreateFileW(exact.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (made == INVALID_HANDLE_VALUE) {
        std::cout << "[   NOTE   ] no file name with a trailing dot here: not checked\n";
        return;
    }
    ::CloseHandle(made);
    // Written without the prefix, so b.jed is a second file if the system keeps the two names
    // apart.
    write_all(folder() / "b.jed", "other level");
    // Reopening the exact name and finding size 0 shows it still reaches the empty b.jed. and not
    // the eleven bytes of b.jed.
    const HANDLE again
        = ::CreateFileW(exact.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER size{};
    const bool apart = again != INVALID_HANDLE_VALUE && ::GetFileSizeEx(again, &size) && size.QuadPart == 0;
    if (again != INVALID_HANDLE_VALUE)
        ::CloseHandle(again);
    // Where both names reach one file, the file made here is removed and the rest is noted, not
    // failed.
    if (!apart) {
        ::DeleteFileW(exact.c_str());
        std::cout << "[   NOTE   ] b.jed. and b.jed are one file here (Wine): not checked\n";
        return;
    }
    // Unlike the paths refused above, a prefixed name with a trailing dot is taken, since it names
    // its file exactly.
    files::Result<std::string> real = files::real_path("\\\\?\\" + path("b.jed."));
    ASSERT_TRUE(real) << files::describe(real.error);
    if (!real.value.ends_with("b.jed.")) {
        ::DeleteFileW(exact.c_str());
        std::cout << "[   NOTE   ] the final path drops the trailing dot here (Wine): not checked\n";
        return;
    }
    // The real path itself starts with the prefix, so opening it again reaches the same exact
    // name.
    EXPECT_EQ(real.value.rfind("\\\\?\\", 0), 0u) << real.value;
    files::Result<files::File> opened = files::open_for_reading(real.value);
    ASSERT_TRUE(opened) << files::describe(opened.error);
    char byte = 0;
    // One byte asked for, none returned: the file opened is the empty one.
    EXPECT_EQ(opened.value.read(&byte, 1).value, 0u) << "the empty b.jed., not b.jed";
    opened.value.close();
    // Removed by its exact name: without the prefix the name is b.jed's.
    EXPECT_TRUE(::DeleteFileW(exact.c_str()));
}
#endif

// Each open mode against a missing and an existing name: read finds nothing to open, create_new
// makes the file once and then reports exists, read_write keeps the content, replace_content
// empties it.
TEST_F(FileLayer, FolderOpensCreatesRenamesAndRemovesByName)
{
    files::Result<files::Folder> dir = files::open_folder(utf8(folder()));
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir.value.open("tmpglix.txt", OpenMode::read).error.code, FileErrc::not_found);
    files::Result<files::File> created = dir.value.open("tmpglix.txt", OpenMode::create_new);
    ASSERT_TRUE(created);
    ASSERT_FALSE(created.value.write("old content"));
    ASSERT_FALSE(created.value.close());
    EXPECT_EQ(dir.value.open("tmpglix.txt", OpenMode::create_new).error.code, FileErrc::exists);
    EXPECT_TRUE(dir.value.open("tmpglix.txt", OpenMode::read_write));
    EXPECT_EQ(read_all(folder() / "tmpglix.txt"), "old content");
    EXPECT_TRUE(dir.value.open("tmpglix.txt", OpenMode::replace_content));
    EXPECT_EQ(read_all(folder() / "tmpglix.txt"), "");

    fs::create_directory(folder() / "backups");
    // A folder is refused by name through the open folder just as through a full path.
    EXPECT_EQ(dir.value.open("backups", OpenMode::read_write).error.code, FileErrc::not_regular);

    // A pair of the open file and its name; going by the length check, six characters are put
    // between the prefix and the suffix, making 18 bytes.
    auto unique = dir.value.create_unique("key-42-", ".part");
    ASSERT_TRUE(unique);
    const std::string& name = unique.value.second;
    EXPECT_EQ(name.size(), std::string("key-42-XXXXXX.part").size());
    EXPECT_EQ(name.rfind("key-42-", 0), 0u);
    EXPECT_TRUE(name.ends_with(".part"));
    // Closed before the rename below.
    unique.value.first.close();

    // rename onto an existing name replaces that file rather than failing.
    ASSERT_FALSE(dir.value.rename(name, "tmpglix.txt")) << "replaces the target";
    ASSERT_FALSE(dir.value.remove("tmpglix.txt"));
    // After the removal only the folder made above is listed, with its kind and owner.
    files::Result<std::vector<files::FolderEntry>> entries = dir.value.entries();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries.value.size(), 1u);
    EXPECT_EQ(entries.value[0].name, "backups");
    EXPECT_EQ(entries.value[0].kind, files::FileKind::directory);
    EXPECT_TRUE(entries.value[0].owned_by_user);
    // A second remove of the same name finds nothing.
    EXPECT_EQ(dir.value.remove("tmpglix.txt").code, FileErrc::not_found);
}

// A listing gives each name with the number identity() gives its file, so
// that a name that comes to name another file shows another number.
TEST_F(FileLayer, ListingNumbersEachNameAsItsFile)
{
    write_all(folder() / "a.jed", "a");
    write_all(folder() / "b.jed", "b");
    files::Result<files::Folder> dir = files::open_folder(utf8(folder()));
    ASSERT_TRUE(dir);
    // Lists the folder into a map from name to number; a failed listing is recorded by the EXPECT,
    // and the lambda still returns whatever it gathered.
    const auto numbers = [&dir] {
        std::map<std::string, std::uint64_t> found;
        files::Result<std::vector<files::NumberedName>> listed = dir.value.numbered_names();
        EXPECT_FALSE(listed.error) << files::describe(listed.error);
        for (const files::NumberedName& entry : listed.value)
            found[entry.name] = entry.number;
        return found;
    };
    const std::map<std::string, std::uint64_t> before = numbers();
    // Two entries for two files: "." and ".." are left out of the listing.
    ASSERT_EQ(before.size(), 2u) << "no . nor ..";
    for (const auto& [name, number] : before) {
        EXPECT_NE(number, 0u) << name;
        // Each number must be nonzero and equal to the file number identity() gives for that name.
        EXPECT_EQ(number, dir.value.identity(name).value.file) << name;
    }
    // After a.jed is renamed over b.jed, the name b.jed carries a.jed's old number and the file
    // that was b.jed is no longer listed.
    ASSERT_FALSE(dir.value.rename("a.jed", "b.jed"));
    const std::map<std::string, std::uint64_t> after = numbers();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.at("b.jed"), before.at("a.jed"));
}

TEST_F(FileLayer, NonAsciiNamesReachTheSameFile)
{
    // A name with multibyte UTF-8 characters, which must survive each conversion the layer makes.
    const std::string name = "niveau-\xc3\xa9-\xe3\x83\xac.jed";
    files::Result<files::Folder> dir = files::open_folder(utf8(folder()));
    ASSERT_TRUE(dir);
    files::Result<files::File> file = dir.value.open(name, OpenMode::create_new);
    ASSERT_TRUE(file) << files::describe(file.error);
    ASSERT_FALSE(file.value.write("x"));
    file.value.close();
    // std::filesystem reads back exactly the bytes given, so no conversion on the way to the disk
    // changed the name.
    EXPECT_EQ(names_in(folder()), std::set<std::string>{name});
    // The same file is reached again by its full path and listed by the layer under the same name.
    EXPECT_TRUE(files::open_for_reading(path(name)));
    files::Result<std::vector<files::FolderEntry>> entries = dir.value.entries();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries.value.size(), 1u);
    EXPECT_EQ(entries.value[0].name, name);
#if defined(_WIN32)
    // Names are UTF-16 there: bytes that are not UTF-8 name no file.
    EXPECT_EQ(files::open_for_reading(std::string("\xff.jed")).error.code, FileErrc::invalid_name);
#endif
}

// A temporary file has no final name until it is published; until then only a name ending in
// ".part" may show.
TEST_F(FileLayer, TemporaryFileGetsItsNameOnlyWhenComplete)
{
    files::Result<files::Folder> dir = files::open_folder(utf8(folder()));
    ASSERT_TRUE(dir);
    write_all(folder() / "taken.record", "kept");
    {
        // Dropped at the end of this scope without being published.
        files::Result<files::NewFile> dropped = dir.value.create_temporary();
        ASSERT_TRUE(dropped) << files::describe(dropped.error);
        ASSERT_FALSE(dropped.value.file().write("half"));
    }
    // Dropping an unpublished NewFile removes it; only the file written before it remains.
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"taken.record"}) << "a dropped file leaves nothing";

    files::Result<files::NewFile> made = dir.value.create_temporary();
    ASSERT_TRUE(made);
    ASSERT_FALSE(made.value.file().write("record"));
    // While unpublished, every other name in the folder ends in ".part".
    for (const std::string& name : names_in(folder()))
        EXPECT_TRUE(name == "taken.record" || name.ends_with(".part")) << name << " is not a finished file";
    // publish never overwrites: an existing name is refused with exists and its content is kept,
    // and the NewFile can still be published under another name.
    EXPECT_EQ(dir.value.publish(made.value, "taken.record").code, FileErrc::exists);
    EXPECT_EQ(read_all(folder() / "taken.record"), "kept");
    // Publishing under a free name gives the file that name, and after close no ".part" name is
    // left.
    const files::FileError published = dir.value.publish(made.value, "new.record");
    ASSERT_FALSE(published) << files::describe(published);
    ASSERT_FALSE(made.value.file().close());
    EXPECT_EQ(read_all(folder() / "new.record"), "record");
    EXPECT_EQ(names_in(folder()), (std::set<std::string>{"taken.record", "new.record"}));
}

TEST_F(FileLayer, MovesBetweenFoldersAndLooksAtNamesWithoutFollowingThem)
{
    // Two sibling folders, each opened on its own, so move_to goes from one open folder to
    // another.
    fs::create_directory(folder() / "a");
    fs::create_directory(folder() / "b");
    write_all(folder() / "a" / "x", "moved");
    write_all(folder() / "b" / "y", "replaced");
    files::Result<files::Folder> a = files::open_folder(utf8(folder() / "a"));
    files::Result<files::Folder> b = files::open_folder(utf8(folder() / "b"));
    ASSERT_TRUE(a && b);
    // identity() on an open folder looks a name up inside that folder.
    const files::Identity before = a.value.identity("x").value;
    EXPECT_EQ(before.kind, files::FileKind::regular);
    EXPECT_EQ(before.size, 5u);
    // Moves x from folder a to the name y in folder b, replacing the file y held before.
    const files::FileError moved = a.value.move_to("x", b.value, "y");
    ASSERT_FALSE(moved) << files::describe(moved);
    EXPECT_EQ(read_all(folder() / "b" / "y"), "moved");
    // The name y now leads to the file that x was, and x names nothing in folder a.
    EXPECT_TRUE(b.value.identity("y").value.same_file(before));
    EXPECT_EQ(a.value.identity("x").error.code, FileErrc::not_found);
    // Moving a name that no longer exists reports not_found.
    EXPECT_EQ(a.value.move_to("x", b.value, "z").code, FileErrc::not_found);
    // A full-path lookup through identity_at gives the same file number as the lookup through the
    // folder.
    EXPECT_EQ(files::identity_at(path("b/y")).value.file, before.file);
#if !defined(_WIN32)
    // A relative symbolic link beside y, leading to it.
    fs::create_symlink("y", folder() / "b" / "link");
    // Looking through the folder reports the link itself, of kind other, without following it;
    // identity_at below follows it to y.
    EXPECT_EQ(b.value.identity("link").value.kind, files::FileKind::other) << "the link itself";
    EXPECT_TRUE(files::identity_at(path("b/link")).value.same_file(before)) << "the file it leads to";
#endif
}

TEST_F(FileLayer, PrivateSubfolderIsReachedThroughItsOpenParent)
{
    // Makes the private folder cache and returns it open; its subfolders are made through that
    // open folder.
    files::Result<files::Folder> cache = files::open_private_folder(path("cache"));
    ASSERT_TRUE(cache);
    files::Result<files::Folder> backups = cache.value.open_private_subfolder("backups");
    ASSERT_TRUE(backups) << files::describe(backups.error);
    ASSERT_TRUE(backups.value.open("r", OpenMode::create_new));
    EXPECT_TRUE(fs::exists(folder() / "cache" / "backups" / "r"));
    // An existing subfolder is opened again, not refused.
    EXPECT_TRUE(cache.value.open_private_subfolder("backups")) << "opened again";
    // Subfolder names get the same check as file names.
    EXPECT_EQ(cache.value.open_private_subfolder("../x").error.code, FileErrc::invalid_name);
#if defined(_WIN32)
    // Held without delete sharing, the cache folder cannot be swapped.
    std::error_code refused;
    // Renaming the folder while the layer holds it open must fail, so the error code must be set.
    fs::rename(folder() / "cache", folder() / "moved", refused);
    EXPECT_TRUE(refused) << "the open cache folder was renamed";
#else
    // Swapped for a link once open: the open folder is still the one reached.
    fs::rename(folder() / "cache", folder() / "moved");
    fs::create_directories(folder() / "elsewhere");
    fs::create_directory_symlink(folder() / "elsewhere", folder() / "cache");
    ASSERT_TRUE(cache.value.open_private_subfolder("recovery"));
    EXPECT_TRUE(fs::is_directory(folder() / "moved" / "recovery"));
    EXPECT_TRUE(fs::is_empty(folder() / "elsewhere"));

    // A subfolder name that is a symbolic link is refused with link_refused, not followed.
    fs::create_directory_symlink(folder() / "elsewhere", folder() / "moved" / "link");
    EXPECT_EQ(cache.value.open_private_subfolder("link").error.code, FileErrc::link_refused);
    // A subfolder open to everyone for every access is refused as unsafe_access.
    fs::create_directory(folder() / "moved" / "shared");
    fs::permissions(folder() / "moved" / "shared", fs::perms::all);
    EXPECT_EQ(cache.value.open_private_subfolder("shared").error.code, FileErrc::unsafe_access);
#endif
}

// keep_identity carries the level's attributes over to the new copy, since the copy is a new file
// that would not get them otherwise.
TEST_F(FileLayer, KeepIdentityGivesTheCopyWhatARenameWouldLose)
{
    write_all(folder() / "a.jed", "level");
    files::Result<files::Folder> dir = files::open_folder(utf8(folder()));
    ASSERT_TRUE(dir);
#if defined(_WIN32)
    const std::wstring level_name = (folder() / "a.jed").wstring();
    // Hidden and archive are set on the level so the copy can be checked for the hidden attribute.
    ASSERT_TRUE(::SetFileAttributesW(level_name.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
#else
    // Mode 0640, owner read and write plus group read, which the copy must end up with.
    fs::permissions(folder() / "a.jed",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Extended attributes exist only on some file systems, so the attribute is checked on the copy
    // only where setting it here worked.
    const bool has_attributes = ::setxattr(path("a.jed").c_str(), "user.glix", "1", 1, 0) == 0;
#endif
    files::Result<files::File> level = files::open_for_reading(path("a.jed"));
    ASSERT_TRUE(level);
    // create_beside makes the new file in the level's own folder.
    files::Result<files::NewFile> copy = files::create_beside(path("a.jed"));
    ASSERT_TRUE(copy);
    const files::FileError kept = files::keep_identity(level.value, copy.value.file());
    ASSERT_FALSE(kept) << files::describe(kept);
#if defined(_WIN32)
    FILE_BASIC_INFO basic{};
    // Reads the copy's attributes through its native handle, apart from the layer.
    ASSERT_TRUE(
        ::GetFileInformationByHandleEx(copy.value.file().native(), FileBasicInfo, &basic, sizeof basic));
    EXPECT_NE(basic.FileAttributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    // On Windows set_mode reports unsupported rather than doing nothing.
    EXPECT_EQ(copy.value.file().set_mode(0644).code, FileErrc::unsupported);
#else
    // The copy got the level's 0640.
    EXPECT_EQ(copy.value.file().identity().value.mode, 0640u);
    if (has_attributes) {
        char value[4] = {};
        // One byte comes back, the "1" set on the level.
        EXPECT_EQ(::fgetxattr(copy.value.file().native(), "user.glix", value, sizeof value), 1);
    }
    // set_mode then changes the copy's mode, here to 0600.
    ASSERT_FALSE(copy.value.file().set_mode(0600));
    EXPECT_EQ(copy.value.file().identity().value.mode, 0600u);
#endif
}

// The birth key belongs to the file: two handles give the same key, and writing does not change
// it.
TEST_F(FileLayer, BirthKeyIsTheFilesOwn)
{
    write_all(folder() / "a.jed", "level");
    files::Result<files::File> a = files::open_for_reading(path("a.jed"));
    files::Result<files::File> again = files::open_for_writing(path("a.jed"));
    ASSERT_TRUE(a && again);
    const files::Result<std::string> key = a.value.birth_key();
    // Only an unsupported file system skips the test; any other error fails at the ASSERT below.
    if (!key && key.error.code == FileErrc::unsupported)
        GTEST_SKIP() << "this file system keeps neither birth times nor generations";
    ASSERT_TRUE(key) << files::describe(key.error);
#if defined(_WIN32)
    // The key's form is checked by its first letter: "w" on Windows, "b" or "g" elsewhere.
    EXPECT_EQ(key.value, "w");
#else
    EXPECT_TRUE(key.value.starts_with("b") || key.value.starts_with("g")) << key.value;
#endif
    // The same key through the other handle, before and after a write through that handle.
    EXPECT_EQ(again.value.birth_key().value, key.value);
    ASSERT_FALSE(again.value.write_at(0, "L", 1));
    EXPECT_EQ(a.value.birth_key().value, key.value) << "a write is no new birth";
}

TEST(FileLayerProcesses, TagsTellRunningProcessesFromGoneOnes)
{
    // The tag is boot id, process id, start time and PID namespace, joined by spaces, with "-" for
    // an empty boot id or namespace, as built on the next lines.
    const std::string tag = files::this_process_tag();
    // The running test's own tag must be seen as running.
    EXPECT_TRUE(files::tagged_process_runs(tag)) << tag;
    // This process's start time must be known for the tag comparisons below.
    const std::optional<std::uint64_t> start = files::process_start(files::process_id());
    ASSERT_TRUE(start.has_value());
    const std::string boot = files::boot_id().empty() ? "-" : files::boot_id();
    const std::string space = files::pid_namespace().empty() ? "-" : files::pid_namespace();
    EXPECT_EQ(tag,
              boot + " " + std::to_string(files::process_id()) + " " + std::to_string(*start) + " " + space);
#if defined(_WIN32)
    // boot_id is empty on Windows.
    EXPECT_EQ(files::boot_id(), "") << "start times tell boots apart there";
#else
    // Elsewhere a boot id is known, and another boot's id means not running even with this
    // process's number and start time.
    EXPECT_FALSE(files::boot_id().empty());
    EXPECT_FALSE(files::tagged_process_runs("another-boot " + std::to_string(files::process_id()) + " "
                                            + std::to_string(*start)));
#endif
    // The same number given to a later process.
    EXPECT_FALSE(files::tagged_process_runs(boot + " " + std::to_string(files::process_id()) + " "
                                            + std::to_string(*start + 1)));
    // A string that is not a tag, and the empty string, are both read as not running.
    EXPECT_FALSE(files::tagged_process_runs("not a tag"));
    EXPECT_FALSE(files::tagged_process_runs(""));
    // A "-" start time means a start that was not known, and such a tag counts as running.
    EXPECT_TRUE(files::tagged_process_runs(boot + " " + std::to_string(files::process_id()) + " -"))
        << "a start time that could not be told cannot be checked, and counts as running";
    // A tag of this version, and one of an earlier version without the namespace.
    const std::string pid_and_start = std::to_string(files::process_id()) + " " + std::to_string(*start);
    // A tag with three fields and one with four both give runs when they match this process.
    EXPECT_EQ(files::tagged_process(boot + " " + pid_and_start), files::Maker::runs);
    EXPECT_EQ(files::tagged_process(boot + " " + pid_and_start + " " + space), files::Maker::runs);
#if !defined(_WIN32)
    // The same numbers in another PID namespace are another process, or none.
    EXPECT_EQ(files::tagged_process(boot + " " + pid_and_start + " 1"), files::Maker::unknown);
    EXPECT_EQ(files::tagged_process(boot + " 999999999 1 1"), files::Maker::unknown);
    // Another boot gives gone, even with a namespace in the tag.
    EXPECT_EQ(files::tagged_process("another-boot " + pid_and_start + " 1"), files::Maker::gone);
#endif
}

// The helper turns its command line into UTF-8 through the layer and creates the file with
// create_new, creating its marker only after that succeeds.
TEST_F(FileLayer, ArgumentsArriveAsUtf8)
{
    // The helper creates the file its argument names, through the layer.
    const std::string name = "niveau-\xc3\xa9-\xe3\x83\xac.jed";
    // from_utf8 makes the argument the path's exact characters; a helper that got another name
    // would create another file or none.
    Helper helper("create", from_utf8(path(name)), marker());
    ASSERT_TRUE(helper.started());
    // The name created by the other process is the one given to it.
    EXPECT_TRUE(names_in(folder()).contains(name));
}

// Each round adds a folder of 40 characters until the path is at least 300 long, past the old
// 260-character limit; from a 60-character base, six rounds give 306.
TEST_F(FileLayer, PathsPastTheOldWindowsLimitWork)
{
    std::string deep = utf8(folder());
    while (deep.size() < 300) {
        deep = files::join(deep, std::string(40, 'd'));
        // Each level is made, not only opened, by open_private_folder.
        files::Result<files::Folder> made = files::open_private_folder(deep);
        ASSERT_TRUE(made) << deep << ": " << files::describe(made.error);
    }
    files::Result<files::Folder> dir = files::open_folder(deep);
    ASSERT_TRUE(dir);
    ASSERT_TRUE(dir.value.open("a.jed", OpenMode::create_new));
    // A file at the deep path is reached by its full path, both to open and to resolve.
    files::Result<files::File> level = files::open_for_reading(files::join(deep, "a.jed"));
    ASSERT_TRUE(level) << files::describe(level.error);
    files::Result<std::string> real = files::real_path(files::join(deep, "a.jed"));
    ASSERT_TRUE(real) << files::describe(real.error);
    // The resolved path keeps its full length rather than a shortened form.
    EXPECT_GT(real.value.size(), 300u);
}

// real_path gives the resolved full path of an existing file: "." and ".." steps give the same
// string as the plain path.
TEST_F(FileLayer, RealPathResolvesDotsAndLinks)
{
    fs::create_directory(folder() / "episode");
    write_all(folder() / "episode" / "a.jed", "level");
    files::Result<std::string> direct = files::real_path(path("episode/a.jed"));
    ASSERT_TRUE(direct) << files::describe(direct.error);
    EXPECT_EQ(files::name_of(direct.value), "a.jed");
    EXPECT_EQ(files::real_path(path("episode/../episode/./a.jed")).value, direct.value);
    // A missing file has no real path and reports not_found.
    EXPECT_EQ(files::real_path(path("episode/missing.jed")).error.code, FileErrc::not_found);
#if !defined(_WIN32)
    // A relative link resolves to the real path of the file it leads to.
    fs::create_symlink("episode/a.jed", folder() / "link.jed");
    EXPECT_EQ(files::real_path(path("link.jed")).value, direct.value);
#endif
}

TEST_F(FileLayer, PrivateFolderIsMadeForTheUserAlone)
{
    // The private folder is made by its full path and reports that same string from path().
    const std::string cache = path("cache");
    files::Result<files::Folder> made = files::open_private_folder(cache);
    ASSERT_TRUE(made) << files::describe(made.error);
    EXPECT_EQ(made.value.path(), cache);
    // Opening it again uses the folder that exists.
    made = files::open_private_folder(cache);
    ASSERT_TRUE(made) << "an existing one is used: " << files::describe(made.error);
    // The opened folder is used for a file, as a pass lock would be.
    ASSERT_TRUE(made.value.open("pass.lock", OpenMode::read_write));
    write_all(folder() / "file", "x");
    // A name that is a regular file is refused as not_directory.
    EXPECT_EQ(files::open_private_folder(path("file")).error.code, FileErrc::not_directory);
#if defined(_WIN32)
    // Held without delete sharing: it cannot be moved away and replaced while in use.
    std::error_code error;
    // The rename must fail while the folder is held.
    fs::rename(folder() / "cache", folder() / "moved", error);
    EXPECT_TRUE(error) << "the folder in use was renamed";
    // Symbolic links need a privilege or developer mode on Windows, and Wine
    // says it made them but makes none: checked only where they exist.
    constexpr DWORD kUnprivileged = 0x2; // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    // Makes a symbolic link at from leading to to, and counts it as made only if the name exists
    // afterwards.
    const auto link = [](const fs::path& from, const fs::path& to, DWORD flags) {
        return ::CreateSymbolicLinkW(from.wstring().c_str(), to.wstring().c_str(), flags | kUnprivileged)
               && ::GetFileAttributesW(from.wstring().c_str()) != INVALID_FILE_ATTRIBUTES;
    };
    fs::create_directory(folder() / "elsewhere");
    // A folder path that is a link to another folder is refused with link_refused.
    if (link(folder() / "redirected", folder() / "elsewhere", SYMBOLIC_LINK_FLAG_DIRECTORY))
        EXPECT_EQ(files::open_private_folder(path("redirected")).error.code, FileErrc::link_refused);
    else
        std::cout << "[   NOTE   ] no symbolic link to a folder here: not checked\n";
    // A link inside the private folder named like a file the layer would open is refused instead
    // of followed to the file it leads to.
    if (link(folder() / "cache" / "tmpglix.txt", folder() / "file", 0))
        EXPECT_EQ(made.value.open("tmpglix.txt", OpenMode::read_write).error.code, FileErrc::link_refused);
    else
        std::cout << "[   NOTE   ] no symbolic link to a file here: not checked\n";
#else
    // The folder is made with owner read, write and search and nothing for anyone else.
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
    // Opened to everyone, the folder is refused as unsafe_access; its rights are then restored for
    // the steps below.
    fs::permissions(cache, fs::perms::all);
    EXPECT_EQ(files::open_private_folder(cache).error.code, FileErrc::unsafe_access);
    fs::permissions(cache, fs::perms::owner_all);
    fs::create_directory(folder() / "elsewhere");
    // A link to a folder at the private folder's path is refused, not followed.
    fs::create_directory_symlink(folder() / "elsewhere", folder() / "redirected");
    EXPECT_EQ(files::open_private_folder(path("redirected")).error.code, FileErrc::link_refused);
    // A link inside the private folder, leading out of it, is refused when opened by name.
    fs::create_symlink(folder() / "file", folder() / "cache" / "tmpglix.txt");
    EXPECT_EQ(made.value.open("tmpglix.txt", OpenMode::read_write).error.code, FileErrc::link_refused);
#endif
}

#if defined(_WIN32)
// A cache folder made beforehand (by another user, or by a program of theirs)
// with an access list that lets others in, now or in the files made in it.
TEST_F(FileLayer, PrivateFolderWithAnAccessListForOthersIsRefused)
{
    // The current user's SID, read from the process token, names the entry each case gives the
    // user.
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<char> user(256);
    DWORD size = 0;
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
    ::CloseHandle(token);
    wchar_t* me = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &me));
    // The user's entry: full access, inherited by files and subfolders made in the folder.
    const std::wstring mine = std::wstring(L"(A;OICI;FA;;;") + me + L")";
    ::LocalFree(me);
    struct Case {
        const wchar_t* others; // added to the user's own entry
        FileErrc expected;
    };
    // Read access for everyone, or entries for the system and administrators, are accepted; full
    // access for everyone, even one inherited only by what is made in the folder, is refused.
    const std::vector<Case> cases = {
        {L"", FileErrc::none},
        {L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", FileErrc::none},
        {L"(A;OICI;FR;;;WD)", FileErrc::none}, // others may read
        {L"(A;;FA;;;WD)", FileErrc::unsafe_access},
        {L"(A;OICIIO;FA;;;WD)", FileErrc::unsafe_access}, // only in what is made in it
        {L"(A;CIIO;0x2;;;AU)", FileErrc::unsafe_access},
    };
    // Each case gets its own folder, cache0, cache1 and so on.
    int number = 0;
    for (const Case& c : cases) {
        // "D:P" gives a protected list, so the parent's inherited entries do not join the case's
        // own.
        const std::wstring sddl = L"D:P" + mine + c.others;
        SCOPED_TRACE(std::string(sddl.begin(), sddl.end()));
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                           &descriptor, nullptr));
        // Set after the folder is made: Wine keeps no list given to CreateDirectoryW.
        const fs::path made = folder() / ("cache" + std::to_string(number++));
        // Made with the default security first.
        ASSERT_TRUE(::CreateDirectoryW(made.wstring().c_str(), nullptr));
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL list = nullptr;
        ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted));
        std::wstring name = made.wstring();
        // Only the access list is set, and protected, leaving owner and group alone.
        EXPECT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, list, nullptr),
                  DWORD{ERROR_SUCCESS});
        ::LocalFree(descriptor);
        PACL kept = nullptr;
        PSECURITY_DESCRIPTOR read_back = nullptr;
        ASSERT_EQ(::GetNamedSecurityInfoW(made.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, &kept, nullptr, &read_back),
                  DWORD{ERROR_SUCCESS});
        const std::wstring_view others(c.others);
        // The user's entry plus one for each parenthesis in others: the system and administrators
        // case gives 1 + 2 = 3.
        const auto entries = 1 + std::count(others.begin(), others.end(), L'(');
        const bool stored = kept != nullptr && kept->AceCount == entries;
        ::LocalFree(read_back);
        // Where the stored list has another count, the folder does not hold the case's list and
        // the case is only noted.
        if (!stored) {
            std::cout << "[   NOTE   ] the folder did not keep the list it was made with: not checked\n";
            continue;
        }
        // The case's verdict from the private folder check, none meaning the folder was accepted.
        EXPECT_EQ(files::open_private_folder(utf8(made)).error.code, c.expected);
    }
}
#endif

TEST(FileLayerCache, LivesInTheUsersOwnFolder)
{
    // The per-user cache base must be an absolute path.
    files::Result<std::string> base = files::cache_base_path();
    ASSERT_TRUE(base);
    EXPECT_TRUE(from_utf8(base.value).is_absolute()) << base.value;
    // app_cache_path gives the application's own folder, named "glix-killer", inside the base.
    EXPECT_EQ(files::name_of(files::app_cache_path(base.value)), "glix-killer");
#if defined(_WIN32)
    // One of the two per-user local data folders Windows uses.
    EXPECT_TRUE(base.value.ends_with("AppData\\Local")
                || base.value.ends_with("Local Settings\\Application Data"))
        << base.value;
#endif
}

// Every test here starts with a.jed holding "old level", with its real path kept as target_.
class Replace : public FileLayer {
protected:
    void SetUp() override
    {
        write_all(folder() / "a.jed", "old level");
        files::Result<std::string> real = files::real_path(path("a.jed"));
        ASSERT_TRUE(real);
        target_ = real.value;
    }

    // Makes a new file beside the level, writes content and flushes it; failures are recorded by
    // EXPECT and the test goes on with what it got.
    files::NewFile made_with(const std::string& content)
    {
        files::Result<files::NewFile> made = files::create_beside(target_);
        EXPECT_TRUE(made) << files::describe(made.error);
        EXPECT_FALSE(made.value.file().write(content));
        EXPECT_FALSE(made.value.file().flush());
        return std::move(made.value);
    }

    std::string target_;
};

// replace puts the new file at the level's name; the lambda is asked before the level is replaced,
// and returning true lets it go ahead.
TEST_F(Replace, PutsTheNewFileInTheLevelsPlaceAndNothingElse)
{
    files::NewFile made = made_with("new level");
    const files::Identity made_identity = made.file().identity().value;
    int asked = 0;
    // The check returns true each time and counts its calls.
    const files::FileError error = files::replace(made, target_, [&asked] { return ++asked > 0; });
    ASSERT_FALSE(error) << files::describe(error);
    // One attempt, one check, when nothing holds the level.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(read_all(folder() / "a.jed"), "new level");
    // The level's name now leads to the new file itself, and no other name is left in the folder.
    EXPECT_TRUE(files::open_for_reading(target_).value.identity().value.same_file(made_identity));
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"a.jed"});
#if defined(_WIN32)
    // The hidden attribute is not left on the level after the replace.
    const DWORD attributes = ::GetFileAttributesW(from_utf8(target_).wstring().c_str());
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_HIDDEN, 0u) << "the new level is not hidden";
#endif
}

#if defined(_WIN32)
// Another program (or another user allowed to write in the level's folder)
// finds the hidden new file by listing the folder: it may read it, but not
// write into it before it replaces the level.
TEST_F(Replace, NewFileCannotBeWrittenByAnotherProgram)
{
    // The new file's name as it stands in the folder, before it replaces the level.
    files::NewFile made = made_with("new level");
    const std::wstring name = (folder() / from_utf8(made.name())).wstring();
    // Another program asks to write with every kind of sharing, and must be refused while the
    // layer holds the new file.
    const HANDLE writer
        = ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE)
        ::CloseHandle(writer);
    // The layer's own replace still goes through afterwards.
    const files::FileError error = files::replace(made, target_);
    ASSERT_FALSE(error) << files::describe(error);
    EXPECT_EQ(read_all(folder() / "a.jed"), "new level");
}
#endif

// The hidden names are cut to leave room for their own part; a cut inside a
// character would make a name Windows cannot have.
TEST_F(Replace, LevelWithALongNonAsciiNameGetsItsHiddenNames)
{
    // "a", 120 two-byte characters and ".jed" make 245 bytes, so the hidden names, which add their
    // own part, must be cut, and the cut must fall between characters.
    std::string name = "a";
    for (int i = 0; i < 120; ++i)
        name += "\xc3\xa9";
    name += ".jed";
    write_all(folder() / from_utf8(name), "old level");
    files::Result<files::NewFile> made = files::create_beside(path(name));
    ASSERT_TRUE(made) << files::describe(made.error);
    ASSERT_FALSE(made.value.file().write("new level"));
    // give_name assigns the new file its hidden names, name() and aside(), for this level.
    ASSERT_FALSE(files::give_name(made.value, path(name)));
    // A name cut inside a character would not convert to UTF-16.
    EXPECT_TRUE(files::utf8_to_utf16(made.value.name())) << "cut between characters";
    EXPECT_TRUE(files::utf8_to_utf16(made.value.aside()));
    const files::FileError error = files::replace(made.value, path(name));
    ASSERT_FALSE(error) << files::describe(error);
    EXPECT_EQ(read_all(folder() / from_utf8(name)), "new level");
    // a.jed comes from the fixture's SetUp; the long name now holds the new level and nothing else
    // was left.
    EXPECT_EQ(names_in(folder()), (std::set<std::string>{"a.jed", name}));
}

#if defined(_WIN32)
// A scanner holding the file while sharing deletion does not keep its name.
TEST_F(FileLayer, RemovedNameIsGoneWhileAnotherProgramStillHoldsTheFile)
{
    // second is held by a reader sharing reading, writing and deletion.
    write_all(folder() / "a.jed", "level");
    write_all(folder() / "second", "level");
    const HANDLE scanner = ::CreateFileW((folder() / "second").wstring().c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    files::Result<files::Folder> dir = files::open_folder(utf8(folder()));
    ASSERT_TRUE(dir);
    // Removing the held name succeeds.
    EXPECT_FALSE(dir.value.remove("second"));
    // Wine removes a name only with the file's last handle, whatever it is asked.
    const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (wine) {
        std::cout << "[   NOTE   ] Wine keeps the name until the last handle goes: not checked\n";
    } else {
        // Only a.jed is listed, and the name is taken again at once by a new file.
        EXPECT_EQ(names_in(folder()), std::set<std::string>{"a.jed"});
        write_all(folder() / "second", "new");
        EXPECT_EQ(read_all(folder() / "second"), "new") << "the name can be taken again at once";
    }
    ::CloseHandle(scanner);
    // Once the reader has closed its handle, no second is listed on any system.
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"a.jed"});
}
#endif

// A NewFile dropped without replace leaves no file behind; a check that returns false stops
// replace with changed and keeps the level as it was.
TEST_F(Replace, LeavesNothingWhenNotUsedOrWhenTheLevelChanged)
{
    {
        files::NewFile made = made_with("new level");
    }
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"a.jed"});
    {
        files::NewFile made = made_with("new level");
        EXPECT_EQ(files::replace(made, target_, [] { return false; }).code, FileErrc::changed);
    }
    EXPECT_EQ(read_all(folder() / "a.jed"), "old level");
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"a.jed"});
}

// exchange swaps the names: the new file takes the level's name and the replaced level goes on
// under the aside name.
TEST_F(Replace, ExchangeKeepsTheReplacedLevelUnderTheAsideName)
{
    files::Result<files::File> old_level = files::open_for_reading(target_);
    ASSERT_TRUE(old_level);
    const files::Identity level_identity = old_level.value.identity().value;
#if defined(_WIN32)
    // The handle is closed on Windows; its identity was read above for the comparison at the end.
    old_level.value.close(); // Windows renames over no open file
#endif
    files::NewFile made = made_with("new level");
    const files::Identity made_identity = made.file().identity().value;
    // give_name sets the aside name before the exchange, so it can be checked and listed.
    ASSERT_FALSE(files::give_name(made, target_));
    const std::string aside = made.aside();
    ASSERT_FALSE(aside.empty());
    // The aside name starts with a dot, then the level's name, then ".glix-".
    EXPECT_EQ(aside.rfind(".a.jed.glix-", 0), 0u) << aside;
    {
        // A second new file whose check refuses is dropped at the end of this scope.
        files::NewFile refused = made_with("other");
        EXPECT_EQ(files::exchange(refused, target_, [] { return false; }).code, FileErrc::changed);
    }
    // The refused exchange left the level with its single link.
    EXPECT_EQ(files::identity_at(target_).value.links, 1u)
        << "the level has no second name before the exchange";

    const files::FileError error = files::exchange(made, target_);
    // Where exchange reports unsupported the test is skipped.
    if (error.code == FileErrc::unsupported)
        GTEST_SKIP() << "this file system cannot exchange or link: the engine uses replace";
    ASSERT_FALSE(error) << files::describe(error);
    EXPECT_EQ(read_all(folder() / "a.jed"), "new level");
    EXPECT_EQ(read_all(folder() / from_utf8(aside)), "old level");
    EXPECT_EQ(names_in(folder()), (std::set<std::string>{"a.jed", aside}));
    EXPECT_TRUE(files::identity_at(target_).value.same_file(made_identity));
    files::Result<files::Folder> dir = files::open_folder(utf8(folder()));
    ASSERT_TRUE(dir);
    // The file under the aside name is the old level, and its single link shows it shares nothing
    // with the new one.
    const files::Identity set_aside = dir.value.identity(aside).value;
    EXPECT_TRUE(set_aside.same_file(level_identity)) << "the level the pass held";
    EXPECT_EQ(set_aside.links, 1u) << "the replaced level shares no inode with the new one";
}

TEST_F(FileLayer, LockHeldByAnotherProcessIsSeen)
{
    // An empty lock file, opened by this test and by the helper separately.
    write_all(folder() / "pass.lock", "");
    files::Result<files::Folder> dir = files::open_folder(utf8(folder()));
    ASSERT_TRUE(dir);
    files::Result<files::File> lock = dir.value.open("pass.lock", OpenMode::read_write);
    ASSERT_TRUE(lock);
    {
        // The helper takes the lock in another process and holds it until it is killed at the end
        // of this scope.
        Helper other("lock", folder() / "pass.lock", marker());
        ASSERT_TRUE(other.started());
        // try_lock does not wait: the lock taken by the other process gives locked at once.
        EXPECT_EQ(lock.value.try_lock().code, FileErrc::locked);
        // Only the lock file is locked: its content, and other files, stay readable.
        EXPECT_TRUE(files::open_for_reading(path("pass.lock")));
    }
    // The system may release a dead process's lock a moment after its end.
    files::FileError taken = lock.value.try_lock();
    // Up to 100 tries 50 ms apart, about 5 s in all, for the lock to come free.
    for (int i = 0; i < 100 && taken.code == FileErrc::locked; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        taken = lock.value.try_lock();
    }
    EXPECT_FALSE(taken) << files::describe(taken);
}

#if defined(_WIN32)
// An editor holds the level sharing reading only; a virus scanner reads it
// sharing reading and writing, but neither shares deletion, so no rename
// may replace the level while they hold it.
TEST_F(Replace, HeldLevelIsNeitherReplacedNorExchangedNorLeftWithASecondName)
{
    // The same steps with a helper that holds the level for writing, sharing reading only, and
    // with one that reads sharing reading and writing.
    for (const char* holder : {"hold", "scan"}) {
        SCOPED_TRACE(holder);
        write_all(folder() / "a.jed", "old level");
        files::NewFile made = made_with("new level");
        {
            Helper other(holder, from_utf8(target_), marker());
            ASSERT_TRUE(other.started());
            // Neither replace nor exchange goes through while the level is held: both report
            // held_open, the content stays, and the level gets no second name.
            EXPECT_EQ(files::replace(made, target_).code, FileErrc::held_open);
            EXPECT_EQ(files::exchange(made, target_).code, FileErrc::held_open);
            EXPECT_EQ(read_all(folder() / "a.jed"), "old level");
            EXPECT_EQ(files::open_for_reading(target_).value.identity().value.links, 1u);
        }
        // The marker is removed so the next helper's wait finds its own marker, not this one.
        fs::remove(marker());
        // With the holder gone, the same new file is exchanged; its aside file is then removed so
        // the next round starts from a.jed alone.
        const files::FileError exchanged = files::exchange(made, target_);
        ASSERT_FALSE(exchanged) << files::describe(exchanged);
        EXPECT_EQ(read_all(folder() / "a.jed"), "new level");
        fs::remove(folder() / from_utf8(made.aside()));
        EXPECT_EQ(names_in(folder()), std::set<std::string>{"a.jed"});
    }
}

// The editor, or a virus scanner, holds the level open sharing reading only.
TEST_F(Replace, LevelHeldOpenByAnotherProgramIsRefusedAfterAShortWait)
{
    files::NewFile made = made_with("new level");
    {
        Helper editor("hold", from_utf8(target_), marker());
        ASSERT_TRUE(editor.started());
        // Reading is shared by the holder, so a reader opens at once.
        EXPECT_TRUE(files::open_for_reading(target_)) << "reading is shared";

        // open_for_writing retries before giving up: it must wait at least 1.5 s and less than 10
        // s, then report held_open.
        const auto start = std::chrono::steady_clock::now();
        const files::FileError writing = files::open_for_writing(target_).error;
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(writing.code, FileErrc::held_open) << files::describe(writing);
        EXPECT_GE(waited, std::chrono::milliseconds(1500));
        EXPECT_LT(waited, std::chrono::seconds(10));

        int asked = 0;
        // Each retry of replace calls the check again, so a held level is asked about more than
        // once.
        const files::FileError replaced = files::replace(made, target_, [&asked] { return ++asked > 0; });
        EXPECT_EQ(replaced.code, FileErrc::held_open) << files::describe(replaced);
        EXPECT_GT(asked, 1) << "every new attempt looks at the level again";
        EXPECT_EQ(read_all(folder() / "a.jed"), "old level");
    }
    // With the holder gone, the same new file replaces the level and no other name is left.
    const files::FileError replaced = files::replace(made, target_);
    ASSERT_FALSE(replaced) << files::describe(replaced);
    EXPECT_EQ(read_all(folder() / "a.jed"), "new level");
    EXPECT_EQ(names_in(folder()), std::set<std::string>{"a.jed"});
}
#endif

} // namespace
