#include "net/http_syntax.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <new>
#include <string>

#include "kernel/error.h"
#include "kernel/text.h"

namespace vyx {
namespace {

using Text = std::string_view;

constexpr uint16_t kDefaultPort = 80;
constexpr Text kScheme = "http://";
constexpr Text kProtocol = "HTTP/";
constexpr Text kContentLength = "Content-Length:";
constexpr Text kLineEnd = "\r\n";
constexpr Text kHeaderEnd = "\r\n\r\n";
constexpr Text kBlanks = " \t";

// Not tolower, which follows the host's locale.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_any_case(Text text, Text prefix) {
    return std::ranges::equal(text.substr(0, prefix.size()), prefix, {}, ascii_lower, ascii_lower);
}

// Removes and returns what comes before `position`: everything, for npos.
Text take(Text& text, size_t position) {
    const Text front = text.substr(0, position);
    text.remove_prefix(front.size());
    return front;
}

Text take_line(Text& text) {
    const Text line = take(text, text.find(kLineEnd));
    take(text, kLineEnd.size());
    return line;
}

Text trimmed(Text text) {
    take(text, text.find_first_not_of(kBlanks));
    return text.substr(0, text.find_last_not_of(kBlanks) + 1);
}

// Nothing unless the text is all digits and fits.
template <class Unsigned>
std::optional<Unsigned> decimal(Text text) {
    Unsigned value;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
    return value;
}

// `suffix` is what follows the host.
std::optional<uint16_t> parse_port(Text suffix) {
    if (suffix.empty()) return kDefaultPort;
    return suffix.starts_with(':') ? decimal<uint16_t>(suffix.substr(1)) : std::nullopt;
}

int parse_status(Text line) {
    take(line, line.find(' '));
    line = trimmed(line);
    return decimal<uint16_t>(line.substr(0, line.find_first_not_of("0123456789"))).value_or(0);
}

std::optional<size_t> parse_content_length(Text fields) {
    std::optional<size_t> length = 0;
    while (length && !fields.empty()) {
        const Text line = take_line(fields);
        if (!starts_with_any_case(line, kContentLength)) continue;
        length = decimal<size_t>(trimmed(line.substr(kContentLength.size())));
    }
    return length;
}

}  // namespace

std::optional<HttpUrl> parse_http_url(Text url) {
    if (!starts_with_any_case(url, kScheme)) return std::nullopt;
    url.remove_prefix(kScheme.size());
    Text authority = take(url, url.find('/'));

    const bool bracketed = authority.starts_with('[');
    const size_t host_end = authority.find(bracketed ? ']' : ':');
    if (bracketed && host_end == Text::npos) return std::nullopt;
    const Text field = take(authority, bracketed ? host_end + 1 : host_end);
    const Text host = bracketed ? field.substr(1, field.size() - 2) : field;

    const uint16_t port = parse_port(authority).value_or(0);
    if (host.empty() || port == 0) return std::nullopt;
    return HttpUrl{field, host, port, url.empty() ? "/" : url};
}

int format_http_post(const HttpUrl& url, ByteView body, Buffer& out) try {
    const std::string length = std::to_string(body.size());
    std::string header;
    for (Text piece :
         std::initializer_list<Text>{"POST", " ", url.path, " HTTP/1.1", "\r\nHost: ", url.host_field,
                                     "\r\nContent-Length: ", length, kHeaderEnd}) {
        if (vyx_strcat_bounded(header, piece) != 0) return VYXC_ERR_SERIALIZE;
    }
    return out.assign(as_bytes(header)) && out.append(body) ? 0 : VYXC_ERR_NO_MEMORY;
} catch (const std::bad_alloc&) {
    return VYXC_ERR_NO_MEMORY;
}

HttpResponse parse_http_response(ByteView received, size_t max_size) {
    const Text text = as_text(received);
    // The first piece to arrive may be shorter even than the protocol's name.
    if (!starts_with_any_case(text, kProtocol.substr(0, text.size()))) return {HttpResponse::kMalformed};
    const size_t header_end = text.find(kHeaderEnd);
    if (header_end == Text::npos) return {HttpResponse::kIncomplete};

    const size_t header_size = header_end + kHeaderEnd.size();
    Text header = text.substr(0, header_end);
    const int status = parse_status(take_line(header));
    const auto length = parse_content_length(header);
    if (!length || header_size > max_size || *length > max_size - header_size)
        return {HttpResponse::kMalformed};

    const auto body = ByteReader(received.subspan(header_size)).bytes(*length);
    if (!body) return {HttpResponse::kIncomplete};
    return {HttpResponse::kComplete, status, *body};
}

}  // namespace vyx
