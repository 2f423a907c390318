#include "pass_buffer.hpp"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace glix::detail {
namespace {

// A pass holds at most three blocks at once (the level's, the output's and a
// copy's); a few more cover passes run side by side.
constexpr std::size_t kKeptBlocks = 4;

struct KeptBlocks {
    KeptBlocks() { blocks.reserve(kKeptBlocks); } // giving a block back never allocates
    std::mutex mutex;
    std::vector<std::unique_ptr<char[]>> blocks;
};

KeptBlocks& kept_blocks()
{
    // Never destroyed: a pass on another thread may still give a block back at exit.
    static KeptBlocks* const kept = new KeptBlocks;
    return *kept;
}

std::unique_ptr<char[]> new_block(std::size_t size)
{
    if (size == kPassBlock) {
        KeptBlocks& kept = kept_blocks();
        const std::lock_guard<std::mutex> lock(kept.mutex);
        if (!kept.blocks.empty()) {
            std::unique_ptr<char[]> block = std::move(kept.blocks.back());
            kept.blocks.pop_back();
            return block;
        }
    }
    return std::make_unique_for_overwrite<char[]>(size);
}

} // namespace

PassBuffer::PassBuffer(std::size_t size) : data_(new_block(size)), size_(size) {}

PassBuffer::~PassBuffer() { give_back(); }

PassBuffer::PassBuffer(PassBuffer&& other) noexcept
    : data_(std::move(other.data_))
    , size_(std::exchange(other.size_, 0))
{
}

PassBuffer& PassBuffer::operator=(PassBuffer&& other) noexcept
{
    if (this != &other) {
        give_back();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void PassBuffer::grow(std::size_t size)
{
    if (size <= size_)
        return;
    std::unique_ptr<char[]> larger = new_block(size);
    if (size_ > 0)
        std::memcpy(larger.get(), data_.get(), size_);
    give_back();
    data_ = std::move(larger);
    size_ = size;
}

void PassBuffer::give_back()
{
    if (data_ == nullptr || size_ != kPassBlock)
        return;
    KeptBlocks& kept = kept_blocks();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.blocks.size() < kKeptBlocks)
        kept.blocks.push_back(std::move(data_));
    data_.reset();
}

} // namespace glix::detail
