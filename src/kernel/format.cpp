#include "kernel/format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <type_traits>

#include "kernel/text.h"

namespace vyx {
namespace {

// Wider than any line. It keeps a wild width from overflowing, or from padding for seconds.
constexpr int kMaxFieldWidth = 1 << 16;
constexpr int kNoPrecision = -1;
constexpr std::string_view kFlags = "-+ #0";

enum class Length { kChar, kShort, kPlain, kLong, kLongLong, kSize, kLongDouble };

struct LengthName {
    std::string_view name;
    Length length;
};

// A name comes before any that it starts with.
constexpr LengthName kLengthNames[] = {
    {"hh", Length::kChar}, {"h", Length::kShort},      {"ll", Length::kLongLong},
    {"l", Length::kLong},  {"I64", Length::kLongLong}, {"j", Length::kLongLong},
    {"z", Length::kSize},  {"t", Length::kSize},       {"L", Length::kLongDouble},
};

// Takes each conversion's argument itself, and hands it to snprintf in a form that every system knows.
class Formatter {
public:
    Formatter(std::span<char> out, std::string_view format, va_list arguments) : room_(out), format_(format) {
        va_copy(arguments_, arguments);
    }
    ~Formatter() { va_end(arguments_); }

    // Returns where the terminator is.
    char* run() {
        for (;;) {
            copy(take(format_.find('%')));
            const std::string_view rest = format_;
            if (skip("%") && convert()) continue;
            copy(rest);
            return room_.data();
        }
    }

private:
    std::string_view take(size_t count) {
        const std::string_view taken = format_.substr(0, count);
        format_.remove_prefix(taken.size());
        return taken;
    }

    bool skip(std::string_view prefix) {
        if (!format_.starts_with(prefix)) return false;
        format_.remove_prefix(prefix.size());
        return true;
    }

    int take_number() {
        if (skip("*")) return std::clamp(va_arg(arguments_, int), -kMaxFieldWidth, kMaxFieldWidth);
        int number = 0;
        for (char digit : take(format_.find_first_not_of("0123456789"))) {
            number = std::min(number * 10 + (digit - '0'), kMaxFieldWidth);
        }
        return number;
    }

    Length take_length() {
        for (const auto& [name, length] : kLengthNames) {
            if (skip(name)) return length;
        }
        return Length::kPlain;
    }

    // False when the conversion is unknown: from there on, so are the types of the arguments.
    bool convert() {
        flags_ = take(format_.find_first_not_of(kFlags));
        width_ = take_number();
        precision_ = skip(".") ? take_number() : kNoPrecision;
        const Length length = take_length();
        if (format_.empty()) return false;
        type_ = take(1).front();

        if (type_is("di")) {
            print(".*ll", precision_, next_integer<long long>(length));
        } else if (type_is("uoxX")) {
            print(".*ll", precision_, next_integer<unsigned long long>(length));
        } else if (type_is("fFeEgGaA")) {
            print_real(length);
        } else {
            return length == Length::kPlain && convert_plain();
        }
        return true;
    }

    bool convert_plain() {
        if (type_ == 's') print(".*", precision_, text_or_empty(va_arg(arguments_, const char*)));
        if (type_ == 'c') print("", va_arg(arguments_, int));
        if (type_ == 'p') print_pointer(va_arg(arguments_, const void*));
        if (type_ == '%') copy("%");
        return type_is("scp%");
    }

    // In glibc's form, where Windows would give all the digits of the width of a pointer in upper case.
    void print_pointer(const void* pointer) {
        char text[sizeof "0x" + 2 * sizeof pointer];
        if (pointer) {
            std::snprintf(text, sizeof text, "0x%llx",
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
        } else {
            std::snprintf(text, sizeof text, "(nil)");
        }
        type_ = 's';
        print(".*", kNoPrecision, static_cast<const char*>(text));
    }

    bool type_is(std::string_view types) const { return types.find(type_) != types.npos; }

    template <class Widest>
    Widest next_integer(Length length) {
        switch (length) {
            case Length::kChar:
                return next_as<Widest, signed char>();
            case Length::kShort:
                return next_as<Widest, short>();
            case Length::kPlain:
                return next_as<Widest, int>();
            case Length::kLong:
                return next_as<Widest, long>();
            case Length::kSize:
                return next_as<Widest, ptrdiff_t>();
            default:
                return next_as<Widest, long long>();
        }
    }

    // An argument of the width of `Signed` and the signedness of `Widest`.
    template <class Widest, class Signed>
    Widest next_as() {
        using Exact = std::conditional_t<std::is_signed_v<Widest>, Signed, std::make_unsigned_t<Signed>>;
        using Promoted = decltype(+Exact());
        return static_cast<Exact>(va_arg(arguments_, Promoted));
    }

    void print_real(Length length) {
        if (length == Length::kLongDouble) return print(".*L", precision_, va_arg(arguments_, long double));
        print(".*", precision_, va_arg(arguments_, double));
    }

    // Prints "%<flags>*<modifiers><type>".
    template <class... Values>
    void print(std::string_view modifiers, Values... values) {
        char conversion[sizeof "%-+ #0*.*lld"] = "%";
        char* end = std::copy_if(kFlags.begin(), kFlags.end(), conversion + 1,
                                 [&](char flag) { return flags_.find(flag) != flags_.npos; });
        *end++ = '*';
        *std::copy(modifiers.begin(), modifiers.end(), end) = type_;
        advance(std::max(std::snprintf(room_.data(), room_.size(), conversion, width_, values...), 0));
    }

    void copy(std::string_view text) { advance(text.copy(room_.data(), room_.size())); }

    void advance(size_t length) {
        room_ = room_.subspan(std::min(length, room_.size() - 1));
        room_.front() = '\0';
    }

    std::span<char> room_;     // starts at the terminator
    std::string_view format_;  // what is left of it
    va_list arguments_;

    // The conversion at hand.
    std::string_view flags_;
    int width_ = 0;
    int precision_ = kNoPrecision;
    char type_ = 0;
};

}  // namespace

size_t format_text(std::span<char> out, const char* format, va_list arguments) noexcept {
    return Formatter(out, text_or_empty(format), arguments).run() - out.data();
}

}  // namespace vyx
