// The search window of a pixel, confined to the image before it is walked.
#ifndef MEXDIST_DISTORTION_SEARCH_WINDOW_H
#define MEXDIST_DISTORTION_SEARCH_WINDOW_H

#include <algorithm>
#include <cstdint>

// Positions xFirst..xLast by yFirst..yLast, both inclusive. The bounds are
// 64-bit, so no radius can overflow them; a negative radius leaves the window
// empty (first > last).
struct SearchWindow {
    std::int64_t xFirst, xLast, yFirst, yLast;
};

inline SearchWindow searchWindow(std::uint32_t x, std::uint32_t y, std::uint32_t rows,
                                 std::uint32_t cols, std::int32_t radius) {
    return {std::max<std::int64_t>(0, std::int64_t(x) - radius),
            std::min<std::int64_t>(std::int64_t(rows) - 1, std::int64_t(x) + radius),
            std::max<std::int64_t>(0, std::int64_t(y) - radius),
            std::min<std::int64_t>(std::int64_t(cols) - 1, std::int64_t(y) + radius)};
}

#endif
