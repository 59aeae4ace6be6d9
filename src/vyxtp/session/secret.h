#pragma once

#include <algorithm>
#include <string_view>

#include "kernel/buffer.h"
#include "vyxtp/session/crypt.h"

namespace vyx {

// A key or a password, wiped before its memory is given back. False means that there is no memory.
class Secret {
public:
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { clear(); }

    // `size` zeros, to be filled in.
    [[nodiscard]] bool reset(size_t size) {
        clear();
        if (!storage_.resize(size)) return false;
        vyx_crypt_wipe(storage_);
        size_ = size;
        return true;
    }

    [[nodiscard]] bool assign(ByteView bytes) { return assign_padded(bytes, 0); }
    // The bytes then include a terminator.
    [[nodiscard]] bool assign_text(std::string_view text) { return assign_padded(as_bytes(text), 1); }

    void truncate(size_t size) { size_ = std::min(size, size_); }

    void clear() {
        vyx_crypt_wipe(storage_);
        storage_ = {};
        size_ = 0;
    }

    ByteSpan bytes() { return {storage_.data(), size_}; }
    ByteView bytes() const { return {storage_.data(), size_}; }
    bool empty() const { return size_ == 0; }
    // Only after assign_text.
    const char* text() const { return as_text(storage_).data(); }

private:
    bool assign_padded(ByteView bytes, size_t zeros) {
        if (!reset(bytes.size() + zeros)) return false;
        std::copy(bytes.begin(), bytes.end(), storage_.begin());
        return true;
    }

    Buffer storage_;
    size_t size_ = 0;
};

}  // namespace vyx
