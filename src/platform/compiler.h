#pragma once

// Has the compiler check a printf format. MinGW would otherwise check it against the system's old dialect.
#if defined(__MINGW32__) && !defined(__clang__)
#define VYX_PRINTF_FORMAT(format_at, arguments_at) \
    __attribute__((format(gnu_printf, format_at, arguments_at)))
#else
#define VYX_PRINTF_FORMAT(format_at, arguments_at) __attribute__((format(printf, format_at, arguments_at)))
#endif
