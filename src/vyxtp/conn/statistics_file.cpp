#include "vyxtp/conn/statistics_file.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "kernel/file.h"
#include "platform/file.h"

namespace vyx {
namespace {

constexpr std::string_view kFileName = "client_statistics";
constexpr size_t kPathSize = 4096;  // with the terminator

std::array<uint8_t, 8> record_header(size_t body_length) {
    std::array<uint8_t, 8> header = {0x00, 0x08, 0x00, 0x00};
    write_big_endian(ByteSpan(header).last<4>(), body_length);
    return header;
}

bool append_stored_form(Buffer& out, ByteView bytes) {
    return std::ranges::all_of(bytes, [&](const uint8_t& byte) {
        return out.append(byte == '\n' ? as_bytes("\r\n") : ByteView(&byte, 1));
    });
}

}  // namespace

std::optional<std::string> statistics_file_path(std::string_view work_dir) {
    std::string path(work_dir);
    std::ranges::replace(path, '\\', '/');
    if (!path.ends_with('/')) path += '/';
    path += kFileName;
    if (path.size() >= kPathSize) return std::nullopt;
    return path;
}

void statistics_file_append(const std::string& path, ByteView body) noexcept {
    // Put together first and written in one piece: half a record would hide all those behind it.
    Buffer stored;
    if (!append_stored_form(stored, record_header(body.size())) || !append_stored_form(stored, body)) return;
    if (const auto file = platform::file_open(path.c_str(), platform::FileMode::kAppend)) {
        std::fwrite(stored.data(), 1, stored.size(), file.get());
    }
}

std::optional<Buffer> statistics_file_take(const std::string& path) {
    // Records that were handed over and also stayed would be uploaded again every day, and each upload that
    // fails and writes them back would double the file.
    Buffer stored;
    if (!vyx_file_read_all(path.c_str(), stored) || !platform::file_remove(path.c_str())) return std::nullopt;
    return stored;
}

}  // namespace vyx
