#include "kernel/mem/stats.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <tuple>

namespace vyx {
namespace {

int figure(uint64_t value) {
    return static_cast<int>(std::min<uint64_t>(value, INT_MAX));
}

MemCounters operator+(MemCounters sum, const MemCounters& more) {
    sum.system_bytes += more.system_bytes;
    sum.carved_bytes += more.carved_bytes;
    sum.system_allocs += more.system_allocs;
    for (size_t kind = 0; kind < kMemKindCount; ++kind) {
        sum.used_bytes[kind] += more.used_bytes[kind];
        sum.block_allocs[kind] += more.block_allocs[kind];
    }
    return sum;
}

template <class Scale>
auto total_and_kinds(const PerMemKind& counts, Scale scale) {
    const auto [vyx, runtime, objects] = counts;
    return std::tuple(scale(vyx + runtime + objects), scale(vyx), scale(runtime), scale(objects));
}

// The eleven figures of one area, in the order of the line.
auto figures(const MemCounters& area, uint64_t interval_ms) {
    const auto per_second = [=](uint64_t count) {
        return figure(interval_ms > 0 ? count * 1000 / interval_ms : count);
    };
    return std::tuple_cat(std::tuple(figure(area.system_bytes), figure(area.carved_bytes)),
                          total_and_kinds(area.used_bytes, figure),
                          std::tuple(per_second(area.system_allocs)),
                          total_and_kinds(area.block_allocs, per_second));
}

}  // namespace

void write_stats_line(const MemStats& stats, std::span<char> out) {
    const auto print = [&](auto... values) {
        std::snprintf(out.data(), out.size(),
                      "sys_alc=%d, sys_use=%d, alc=%d(%d,%d,%d), sys_alc/s=%d, alc/s=%d(%d,%d,%d), "
                      "err_cnt=%d, checker_size=%d, "
                      "s_sys_alc=%d, s_sys_use=%d, s_alc=%d(%d,%d,%d), s_sys_alc/s=%d, s_alc/s=%d(%d,%d,%d), "
                      "m_sys_alc=%d, m_sys_use=%d, m_alc=%d(%d,%d,%d), m_sys_alc/s=%d, m_alc/s=%d(%d,%d,%d), "
                      "l_sys_alc=%d, l_sys_use=%d, l_alc=%d(%d,%d,%d), l_sys_alc/s=%d, l_alc/s=%d(%d,%d,%d)",
                      values...);
    };
    const auto of = [&](const MemCounters& area) { return figures(area, stats.interval_ms); };
    std::apply(print, std::tuple_cat(of(stats.small_pool + stats.medium_pool + stats.large_list),
                                     std::tuple(figure(stats.errors), figure(stats.checker_size)),
                                     of(stats.small_pool), of(stats.medium_pool), of(stats.large_list)));
}

}  // namespace vyx
