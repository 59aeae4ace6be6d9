#include "kernel/text.h"

namespace vyx {

int vyx_strcat_bounded(std::string& destination, std::string_view source) {
    if (destination.size() + source.size() >= kBoundedTextSize) return -1;
    destination += source;
    return 0;
}

}  // namespace vyx
