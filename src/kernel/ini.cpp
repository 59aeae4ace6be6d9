#include "kernel/ini.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "kernel/file.h"

namespace vyx {
namespace {

constexpr size_t kShortestHeader = 3;  // two brackets and something between them

// Not isgraph(): that follows the host's locale, and may take the bytes of a non-ASCII letter for blanks.
bool is_blank(char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '\x7F';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view take_line(std::string_view& text) {
    const std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(line.size() + 1, text.size()));
    return trim(line);
}

// All the text behind the section's header.
std::optional<std::string_view> find_section(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        const std::string_view line = take_line(text);
        if (!line.starts_with('[')) continue;
        if (line.size() < kShortestHeader || !line.ends_with(']')) break;
        if (trim(line.substr(1, line.size() - 2)) == name) return text;
    }
    return std::nullopt;
}

std::optional<std::string_view> find_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::string_view line = take_line(text);
        if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
        const size_t equals = line.find('=');
        if (line.starts_with('[') || equals == line.npos || equals == 0) break;
        if (trim(line.substr(0, equals)) == key) return trim(line.substr(equals + 1));
    }
    return std::nullopt;
}

}  // namespace

const char* vyx_file_read_ini_string(const char* path, const char* section, const char* key,
                                     const char* fallback, std::span<char> buffer) {
    Buffer content;
    if (!vyx_file_read_all(path, content)) return fallback;
    const auto lines = find_section(as_text(content), section);
    const auto value = lines ? find_value(*lines, key) : std::nullopt;
    if (!value) return fallback;
    if (value->size() >= buffer.size()) return nullptr;
    *std::copy(value->begin(), value->end(), buffer.begin()) = '\0';
    return buffer.data();
}

}  // namespace vyx
