#pragma once

// Buffers of kept bytes for the pass: never cleared (every byte read from one
// was written there first), and those of kPassBlock bytes are kept for the
// life of the process, so that a pack of levels faults their pages in once
// instead of once per level.

#include <cstddef>
#include <memory>

namespace glix::detail {

inline constexpr std::size_t kPassBlock = std::size_t{256} << 10;

class PassBuffer final {
public:
    explicit PassBuffer(std::size_t size = kPassBlock);
    ~PassBuffer();
    PassBuffer(PassBuffer&& other) noexcept;
    PassBuffer& operator=(PassBuffer&& other) noexcept;
    PassBuffer(const PassBuffer&) = delete;
    PassBuffer& operator=(const PassBuffer&) = delete;

    [[nodiscard]] char* data() { return data_.get(); }
    [[nodiscard]] const char* data() const { return data_.get(); }
    [[nodiscard]] std::size_t size() const { return size_; }
    char& operator[](std::size_t at) { return data_[at]; }
    const char& operator[](std::size_t at) const { return data_[at]; }

    // Grows to SIZE bytes (never shrinks), keeping the first size() bytes.
    void grow(std::size_t size);

private:
    void give_back();

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

} // namespace glix::detail
