// A picture of a window as a test took it from the outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarn::testing {

// What a window shows, one 0xRRGGBB value a pixel, row by row.
struct WindowImage {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + x]; }
};

}  // namespace zarn::testing
