/*
 * Copies and compares file content block by block through one PassBuffer. Every read and write
 * uses an explicit offset counted from zero, so the files' current positions play no part.
 * copy_content stops at the first read or write error and treats a short read as the source having
 * changed. same_content splits the buffer into two halves, one for each file's block.
 */
#include "file_content.hpp"

#include "pass_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace glix::detail {

files::FileError copy_content(const files::File& from, files::File& to, std::uint64_t size,
                              const std::function<void()>& after_first_block)
{
    PassBuffer buffer;
    for (std::uint64_t offset = 0; offset < size;) {
        const std::size_t want
            = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, buffer.size()));
        const files::Result<std::size_t> got = from.read_at(offset, buffer.data(), want);
        if (!got)
            return got.error;
        // A short read means the source is now smaller than SIZE, so it reports changed with no
        // system code.
        if (got.value != want)
            return {files::FileErrc::changed, 0}; // shorter than it was
        if (const files::FileError error = to.write_at(offset, buffer.data(), got.value))
            return error;
        // Runs exactly once, after the first write succeeds. It never runs when SIZE is 0 or when
        // the first block fails.
        if (offset == 0 && after_first_block)
            after_first_block();
        offset += got.value;
    }
    return {};
}

bool same_content(const files::File& a, const files::File& b, std::uint64_t size)
{
    PassBuffer buffer; // one half for each file
    const std::size_t half = buffer.size() / 2;
    char* const left = buffer.data();
    char* const right = buffer.data() + half;
    for (std::uint64_t offset = 0; offset < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, half));
        const files::Result<std::size_t> got_left = a.read_at(offset, left, want);
        const files::Result<std::size_t> got_right = b.read_at(offset, right, want);
        // Any failed or short read counts as a difference, so a shrunken file never compares
        // equal.
        if (!got_left || !got_right || got_left.value != want || got_right.value != want
            || std::memcmp(left, right, want) != 0)
            return false;
        offset += want;
    }
    return true;
}

} // namespace glix::detail
