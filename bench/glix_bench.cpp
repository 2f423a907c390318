// glix-bench: times one repair pass (the glix-pass driver, as a separate
// process) against the least any pass has to do with the same bytes, and
// measures the driver's peak memory.
//
// The floor is an in-process read/write loop with a 1 MiB buffer: copy the
// level to a temporary file, copy that to a new file, fsync the new file.
// That is the I/O a pass cannot avoid (read the level, write the temporary
// file, read it back, write the level, make the level durable).

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef GLIX_BENCH_DEFAULT_DRIVER
#define GLIX_BENCH_DEFAULT_DRIVER "glix-pass"
#endif

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::size_t kCopyBuffer = kMiB;
constexpr std::size_t kChunk = 4 * kMiB;
constexpr double kRatioTarget = 1.5;
constexpr double kPeakTargetMiB = 16.0;

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) { g_interrupted = 1; }

struct Interrupted {};

void check_interrupt()
{
    if (g_interrupted)
        throw Interrupted{};
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string errno_text() { return std::strerror(errno); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    int get() const { return fd_; }
    void close_checked(const std::string& path)
    {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0)
            fail("close " + path + ": " + errno_text());
    }

private:
    int fd_;
};

Fd open_read(const std::string& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        fail("open " + path + ": " + errno_text());
    return fd;
}

Fd open_write(const std::string& path)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        fail("create " + path + ": " + errno_text());
    return fd;
}

std::size_t read_some(int fd, char* data, std::size_t size, const std::string& path)
{
    for (;;) {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            fail("read " + path + ": " + errno_text());
    }
}

// Fills as much of the buffer as the file still has.
std::size_t read_full(int fd, char* data, std::size_t size, const std::string& path)
{
    std::size_t done = 0;
    while (done < size) {
        const std::size_t got = read_some(fd, data + done, size - done, path);
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

void write_all(int fd, const char* data, std::size_t size, const std::string& path)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            fail("write " + path + ": " + errno_text());
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

void copy_file(const std::string& from, const std::string& to, std::vector<char>& buffer,
               bool make_durable)
{
    Fd in = open_read(from);
    Fd out = open_write(to);
    for (;;) {
        check_interrupt();
        const std::size_t got = read_some(in.get(), buffer.data(), buffer.size(), from);
        if (got == 0)
            break;
        write_all(out.get(), buffer.data(), got, to);
    }
    if (make_durable && ::fsync(out.get()) != 0)
        fail("fsync " + to + ": " + errno_text());
    out.close_checked(to);
}

void remove_if_present(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        fail("remove " + path + ": " + errno_text());
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Order-sensitive 64-bit digest, fed in pieces of any size; it only has to
// notice that the repaired level differs from the expected one.
class Digest {
public:
    void update(const char* data, std::size_t size)
    {
        total_ += size;
        while (pending_size_ > 0 && pending_size_ < 8 && size > 0) {
            pending_[pending_size_++] = *data++;
            --size;
        }
        if (pending_size_ == 8) {
            mix(load(pending_));
            pending_size_ = 0;
        }
        while (size >= 8) {
            mix(load(data));
            data += 8;
            size -= 8;
        }
        while (size > 0) {
            pending_[pending_size_++] = *data++;
            --size;
        }
    }
    std::uint64_t value() const
    {
        Digest copy = *this;
        std::uint64_t tail = 0;
        std::memcpy(&tail, copy.pending_, copy.pending_size_);
        copy.mix(tail);
        copy.mix(total_);
        return copy.state_;
    }

private:
    static std::uint64_t load(const char* p)
    {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        return word;
    }
    void mix(std::uint64_t word)
    {
        state_ = (state_ ^ word) * 0x9E3779B97F4A7C15ULL;
        state_ ^= state_ >> 29;
    }

    std::uint64_t state_ = 0x6A09E667F3BCC909ULL;
    std::uint64_t total_ = 0;
    char pending_[8] = {};
    std::size_t pending_size_ = 0;
};

class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t bound)
    {
        return static_cast<std::uint32_t>(((next() >> 32) * bound) >> 32);
    }
    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N])
    {
        return items[below(static_cast<std::uint32_t>(N))];
    }

private:
    std::uint64_t state_;
};

// Field texts as the editor writes them. Only GLIX lines are rewritten by a
// pass, and every text a GLIX line can get here is already in the form the
// pass writes back, so a repaired GLIX differs from the original only in
// "4 4 4" becoming "0 0 0".
constexpr const char* kMaterials[] = {
    "15metl3.mat", "00tile1.mat", "02rock.mat",  "12brick4.mat", "DFLT.MAT",
    "Crate1.Mat",  "sky_01.mat",  "04glass.mat", "22wood2.mat",  "10lava.mat",
};
constexpr const char* kSurfaceFlags[] = {"80000007", "4000004", "100C", "5", "0", "44"};
constexpr const char* kFaceFlags[] = {"C04", "4", "44", "1", "0"};
constexpr const char* kGeometry[] = {"4", "3", "0"};
constexpr const char* kLightMode[] = {"3", "3", "3", "2", "1"};
constexpr const char* kTextureMode[] = {"1", "1", "3"};
constexpr const char* kExtraLight[] = {"0", "0", "0", ".25", "1.5"};
constexpr const char* kScale[] = {"1", "2", "2", ".5", "1.2", ".8575", "4", "16", ".25", "1.5"};
constexpr const char* kOtherAdjoinFlags[] = {"3", "F", "0", "2", "1F"};
constexpr const char* kSectorFlags[] = {"0", "0", "1048", "2", "4000", "C"};
constexpr const char* kAmbient[] = {".2", ".5", "0", ".125", "1"};
constexpr const char* kCogLines[] = {
    "00_anim.cog mat0:material=00WATER2.MAT fps:flex=4",
    "00_door.cog sector=12 mat=DOOR.MAT wav0=door.wav",
    "00_scroll.cog surface=3 mat0:material=10lava.mat speed:flex=.5",
};

struct LevelFacts {
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    std::uint64_t surfaces = 0;
    std::uint64_t glixes = 0;
    std::uint64_t expected_digest = 0;
};

class LevelGenerator {
public:
    explicit LevelGenerator(std::uint64_t target_bytes) : target_(target_bytes) {}

    // Replaces `chunk` with the next whole lines of the level (about kChunk
    // bytes) and lists where each GLIX's "4 4 4" starts in it. Returns false
    // once the level is complete.
    bool next(std::string& chunk, std::vector<std::size_t>& glix_at)
    {
        chunk.clear();
        glix_at.clear();
        if (emitted_ >= target_)
            return false;
        if (!started_) {
            header(chunk);
            started_ = true;
        }
        while (chunk.size() < kChunk && emitted_ + chunk.size() < target_)
            sector(chunk, glix_at);
        emitted_ += chunk.size();
        facts_.bytes = emitted_;
        return true;
    }

    const LevelFacts& facts() const { return facts_; }

private:
    void line(std::string& out, std::string_view text)
    {
        out.append(text);
        out.append("\r\n");
        ++facts_.lines;
    }

    static void append_int(std::string& out, long long value)
    {
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        out.append(buffer, end);
    }

    // Coordinates in sixteenths, written as the editor writes them: no
    // leading zero, no trailing zeros ("-.5", "12.375", "3").
    void append_coordinate(std::string& out)
    {
        static constexpr std::string_view kSixteenths[] = {
            "",      ".0625", ".125", ".1875", ".25", ".3125", ".375", ".4375",
            ".5",    ".5625", ".625", ".6875", ".75", ".8125", ".875", ".9375",
        };
        const long long value = static_cast<long long>(rng_.below(4097)) - 2048;
        const long long magnitude = value < 0 ? -value : value;
        if (value < 0)
            out += '-';
        if (magnitude >= 16 || magnitude == 0)
            append_int(out, magnitude / 16);
        out.append(kSixteenths[magnitude % 16]);
    }

    void header(std::string& out)
    {
        line(out, "# Synthetic level made by glix-bench");
        line(out, "");
        line(out, "SECTION: JK");
        line(out, "VERSION 0.3");
        line(out, "");
        line(out, "SECTION: HEADER");
        line(out, "Version 1");
        line(out, "World Gravity 4");
        line(out, "Ceiling Sky Z 15");
        line(out, "Horizon Distance 200");
        line(out, "");
        line(out, "SECTION: MATERIALS");
        std::string text = "World materials ";
        append_int(text, static_cast<long long>(std::size(kMaterials)));
        line(out, text);
        for (std::size_t i = 0; i < std::size(kMaterials); ++i) {
            text.clear();
            append_int(text, static_cast<long long>(i));
            text += ":\t";
            text += kMaterials[i];
            text += ' ';
            text += rng_.pick(kScale);
            text += ' ';
            text += rng_.pick(kScale);
            line(out, text);
        }
        line(out, "end");
        line(out, "");
        line(out, "SECTION: COGS");
        for (const char* cog : kCogLines)
            line(out, cog);
        line(out, "end");
        line(out, "");
        line(out, "SECTION: GEOMETRYDEF");
    }

    void end_line(std::string& out)
    {
        out.append("\r\n");
        ++facts_.lines;
    }

    void counted_line(std::string& out, std::string_view keyword, long long count)
    {
        out.append(keyword);
        append_int(out, count);
        end_line(out);
    }

    void sector(std::string& out, std::vector<std::size_t>& glix_at)
    {
        counted_line(out, "SEC.NAME sector", static_cast<long long>(sector_));
        out.append("SEC.FLAGS ").append(rng_.pick(kSectorFlags));
        end_line(out);
        out.append("SEC.AMBIENT ").append(rng_.pick(kAmbient));
        end_line(out);

        const unsigned vertices = 6 + rng_.below(7);
        counted_line(out, "SEC.VERTICES ", vertices);
        for (unsigned i = 0; i < vertices; ++i) {
            out.append("  ");
            append_int(out, i);
            out.append(": ");
            append_coordinate(out);
            out += ' ';
            append_coordinate(out);
            out += ' ';
            append_coordinate(out);
            end_line(out);
        }

        const unsigned texture_vertices = 4 + rng_.below(9);
        counted_line(out, "SEC.TEXVERTICES ", texture_vertices);
        for (unsigned i = 0; i < texture_vertices; ++i) {
            out.append("  ");
            append_int(out, i);
            out.append(": ");
            append_coordinate(out);
            out += ' ';
            append_coordinate(out);
            end_line(out);
        }

        const unsigned surfaces = 4 + rng_.below(7);
        counted_line(out, "SEC.SURFACES ", surfaces);
        for (unsigned i = 0; i < surfaces; ++i)
            surface(out, glix_at);

        if (sector_ % 64 == 63) {
            line(out, "SEC.COGS 1");
            line(out, rng_.pick(kCogLines));
        }
        line(out, "");
        ++sector_;
    }

    void surface(std::string& out, std::vector<std::size_t>& glix_at)
    {
        const std::uint32_t kind = rng_.below(1000);
        out.append(rng_.pick(kMaterials));
        const std::size_t fields_at = out.size() + 1;
        auto field = [&out](std::string_view value) {
            out += ' ';
            out.append(value);
        };
        auto number = [&out](long long value) {
            out += ' ';
            append_int(out, value);
        };
        const long long other_sector =
            rng_.below(static_cast<std::uint32_t>(std::min<std::uint64_t>(sector_ + 1, 50000)));
        const long long other_surface = rng_.below(10);

        if (kind < 50) { // GLIX
            glix_at.push_back(fields_at);
            ++facts_.glixes;
            field("4 4 4");
            field(rng_.pick(kLightMode));
            field(rng_.pick(kTextureMode));
            field(rng_.pick(kExtraLight));
            number(3 + rng_.below(6));
            number(other_sector);
            number(other_surface);
            field("7");
        } else if (kind < 350) { // solid wall
            field("4 4 4 3 1 0 4 -1 -1 7");
        } else if (kind < 450) { // adjoin already cleared
            field("0 0 0");
            field(rng_.pick(kLightMode));
            field("1 0 4");
            number(other_sector);
            number(other_surface);
            field("7");
        } else if (kind < 480) { // adjoin with other adjoin flags
            field("4 4 4 3 1 0 4");
            number(other_sector);
            number(other_surface);
            field(rng_.pick(kOtherAdjoinFlags));
        } else if (kind < 490) { // half an adjoin
            field("4 4 4 3 1 0 4");
            number(other_sector);
            field("-1 7");
        } else { // floors, ceilings, special walls
            field(rng_.pick(kSurfaceFlags));
            field(rng_.pick(kFaceFlags));
            field(rng_.pick(kGeometry));
            field(rng_.pick(kLightMode));
            field(rng_.pick(kTextureMode));
            field(rng_.pick(kExtraLight));
            number(3 + rng_.below(6));
            field("-1 -1");
            field(rng_.pick(kOtherAdjoinFlags));
        }
        field(rng_.pick(kScale));
        field(rng_.pick(kScale));
        ++facts_.surfaces;
        end_line(out);
    }

    Random rng_{0x474C4958424E4348ULL};
    std::uint64_t target_;
    std::uint64_t emitted_ = 0;
    std::uint64_t sector_ = 0;
    bool started_ = false;
    LevelFacts facts_;
};

void patch_glixes(std::string& chunk, const std::vector<std::size_t>& glix_at)
{
    for (const std::size_t at : glix_at)
        chunk.replace(at, 5, "0 0 0");
}

LevelFacts write_level(const std::string& path, std::uint64_t target)
{
    LevelGenerator generator(target);
    Fd out = open_write(path);
    Digest expected;
    std::string chunk;
    std::vector<std::size_t> glix_at;
    chunk.reserve(kChunk + 64 * 1024);
    while (generator.next(chunk, glix_at)) {
        check_interrupt();
        write_all(out.get(), chunk.data(), chunk.size(), path);
        patch_glixes(chunk, glix_at);
        expected.update(chunk.data(), chunk.size());
    }
    out.close_checked(path);
    LevelFacts facts = generator.facts();
    facts.expected_digest = expected.value();
    return facts;
}

std::string line_around(std::string_view text, std::size_t at)
{
    const std::size_t begin = text.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = (begin == std::string_view::npos || at == 0) ? 0 : begin + 1;
    std::size_t to = text.find('\n', at);
    if (to == std::string_view::npos)
        to = text.size();
    std::string shown;
    for (const char c : text.substr(from, std::min<std::size_t>(to - from + 1, 160))) {
        if (c == '\r')
            shown += "\\r";
        else if (c == '\n')
            shown += "\\n";
        else
            shown += c;
    }
    return shown;
}

// Only called once the digest disagrees, to say where.
std::string first_difference(const std::string& path, std::uint64_t target)
{
    LevelGenerator generator(target);
    Fd in = open_read(path);
    std::string chunk;
    std::string actual;
    std::vector<std::size_t> glix_at;
    std::uint64_t offset = 0;
    std::uint64_t line_number = 1;
    while (generator.next(chunk, glix_at)) {
        patch_glixes(chunk, glix_at);
        actual.resize(chunk.size());
        const std::size_t got = read_full(in.get(), actual.data(), actual.size(), path);
        const std::size_t same = static_cast<std::size_t>(
            std::mismatch(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got), actual.begin()).first -
            chunk.begin());
        if (same < chunk.size()) {
            line_number += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(same), '\n'));
            std::string where = "first difference at byte " + std::to_string(offset + same) + ", line " +
                                std::to_string(line_number) + "\n  expected: " + line_around(chunk, same);
            if (same < got)
                where += "\n  got:      " + line_around(std::string_view(actual.data(), got), same);
            else
                where += "\n  got:      end of file";
            return where;
        }
        line_number += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
        offset += chunk.size();
    }
    char extra;
    if (read_full(in.get(), &extra, 1, path) == 1)
        return "the output has bytes past the expected end (" + std::to_string(offset) + " bytes)";
    return "no difference found on a second look";
}

std::uint64_t digest_file(const std::string& path, std::vector<char>& buffer, std::uint64_t& bytes)
{
    Fd in = open_read(path);
    Digest digest;
    bytes = 0;
    for (;;) {
        check_interrupt();
        const std::size_t got = read_some(in.get(), buffer.data(), buffer.size(), path);
        if (got == 0)
            break;
        digest.update(buffer.data(), got);
        bytes += got;
    }
    return digest.value();
}

std::string read_small_file(const std::string& path)
{
    Fd in = open_read(path);
    std::string text(64 * 1024, '\0');
    text.resize(read_full(in.get(), text.data(), text.size(), path));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

struct DriverRun {
    double seconds = 0;
    double peak_mib = 0;
    int wait_status = 0;
    std::string out;
    std::string err;
};

// A forked child starts out with its parent's resident pages counted as its
// own, and exec carries that count into ru_maxrss. So the driver is started
// by a launcher forked first thing in main, while this process is still
// small; a measured peak is then the driver's own.
class Launcher {
public:
    Launcher()
    {
        int requests[2];
        int replies[2];
        if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
            std::perror("glix-bench: pipe");
            std::exit(1);
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            std::perror("glix-bench: fork");
            std::exit(1);
        }
        if (pid_ == 0) {
            ::close(requests[1]);
            ::close(replies[0]);
            serve(requests[0], replies[1]);
        }
        ::close(requests[0]);
        ::close(replies[1]);
        to_launcher_ = requests[1];
        from_launcher_ = replies[0];
    }
    ~Launcher()
    {
        ::close(to_launcher_);
        ::close(from_launcher_);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    DriverRun run(const std::string& driver, const std::string& directory, const std::string& file_name,
                  const std::string& cache_home, const std::string& out_path, const std::string& err_path)
    {
        std::string request;
        for (const std::string* field : {&driver, &directory, &file_name, &cache_home, &out_path, &err_path}) {
            request += *field;
            request += '\0';
        }
        if (request.size() > kMaxRequest)
            fail("paths too long for the launcher");
        const auto size = static_cast<std::uint32_t>(request.size());
        write_all(to_launcher_, reinterpret_cast<const char*>(&size), sizeof size, "launcher");
        write_all(to_launcher_, request.data(), request.size(), "launcher");
        Reply reply;
        if (read_full(from_launcher_, reinterpret_cast<char*>(&reply), sizeof reply, "launcher") != sizeof reply)
            fail("the launcher process is gone");
        if (reply.launch_errno != 0) {
            errno = reply.launch_errno;
            fail("cannot start the driver: " + errno_text());
        }
        DriverRun run;
        run.wait_status = reply.wait_status;
        run.seconds = static_cast<double>(reply.nanoseconds) / 1e9;
        run.peak_mib = static_cast<double>(reply.maxrss_kib) / 1024.0;
        run.out = read_small_file(out_path);
        run.err = read_small_file(err_path);
        return run;
    }

private:
    static constexpr std::size_t kMaxRequest = 16384;
    struct Reply {
        int wait_status;
        int launch_errno;
        long maxrss_kib;
        long long nanoseconds;
    };

    static long long now_ns()
    {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    }

    static bool read_exactly(int fd, char* data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t got = ::read(fd, data, size);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            data += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    // Runs in the launcher: no heap, so it stays as small as it started.
    [[noreturn]] static void serve(int requests, int replies)
    {
        // Ctrl-C reaches the driver and the bench directly; the launcher
        // only has to report the driver's end.
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGTERM, SIG_IGN);
        static char request[kMaxRequest];
        for (;;) {
            std::uint32_t size = 0;
            if (!read_exactly(requests, reinterpret_cast<char*>(&size), sizeof size) || size > kMaxRequest ||
                !read_exactly(requests, request, size) || size == 0 || request[size - 1] != '\0')
                ::_exit(0);
            char* field[6] = {};
            std::size_t count = 0;
            for (char* at = request; at < request + size && count < 6; at += std::strlen(at) + 1)
                field[count++] = at;
            Reply reply{};
            if (count < 6) {
                reply.launch_errno = EINVAL;
            } else {
                const int out = ::open(field[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                const int err = ::open(field[5], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                const long long start = now_ns();
                const pid_t pid = (out < 0 || err < 0) ? -1 : ::fork();
                if (pid == 0) {
                    ::signal(SIGINT, SIG_DFL);
                    ::signal(SIGTERM, SIG_DFL);
                    ::setenv("XDG_CACHE_HOME", field[3], 1);
                    ::dup2(out, STDOUT_FILENO);
                    ::dup2(err, STDERR_FILENO);
                    char* argv[] = {field[0], field[1], field[2], nullptr};
                    ::execv(field[0], argv);
                    const int error = errno;
                    static const char message[] = "glix-bench: cannot run the driver: ";
                    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
                    ignored = ::write(STDERR_FILENO, std::strerror(error), std::strlen(std::strerror(error)));
                    ::_exit(127);
                }
                if (pid < 0) {
                    reply.launch_errno = errno;
                } else {
                    rusage usage{};
                    while (::wait4(pid, &reply.wait_status, 0, &usage) < 0 && errno == EINTR) {
                    }
                    reply.nanoseconds = now_ns() - start;
                    reply.maxrss_kib = usage.ru_maxrss;
                }
                if (out >= 0)
                    ::close(out);
                if (err >= 0)
                    ::close(err);
            }
            const char* data = reinterpret_cast<const char*>(&reply);
            std::size_t left = sizeof reply;
            while (left > 0) {
                const ssize_t put = ::write(replies, data, left);
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0)
                    ::_exit(1);
                data += put;
                left -= static_cast<std::size_t>(put);
            }
        }
    }

    pid_t pid_ = -1;
    int to_launcher_ = -1;
    int from_launcher_ = -1;
};

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

std::string format_size(std::uint64_t bytes)
{
    char text[64];
    if (bytes % kGiB == 0)
        std::snprintf(text, sizeof text, "%llu GiB", static_cast<unsigned long long>(bytes / kGiB));
    else if (bytes % kMiB == 0)
        std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes / kMiB));
    else
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

bool parse_size(std::string_view text, std::uint64_t& bytes)
{
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || value == 0)
        return false;
    std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
    std::uint64_t scale = 1;
    if (unit == "K" || unit == "k" || unit == "KiB")
        scale = 1024;
    else if (unit == "M" || unit == "m" || unit == "MiB")
        scale = kMiB;
    else if (unit == "G" || unit == "g" || unit == "GiB")
        scale = kGiB;
    else if (!unit.empty())
        return false;
    if (value > UINT64_MAX / scale)
        return false;
    bytes = value * scale;
    return true;
}

double mb_per_s(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

struct SizeResult {
    std::uint64_t requested = 0;
    LevelFacts level;
    std::vector<double> floor_seconds;
    std::vector<double> pass_seconds;
    double peak_mib = 0;
};

struct Options {
    std::vector<std::uint64_t> sizes;
    int rounds = 3;
    std::string driver = GLIX_BENCH_DEFAULT_DRIVER;
    bool linearity = false;
    std::string make_level;
};

class TempFolder {
public:
    TempFolder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/glix-bench.XXXXXX";
        if (!::mkdtemp(pattern.data()))
            fail("mkdtemp " + pattern + ": " + errno_text());
        path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

SizeResult bench_size(const Options& options, Launcher& launcher, const std::string& folder, std::uint64_t size,
                      std::vector<char>& buffer)
{
    SizeResult result;
    result.requested = size;
    const std::string master = folder + "/master.jed";
    const std::string level_dir = folder + "/levels";
    const std::string level_name = "bench.jed";
    const std::string level = level_dir + "/" + level_name;
    const std::string cache_home = folder + "/cache";
    const std::string pass_temp = cache_home + "/glix-killer/tmpglix.txt";
    const std::string floor_temp = folder + "/floor-temp.txt";
    const std::string floor_new = folder + "/floor-new.jed";
    fs::create_directories(level_dir);
    fs::create_directories(cache_home);

    std::printf("\n== %s: making the level...", format_size(size).c_str());
    std::fflush(stdout);
    const auto made = std::chrono::steady_clock::now();
    result.level = write_level(master, size);
    std::printf(" %.1f s\n", seconds_since(made));
    std::printf("   %llu bytes, %llu lines, %llu surface lines, %llu GLIXs\n",
                static_cast<unsigned long long>(result.level.bytes),
                static_cast<unsigned long long>(result.level.lines),
                static_cast<unsigned long long>(result.level.surfaces),
                static_cast<unsigned long long>(result.level.glixes));

    for (int round = 1; round <= options.rounds; ++round) {
        remove_if_present(floor_temp);
        remove_if_present(floor_new);
        ::sync(); // earlier rounds' dirty pages must not be flushed on this round's clock
        auto start = std::chrono::steady_clock::now();
        copy_file(master, floor_temp, buffer, false);
        copy_file(floor_temp, floor_new, buffer, true);
        const double floor_seconds = seconds_since(start);
        result.floor_seconds.push_back(floor_seconds);
        remove_if_present(floor_temp);
        remove_if_present(floor_new);

        copy_file(master, level, buffer, false);
        remove_if_present(pass_temp);
        ::sync();
        const DriverRun run = launcher.run(options.driver, level_dir, level_name, cache_home, folder + "/driver.out",
                                           folder + "/driver.err");
        check_interrupt();
        if (!WIFEXITED(run.wait_status) || WEXITSTATUS(run.wait_status) != 0)
            fail("the driver FAILED on the " + format_size(size) + " level, round " + std::to_string(round) + ": " +
                 describe_status(run.wait_status) + (run.err.empty() ? "" : "\n  stderr: " + run.err));
        if (run.out != std::to_string(result.level.glixes))
            fail("the driver reported \"" + run.out + "\" repairs; the level has " +
                 std::to_string(result.level.glixes) + " GLIXs");
        std::uint64_t bytes = 0;
        if (digest_file(level, buffer, bytes) != result.level.expected_digest || bytes != result.level.bytes)
            fail("the repaired level is not what it should be (" + std::to_string(bytes) + " bytes, expected " +
                 std::to_string(result.level.bytes) + "); " + first_difference(level, size));
        result.pass_seconds.push_back(run.seconds);
        result.peak_mib = std::max(result.peak_mib, run.peak_mib);

        std::printf("   round %d: floor %7.3f s %8.1f MB/s | pass %7.3f s %8.1f MB/s, peak %.1f MiB\n", round,
                    floor_seconds, mb_per_s(result.level.bytes, floor_seconds), run.seconds,
                    mb_per_s(result.level.bytes, run.seconds), run.peak_mib);
        std::fflush(stdout);
    }
    remove_if_present(master);
    remove_if_present(level);
    remove_if_present(pass_temp);

    const double pass = best(result.pass_seconds);
    const double floor = best(result.floor_seconds);
    std::printf("   %s: pass %.1f MB/s (median %.1f), floor %.1f MB/s (median %.1f), "
                "pass/floor %.2f (median %.2f), peak %.1f MiB\n",
                format_size(size).c_str(), mb_per_s(result.level.bytes, pass),
                mb_per_s(result.level.bytes, median(result.pass_seconds)), mb_per_s(result.level.bytes, floor),
                mb_per_s(result.level.bytes, median(result.floor_seconds)), pass / floor,
                median(result.pass_seconds) / median(result.floor_seconds), result.peak_mib);
    return result;
}

void usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: glix-bench [--size N[K|M|G]]... [--rounds N] [--driver PATH] [--linearity]\n"
                 "       glix-bench --make-level PATH [--size N[K|M|G]]\n"
                 "\n"
                 "Times the glix-pass driver on a synthetic level against the I/O floor (copy the\n"
                 "level to a temporary file, copy that to a new file, fsync it; read/write loop,\n"
                 "1 MiB buffer) and measures the driver's peak memory (ru_maxrss).\n"
                 "  --size N       level size, repeatable (default 1G)\n"
                 "  --rounds N     rounds per size, floor and pass alternating (default 3)\n"
                 "  --driver PATH  the glix-pass to time (default %s)\n"
                 "  --linearity    also run 256M and 1G and compare their pass times\n"
                 "  --make-level   only write the synthetic level to PATH (for profiling)\n"
                 "Temporary files go to a fresh folder under $TMPDIR (or /tmp).\n"
                 "Exit status: 0 measured (targets are printed), 1 failure, 2 usage, 130 interrupted.\n",
                 GLIX_BENCH_DEFAULT_DRIVER);
}

int run(int argc, char** argv, Launcher& launcher)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        std::uint64_t size = 0;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--size" && has_value && parse_size(argv[i + 1], size)) {
            options.sizes.push_back(size);
            ++i;
        } else if (arg == "--rounds" && has_value && std::atoi(argv[i + 1]) > 0) {
            options.rounds = std::atoi(argv[++i]);
        } else if (arg == "--driver" && has_value) {
            options.driver = argv[++i];
        } else if (arg == "--make-level" && has_value) {
            options.make_level = argv[++i];
        } else if (arg == "--linearity") {
            options.linearity = true;
        } else {
            std::fprintf(stderr, "glix-bench: bad argument: %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    if (options.sizes.empty())
        options.sizes.push_back(kGiB);

    if (!options.make_level.empty()) {
        const LevelFacts facts = write_level(options.make_level, options.sizes.front());
        std::printf("%s: %llu bytes, %llu lines, %llu GLIXs\n", options.make_level.c_str(),
                    static_cast<unsigned long long>(facts.bytes), static_cast<unsigned long long>(facts.lines),
                    static_cast<unsigned long long>(facts.glixes));
        return 0;
    }
    if (::access(options.driver.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "glix-bench: no driver at %s (use --driver PATH)\n", options.driver.c_str());
        return 1;
    }
    if (options.linearity) {
        options.sizes.push_back(256 * kMiB);
        options.sizes.push_back(kGiB);
    }
    std::sort(options.sizes.begin(), options.sizes.end());
    options.sizes.erase(std::unique(options.sizes.begin(), options.sizes.end()), options.sizes.end());

    TempFolder folder;
    std::printf("glix-bench: driver %s\n", options.driver.c_str());
    std::printf("temporary folder %s; %d rounds per size, best of them shown first; MB = 10^6 bytes\n",
                folder.path().c_str(), options.rounds);
    std::printf("floor: read/write loop with a 1 MiB buffer, level -> temporary file -> new file, fsync of the new file\n");
    std::printf("pass:  the driver on a fresh copy of the level, XDG_CACHE_HOME in the temporary folder\n");

    std::vector<char> buffer(kCopyBuffer);
    std::vector<SizeResult> results;
    for (const std::uint64_t size : options.sizes)
        results.push_back(bench_size(options, launcher, folder.path(), size, buffer));

    std::printf("\ntargets:\n");
    const SizeResult* at_1g = nullptr;
    const SizeResult* at_256m = nullptr;
    double peak = 0;
    for (const SizeResult& result : results) {
        if (result.requested == kGiB)
            at_1g = &result;
        if (result.requested == 256 * kMiB)
            at_256m = &result;
        peak = std::max(peak, result.peak_mib);
    }
    if (at_1g) {
        const double ratio = best(at_1g->pass_seconds) / best(at_1g->floor_seconds);
        std::printf("  pass/floor <= %.1f at 1 GiB:   %s (%.2f)\n", kRatioTarget,
                    ratio <= kRatioTarget ? "HOLDS" : "MISSED", ratio);
    } else {
        std::printf("  pass/floor <= %.1f at 1 GiB:   not measured (no 1 GiB run)\n", kRatioTarget);
    }
    std::printf("  peak memory <= %.0f MiB:        %s (%.1f MiB)\n", kPeakTargetMiB,
                peak <= kPeakTargetMiB ? "HOLDS" : "MISSED", peak);
    if (options.linearity && at_1g && at_256m) {
        const double bytes_ratio =
            static_cast<double>(at_1g->level.bytes) / static_cast<double>(at_256m->level.bytes);
        std::printf("linearity: 1 GiB / 256 MiB pass time %.2f (ideal %.2f); floor %.2f\n",
                    best(at_1g->pass_seconds) / best(at_256m->pass_seconds), bytes_ratio,
                    best(at_1g->floor_seconds) / best(at_256m->floor_seconds));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Launcher launcher;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    try {
        return run(argc, argv, launcher);
    } catch (const Interrupted&) {
        std::fflush(stdout);
        std::fprintf(stderr, "\nglix-bench: interrupted\n");
        return 130;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "\nglix-bench: %s\n", error.what());
        return 1;
    }
}
