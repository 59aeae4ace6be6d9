// The directory cache file, as read back at start-up. The input's records are plain: they are scrambled
// here first, so that the fuzzer mutates fields and not the transform's output.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/worker/kvr_cache.h"

using namespace vyx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image(data, data + size);
    if (image.size() > kKvrCacheHeaderSize) {
        kvr_cache_scramble(ByteSpan(image).subspan(kKvrCacheHeaderSize));
    }
    const auto table = kvr_cache_decode(image);
    if (!table) return 0;
    // What was read is sound, so it is written and read back as it stands.
    Buffer written;
    if (!kvr_cache_encode(*table, written)) return 0;
    const auto again = kvr_cache_decode(written);
    if (!again || again->count != table->count || again->current != table->current) std::abort();
    Buffer rewritten;
    if (!kvr_cache_encode(*again, rewritten)) return 0;
    if (ByteView(rewritten).size() != ByteView(written).size() ||
        !std::equal(written.data(), written.data() + written.size(), rewritten.data())) {
        std::abort();
    }
    return 0;
}
