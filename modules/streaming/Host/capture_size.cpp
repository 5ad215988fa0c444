// The capture's size rules: the crop of the client area and its fit to the session's maximum.

#include <algorithm>

#include "window_capture.hpp"

namespace zep {

bool cropOfClient(PictureSize client, PictureSize& crop) {
  if (client.width <= 15 || client.height <= 15) return false;
  crop.width = std::min(client.width & ~1u, 3840u);
  crop.height = std::min(client.height & ~1u, 2160u);
  return true;
}

PictureSize fitToMaximum(PictureSize crop, std::uint32_t maxWidth, std::uint32_t maxHeight) {
  if (maxWidth < 64 || maxHeight < 64) return crop;
  if (crop.width <= maxWidth && crop.height <= maxHeight) return crop;
  const double scale =
      std::min(static_cast<double>(maxWidth) / crop.width, static_cast<double>(maxHeight) / crop.height);
  auto side = [scale](std::uint32_t value) {
    const auto scaled = static_cast<std::uint32_t>(value * scale);
    return std::max(scaled & ~1u, 16u);
  };
  return PictureSize{side(crop.width), side(crop.height)};
}

}  // namespace zep
