#pragma once
// Where a point of a borderless window's client area falls: in the resize band along one of its
// edges or corners, or inside, where input belongs to the page.

#include <string_view>

namespace pellora::app {

enum class EdgeHit { None, Left, Right, Top, Bottom, TopLeft, TopRight, BottomLeft, BottomRight };

// The resize band's width along each edge, in pixels.
inline constexpr int kResizeBand = 8;

// The edge under client point (x, y) of a width x height client area. A maximised window and an
// empty area have no edges. The column is left when x < 8, right when x >= width - 8; the row is
// top when y < 8, bottom when y >= height - 8, and top wins when both hold.
EdgeHit hit_test(double x, double y, int width, int height, bool maximized);

// "left", "top-left", ... and "none"; for logs and tests.
std::string_view edge_hit_name(EdgeHit hit);

}  // namespace pellora::app
