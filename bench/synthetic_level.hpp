#pragma once

// A realistic synthetic level, made in chunks of whole lines, and what a
// correct pass must turn it into: the same bytes with every GLIX's "4 4 4"
// become "0 0 0". The same size and GLIX share always give the same level.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace glix_bench {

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
    template <typename T, std::size_t N> const T& pick(const T (&items)[N])
    {
        return items[below(static_cast<std::uint32_t>(N))];
    }

private:
    std::uint64_t state_;
};

struct LevelFacts {
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    std::uint64_t surfaces = 0;
    std::uint64_t glixes = 0;
    std::uint64_t expected_digest = 0; // of the level once repaired
};

// GLIXs per thousand surfaces in a level as the editor leaves it.
inline constexpr std::uint32_t kUsualGlixPerMille = 50;

class LevelGenerator {
public:
    explicit LevelGenerator(std::uint64_t target_bytes, std::uint32_t glix_per_mille = kUsualGlixPerMille)
        : target_(target_bytes)
        , glix_per_mille_(glix_per_mille)
    {
    }

    // Replaces `chunk` with the next whole lines of the level (about 4 MiB)
    // and lists where each GLIX's "4 4 4" starts in it. Returns false once
    // the level is complete.
    bool next(std::string& chunk, std::vector<std::size_t>& glix_at);

    const LevelFacts& facts() const { return facts_; }

private:
    void line(std::string& out, std::string_view text);
    void append_coordinate(std::string& out);
    void header(std::string& out);
    void end_line(std::string& out);
    void counted_line(std::string& out, std::string_view keyword, long long count);
    // KEYWORD COUNT, then COUNT rows "  I: X Y..." of COORDINATES numbers.
    void point_table(std::string& out, std::string_view keyword, unsigned count, unsigned coordinates);
    void sector(std::string& out, std::vector<std::size_t>& glix_at);
    void surface(std::string& out, std::vector<std::size_t>& glix_at);

    Random rng_{0x474C4958424E4348ULL};
    std::uint64_t target_;
    std::uint32_t glix_per_mille_;
    std::uint64_t emitted_ = 0;
    std::uint64_t sector_ = 0;
    bool started_ = false;
    LevelFacts facts_;
};

// Turns each listed "4 4 4" into "0 0 0", as a pass must.
void patch_glixes(std::string& chunk, const std::vector<std::size_t>& glix_at);

LevelFacts write_level(const std::string& path, std::uint64_t target,
                       std::uint32_t glix_per_mille = kUsualGlixPerMille);

// Where the file at PATH first differs from the repaired level of that size;
// only worth its time once the digest disagrees.
std::string first_difference(const std::string& path, std::uint64_t target,
                             std::uint32_t glix_per_mille = kUsualGlixPerMille);

std::uint64_t digest_file(const std::string& path, std::vector<char>& buffer, std::uint64_t& bytes);

} // namespace glix_bench
