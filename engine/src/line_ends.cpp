#include "line_scanner.hpp"
#include "processor.hpp"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(GLIX_WIDE_VECTORS)
#include <immintrin.h>
#endif

namespace glix::detail {
namespace {

// One bit per byte of 64: CRs, LFs, dots and letters M (either case). No
// initialisers: a batch's worth would be cleared on every call for nothing.
struct ByteBits {
    std::uint64_t crs, lfs, dots, ms;
};

// The line end that ENDS starts with into OUT (anything when it has none).
// DOTS_M loses the bits up to that end.
[[gnu::always_inline]] inline void put_one(std::uint64_t ends, std::uint64_t crlf, std::uint64_t& dots_m,
                                           unsigned dot_m_before, std::size_t offset, LineEnd* out)
{
    const std::uint64_t line = ends ^ (ends - 1); // the bits up to the end and its own
    const unsigned at = static_cast<unsigned>(std::countr_zero(ends)) & 63;
    const unsigned dot_m = dot_m_before | static_cast<unsigned>((dots_m & line) != 0);
    const unsigned cr_lf = static_cast<unsigned>((crlf & ends & (0 - ends)) != 0);
    *out = static_cast<LineEnd>((offset + at) | (cr_lf * kEndCrLf) | (dot_m * kEndDotM));
    dots_m &= ~line;
}

// The set bits of BITS: one instruction where the processor has it, a few
// otherwise, where the compiler would call the library.
template <bool kPopcnt> [[gnu::always_inline]] inline std::size_t count_bits(std::uint64_t bits)
{
    if constexpr (kPopcnt)
        return static_cast<std::size_t>(__builtin_popcountll(bits));
    else
        return bit_count(bits);
}

// The line ends of CHUNKS chunks from BYTES, given the bits of their bytes,
// in order into OUT. The byte after each chunk is the first of the next,
// after the last AFTER. The first few ends of each chunk are written whether
// or not it has them, where a loop over as many as it has would leave the
// processor guessing where the loop ends; OUT has room for them.
template <bool kPopcnt>
[[gnu::always_inline]] inline FoundEnds ends_of(const ByteBits* chunk_bits, const char* bytes,
                                                std::size_t chunks, char after, bool cr_before, bool dot_m,
                                                LineEnd* out)
{
    static_assert(kEndsWritten == 4);
    const std::uint64_t last = std::uint64_t{1} << 63;
    std::size_t count = 0;
    for (std::size_t i = 0; i < chunks; ++i) {
        const ByteBits& bits = chunk_bits[i];
        const char next = i + 1 < chunks ? bytes[(i + 1) * kChunkBytes] : after;
        const std::uint64_t lf_after_cr
            = bits.lfs & ((bits.crs << 1) | static_cast<std::uint64_t>(cr_before));
        std::uint64_t ends = bits.crs | (bits.lfs & ~lf_after_cr);
        const std::uint64_t crlf = bits.crs & ((bits.lfs >> 1) | (next == '\n' ? last : 0));
        std::uint64_t dots_m = bits.dots & ((bits.ms >> 1) | ((next | 0x20) == 'm' ? last : 0));
        cr_before = (bits.crs & last) != 0;
        const std::size_t offset = i * kChunkBytes;
        const std::size_t found = count_bits<kPopcnt>(ends);
        // The ".m" pairs of the line still open at the chunk's end.
        const std::uint64_t open_dots_m
            = ends == 0 ? dots_m : dots_m & ~(~std::uint64_t{0} >> std::countl_zero(ends));
        LineEnd* const to = out + count;
        put_one(ends, crlf, dots_m, dot_m, offset, to);
        ends &= ends - 1;
        put_one(ends, crlf, dots_m, 0, offset, to + 1);
        ends &= ends - 1;
        put_one(ends, crlf, dots_m, 0, offset, to + 2);
        ends &= ends - 1;
        put_one(ends, crlf, dots_m, 0, offset, to + 3);
        ends &= ends - 1;
        for (std::size_t k = kEndsWritten; ends != 0; ++k) {
            put_one(ends, crlf, dots_m, 0, offset, to + k);
            ends &= ends - 1;
        }
        dot_m = (dot_m && found == 0) || open_dots_m != 0;
        count += found;
    }
    return FoundEnds{count, dot_m};
}

// Each kind of processor below has its own bits() for a chunk.

struct Plain {
    static ByteBits bits(const char* bytes)
    {
        ByteBits bits{0, 0, 0, 0};
        for (unsigned i = 0; i < kChunkBytes; ++i) {
            const std::uint64_t bit = std::uint64_t{1} << i;
            bits.crs |= bytes[i] == '\r' ? bit : 0;
            bits.lfs |= bytes[i] == '\n' ? bit : 0;
            bits.dots |= bytes[i] == '.' ? bit : 0;
            bits.ms |= (bytes[i] | 0x20) == 'm' ? bit : 0;
        }
        return bits;
    }
};

// The fill of the processors whose bits() need no target of their own.
template <class Masks>
FoundEnds fill_by(const char* bytes, std::size_t chunks, char after, bool cr_before, bool dot_m, LineEnd* out)
{
    ByteBits bits[kBatchChunks];
    for (std::size_t i = 0; i < chunks; ++i)
        bits[i] = Masks::bits(bytes + i * kChunkBytes);
    return ends_of<false>(bits, bytes, chunks, after, cr_before, dot_m, out);
}

constexpr LineEndFill fill_plain = fill_by<Plain>;

#if defined(__SSE2__)
struct Sse2 {
    [[gnu::always_inline]] static void add16(const char* bytes, unsigned at, ByteBits& bits)
    {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        const auto mask = [at](__m128i matches) {
            return std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(matches))} << at;
        };
        bits.crs |= mask(_mm_cmpeq_epi8(here, _mm_set1_epi8('\r')));
        bits.lfs |= mask(_mm_cmpeq_epi8(here, _mm_set1_epi8('\n')));
        bits.dots |= mask(_mm_cmpeq_epi8(here, _mm_set1_epi8('.')));
        bits.ms |= mask(_mm_cmpeq_epi8(_mm_or_si128(here, _mm_set1_epi8(0x20)), _mm_set1_epi8('m')));
    }
    [[gnu::always_inline]] static ByteBits bits(const char* bytes)
    {
        ByteBits bits{0, 0, 0, 0};
        add16(bytes, 0, bits);
        add16(bytes, 16, bits);
        add16(bytes, 32, bits);
        add16(bytes, 48, bits);
        return bits;
    }
};

constexpr LineEndFill fill_sse2 = fill_by<Sse2>;
#endif

#if defined(GLIX_WIDE_VECTORS)
struct Avx2 {
    [[gnu::target("avx2"), gnu::always_inline]] static std::uint64_t mask(__m256i matches, unsigned at)
    {
        return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(matches))} << at;
    }
    [[gnu::target("avx2"), gnu::always_inline]] static void add32(const char* bytes, unsigned at,
                                                                  ByteBits& bits)
    {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at));
        bits.crs |= mask(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('\r')), at);
        bits.lfs |= mask(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('\n')), at);
        bits.dots |= mask(_mm256_cmpeq_epi8(here, _mm256_set1_epi8('.')), at);
        bits.ms |= mask(
            _mm256_cmpeq_epi8(_mm256_or_si256(here, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('m')), at);
    }
    [[gnu::target("avx2"), gnu::always_inline]] static ByteBits bits(const char* bytes)
    {
        ByteBits bits{0, 0, 0, 0};
        add32(bytes, 0, bits);
        add32(bytes, 32, bits);
        return bits;
    }
};

[[gnu::target("avx2,popcnt,bmi,lzcnt")]] FoundEnds
fill_avx2(const char* bytes, std::size_t chunks, char after, bool cr_before, bool dot_m, LineEnd* out)
{
    ByteBits bits[kBatchChunks];
    for (std::size_t i = 0; i < chunks; ++i)
        bits[i] = Avx2::bits(bytes + i * kChunkBytes);
    return ends_of<true>(bits, bytes, chunks, after, cr_before, dot_m, out);
}

// The bits of CHUNKS chunks in one call: the rest of the work is kept out of
// functions for AVX-512, where GCC would do it in mask registers, whose moves
// to and from the others cost more than it.
[[gnu::target("avx512f,avx512bw"), gnu::noinline]] void bits_avx512(const char* bytes, std::size_t chunks,
                                                                    ByteBits* out)
{
    for (std::size_t i = 0; i < chunks; ++i) {
        const __m512i here = _mm512_loadu_si512(bytes + i * kChunkBytes);
        out[i].crs = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(here, _mm512_set1_epi8('\r')));
        out[i].lfs = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(here, _mm512_set1_epi8('\n')));
        out[i].dots = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(here, _mm512_set1_epi8('.')));
        out[i].ms = _cvtmask64_u64(
            _mm512_cmpeq_epi8_mask(_mm512_or_si512(here, _mm512_set1_epi8(0x20)), _mm512_set1_epi8('m')));
    }
}

[[gnu::target("popcnt,bmi,lzcnt")]] FoundEnds fill_avx512(const char* bytes, std::size_t chunks, char after,
                                                          bool cr_before, bool dot_m, LineEnd* out)
{
    ByteBits bits[kBatchChunks];
    bits_avx512(bytes, chunks, bits);
    return ends_of<true>(bits, bytes, chunks, after, cr_before, dot_m, out);
}

#endif

} // namespace

LineEndFill line_end_fill(Simd kernel)
{
    switch (kernel) {
#if defined(__SSE2__)
    case Simd::sse2:
        return fill_sse2;
#endif
#if defined(GLIX_WIDE_VECTORS)
    case Simd::avx2:
        return fill_avx2;
    case Simd::avx512:
        return fill_avx512;
#endif
    default:
        return fill_plain;
    }
}

LineEndFill line_end_fill()
{
    static const LineEndFill chosen = line_end_fill(active_kernel());
    return chosen;
}

} // namespace glix::detail
