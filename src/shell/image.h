#pragma once

#include <cstdint>
#include <vector>

namespace nim {

// Raw RGBA pixels, rows from the top, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

}  // namespace nim
