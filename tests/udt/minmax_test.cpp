#include "udt/minmax.h"

#include <algorithm>
#include <deque>
#include <random>

#include "support/support.h"

namespace VYX_UDT {
namespace {

using Sample = CMinMax::Sample;
using Samples = std::array<Sample, 3>;

TEST(MinMax, MaximumKeepsSuccessorsAndAgesThemOut) {
    // Window 10. Each step: the sample fed, then the three samples the filter holds.
    const struct {
        Sample fed;
        Samples after;
    } steps[] = {
        {{0, 0}, {{{0, 0}, {0, 0}, {0, 0}}}},      // a fresh filter resets on its first sample
        {{1, 5}, {{{1, 5}, {1, 5}, {1, 5}}}},      // a new best resets
        {{2, 3}, {{{1, 5}, {1, 5}, {1, 5}}}},      // within a quarter window, nothing to refresh
        {{4, 3}, {{{1, 5}, {4, 3}, {4, 3}}}},      // past a quarter window, a second choice is taken
        {{7, 2}, {{{1, 5}, {4, 3}, {7, 2}}}},      // past half a window, a third choice
        {{12, 1}, {{{4, 3}, {7, 2}, {12, 1}}}},    // the best left the window: the rest move up
        {{18, 0}, {{{12, 1}, {18, 0}, {18, 0}}}},  // so did the second: two steps up
        {{29, 0}, {{{29, 0}, {29, 0}, {29, 0}}}},  // even the third is too old: start over
    };
    CMinMax filter;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.fed.t);
        EXPECT_EQ(filter.runningMax(10, step.fed.t, step.fed.v), step.after[0].v);
        EXPECT_EQ(filter.samples(), step.after);
    }
}

TEST(MinMax, MinimumHasAFixedWindowAndWrappingTimes) {
    CMinMax filter;
    filter.reset(0, 0xFFFFFFFF);
    EXPECT_EQ(filter.runningMin(10, 50'000), 50'000u);
    EXPECT_EQ(filter.runningMin(100, 60'000), 50'000u);
    EXPECT_EQ(filter.runningMin(200, 70'000), 50'000u);
    EXPECT_EQ(filter.runningMin(310, 80'000), 50'000u);  // 300 after the best: still inside
    EXPECT_EQ(filter.runningMin(311, 80'000), 60'000u);  // the best is out, its successor takes over
    EXPECT_EQ(filter.samples(), (Samples{{{100, 60'000}, {200, 70'000}, {311, 80'000}}}));
    EXPECT_EQ(filter.runningMin(312, 40'000), 40'000u);

    // Times are taken modulo 2^32: a step across the wrap is a short one.
    filter.reset(0xFFFFFFF0, 100);
    EXPECT_EQ(filter.runningMin(0x10, 200), 100u);
    EXPECT_EQ(filter.runningMin(0x200, 300), 300u);
}

// Against the plain definition, over random walks: the estimate is a sample from inside the window,
// so no better than the true windowed best, and never worse than the newest sample.
TEST(MinMax, EstimateStaysBetweenTheNewestSampleAndTheWindowedBest) {
    constexpr uint32_t kWindow = 40;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        CMinMax max_filter, min_filter;
        min_filter.reset(0, 0xFFFFFFFF);
        std::deque<Sample> fed;
        uint32_t t = 0;
        for (int i = 0; i < 2000; ++i) {
            t += static_cast<uint32_t>(random() % 4);
            const Sample sample{t, static_cast<uint32_t>(random() % 1000)};
            fed.push_back(sample);
            const uint32_t max_estimate = max_filter.runningMax(kWindow, sample.t, sample.v);
            const uint32_t min_estimate = min_filter.runningMin(sample.t, sample.v);
            while (t - fed.front().t > kWindow) fed.pop_front();

            uint32_t true_max = 0, quarter_max = 0;
            for (const Sample& s : fed) {
                true_max = std::max(true_max, s.v);
                if (t - s.t <= kWindow / 4) quarter_max = std::max(quarter_max, s.v);
            }
            ASSERT_GE(max_estimate, sample.v);
            ASSERT_LE(max_estimate, true_max);
            ASSERT_GE(max_estimate, quarter_max);
            ASSERT_LE(t - max_filter.samples()[0].t, kWindow);
            ASSERT_LE(min_estimate, sample.v);
            ASSERT_LE(t - min_filter.samples()[0].t, CMinMax::kMinWindow);
        }
    }
}

}  // namespace
}  // namespace VYX_UDT
