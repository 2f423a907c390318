/*
 * Generates a synthetic level as CRLF text in chunks of about 4 MiB: a fixed header, then sectors
 * of vertices, texture vertices and surfaces until the requested size is reached. While building a
 * chunk, the generator records where each GLIX surface's "4 4 4" begins. write_level writes the
 * chunk as generated, patches those spots to "0 0 0" and digests the result as the repaired level
 * should read. first_difference runs a fresh generator with the same arguments and compares a file
 * with it chunk by chunk, relying on the generator giving the same text each time.
 */
#include "synthetic_level.hpp"

#include "figures.hpp"
#include "files.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace glix_bench {
namespace {

// next stops adding sectors once a chunk reaches this size, so a chunk runs past it by at most one
// sector.
constexpr std::size_t kChunk = 4 * kMiB;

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

void append_int(std::string& out, long long value)
{
    // 24 bytes hold any long long: at most 19 digits and a sign.
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

std::string line_around(std::string_view text, std::size_t at)
{
    // Finds the line holding byte AT, from the last newline before it to the next newline from AT;
    // the at == 0 case avoids at - 1 wrapping around. For "ab\r\ncd\r\n" and AT 5 (the 'd'), the
    // line runs from 4 to 7 and is shown as "cd\\r\\n".
    const std::size_t begin = text.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = (begin == std::string_view::npos || at == 0) ? 0 : begin + 1;
    std::size_t to = text.find('\n', at);
    if (to == std::string_view::npos)
        to = text.size();
    std::string shown;
    // At most 160 bytes are shown; on a last line without a newline the length runs one byte past
    // the end, which substr cuts back.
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

} // namespace

// Each call clears both outputs and fills CHUNK with whole sectors, the header first on the first
// call only, until it holds kChunk bytes or the total reaches the target. The last sector may
// carry the file past the target, and offsets in GLIX_AT are relative to this chunk. Returns false
// with empty outputs once the target is reached, so a target of zero gives no bytes at all, not
// even the header.
bool LevelGenerator::next(std::string& chunk, std::vector<std::size_t>& glix_at)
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
    // Holds the length actually produced so far, which can end above the target.
    facts_.bytes = emitted_;
    return true;
}

// Every line ends in CR LF and is counted in facts_.lines, just as end_line counts lines built in
// place.
void LevelGenerator::line(std::string& out, std::string_view text)
{
    out.append(text);
    out.append("\r\n");
    ++facts_.lines;
}

// Coordinates in sixteenths, written as the editor writes them: no
// leading zero, no trailing zeros ("-.5", "12.375", "3").
void LevelGenerator::append_coordinate(std::string& out)
{
    static constexpr std::string_view kSixteenths[] = {
        "",   ".0625", ".125", ".1875", ".25", ".3125", ".375", ".4375",
        ".5", ".5625", ".625", ".6875", ".75", ".8125", ".875", ".9375",
    };
    // value counts sixteenths: -8 gives "-.5", 198 gives "12" and ".375", 48 gives "3" with the
    // empty fraction, and 0 gives "0".
    const long long value = static_cast<long long>(rng_.below(4097)) - 2048;
    const long long magnitude = value < 0 ? -value : value;
    if (value < 0)
        out += '-';
    // A whole part is written only from 16 up, or for zero, so that zero never comes out as an
    // empty text.
    if (magnitude >= 16 || magnitude == 0)
        append_int(out, magnitude / 16);
    out.append(kSixteenths[magnitude % 16]);
}

// The materials count is taken from the table size, so it always matches the lines that follow,
// each an index with two drawn scales; the header ends on the GEOMETRYDEF heading, which the
// sectors then fill.
void LevelGenerator::header(std::string& out)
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

void LevelGenerator::end_line(std::string& out)
{
    // Ends a line built directly in OUT and counts it, as line does, without a temporary string.
    out.append("\r\n");
    ++facts_.lines;
}

void LevelGenerator::counted_line(std::string& out, std::string_view keyword, long long count)
{
    out.append(keyword);
    append_int(out, count);
    end_line(out);
}

// Writes KEYWORD with COUNT, then COUNT rows numbered from 0, each with COORDINATES values
// separated by single spaces, such as "  0: -.5 12.375 3" for three.
void LevelGenerator::point_table(std::string& out, std::string_view keyword, unsigned count,
                                 unsigned coordinates)
{
    counted_line(out, keyword, count);
    for (unsigned i = 0; i < count; ++i) {
        out.append("  ");
        append_int(out, i);
        out.append(": ");
        for (unsigned c = 0; c < coordinates; ++c) {
            if (c != 0)
                out += ' ';
            append_coordinate(out);
        }
        end_line(out);
    }
}

void LevelGenerator::sector(std::string& out, std::vector<std::size_t>& glix_at)
{
    counted_line(out, "SEC.NAME sector", static_cast<long long>(sector_));
    out.append("SEC.FLAGS ").append(rng_.pick(kSectorFlags));
    end_line(out);
    out.append("SEC.AMBIENT ").append(rng_.pick(kAmbient));
    end_line(out);

    const unsigned vertices = 6 + rng_.below(7);
    point_table(out, "SEC.VERTICES ", vertices, 3);

    const unsigned texture_vertices = 4 + rng_.below(9);
    point_table(out, "SEC.TEXVERTICES ", texture_vertices, 2);

    const unsigned surfaces = 4 + rng_.below(7);
    counted_line(out, "SEC.SURFACES ", surfaces);
    for (unsigned i = 0; i < surfaces; ++i)
        surface(out, glix_at);

    // Every 64th sector, numbered 63, 127 and so on, also gets one cog line.
    if (sector_ % 64 == 63) {
        line(out, "SEC.COGS 1");
        line(out, rng_.pick(kCogLines));
    }
    line(out, "");
    ++sector_;
}

void LevelGenerator::surface(std::string& out, std::vector<std::size_t>& glix_at)
{
    // The other kinds share what the GLIXs leave in their usual proportions;
    // at the usual GLIX share `kind` is the draw itself.
    std::uint32_t kind = rng_.below(1000);
    // A draw below glix_per_mille_ makes a GLIX (kind 0); any other draw is rescaled to run from
    // kUsualGlixPerMille up to 999, so the other kinds keep their usual shares of what is left.
    // With glix_per_mille_ at 200, a draw of 600 lands 400/800, halfway, into that range. At 1000
    // or more every draw is a GLIX, and the division is never reached.
    if (kind >= glix_per_mille_)
        kind = kUsualGlixPerMille
               + static_cast<std::uint32_t>(std::uint64_t{kind - glix_per_mille_}
                                            * (1000 - kUsualGlixPerMille) / (1000 - glix_per_mille_));
    else
        kind = 0;
    out.append(rng_.pick(kMaterials));
    // The offset of the first field after the material and its space, where the GLIX's "4 4 4" is
    // about to go; it is taken before anything more is appended and is relative to the chunk.
    const std::size_t fields_at = out.size() + 1;
    auto field = [&out](std::string_view value) {
        out += ' ';
        out.append(value);
    };
    auto number = [&out](long long value) {
        out += ' ';
        append_int(out, value);
    };
    // The adjoined sector is drawn from the sectors made so far, this one included, with the bound
    // capped at 50000.
    const long long other_sector
        = rng_.below(static_cast<std::uint32_t>(std::min<std::uint64_t>(sector_ + 1, 50000)));
    const long long other_surface = rng_.below(10);

    // Only this branch records an offset; solid walls and other kinds also begin with "4 4 4" but
    // are not patched, so the repaired level keeps them unchanged.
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

void patch_glixes(std::string& chunk, const std::vector<std::size_t>& glix_at)
{
    // Each replacement swaps five bytes for five, so the chunk's length and all later offsets stay
    // as they were.
    for (const std::size_t at : glix_at)
        chunk.replace(at, 5, "0 0 0");
}

LevelFacts write_level(const std::string& path, std::uint64_t target, std::uint32_t glix_per_mille)
{
    LevelGenerator generator(target, glix_per_mille);
    Fd out = open_write(path);
    Digest expected;
    std::string chunk;
    std::vector<std::size_t> glix_at;
    // Reserves a full chunk plus 64 KiB of slack for the last sector that carries the chunk past
    // kChunk.
    chunk.reserve(kChunk + 64 * 1024);
    while (generator.next(chunk, glix_at)) {
        check_interrupt();
        // The chunk is written as generated before it is patched, and only the patched text goes
        // into the digest; expected_digest is therefore that of the file after a correct repair,
        // at the same length.
        write_all(out.get(), chunk.data(), chunk.size(), path);
        patch_glixes(chunk, glix_at);
        expected.update(chunk.data(), chunk.size());
    }
    out.close_checked(path);
    LevelFacts facts = generator.facts();
    facts.expected_digest = expected.value();
    return facts;
}

std::string first_difference(const std::string& path, std::uint64_t target, std::uint32_t glix_per_mille)
{
    LevelGenerator generator(target, glix_per_mille);
    Fd in = open_read(path);
    std::string chunk;
    std::string actual;
    std::vector<std::size_t> glix_at;
    std::uint64_t offset = 0;
    std::uint64_t line_number = 1;
    while (generator.next(chunk, glix_at)) {
        patch_glixes(chunk, glix_at);
        actual.resize(chunk.size());
        // read_full may return fewer bytes at the end of the file, so only the bytes actually read
        // are compared.
        const std::size_t got = read_full(in.get(), actual.data(), actual.size(), path);
        const std::size_t same = static_cast<std::size_t>(
            std::mismatch(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got), actual.begin())
                .first
            - chunk.begin());
        if (same < chunk.size()) {
            line_number += static_cast<std::uint64_t>(
                std::count(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(same), '\n'));
            std::string where = "first difference at byte " + std::to_string(offset + same) + ", line "
                                + std::to_string(line_number) + "\n  expected: " + line_around(chunk, same);
            // When same equals got, the file ran out before the expected text ended.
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
    // After every expected chunk has matched, one more readable byte means the file is longer than
    // the level should be.
    if (read_full(in.get(), &extra, 1, path) == 1)
        return "the output has bytes past the expected end (" + std::to_string(offset) + " bytes)";
    // Reached only when every byte matched and the file ended exactly where the level does.
    return "no difference found on a second look";
}

std::uint64_t digest_file(const std::string& path, std::vector<char>& buffer, std::uint64_t& bytes)
{
    Fd in = open_read(path);
    Digest digest;
    bytes = 0;
    // Reads pieces of BUFFER's size until a read returns no bytes, adding each piece to the digest
    // and its length to BYTES, which starts from zero.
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

} // namespace glix_bench
