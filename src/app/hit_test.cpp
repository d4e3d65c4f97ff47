/*
 * Sorts a point into one of three columns and three rows, then reads the edge or corner from a
 * table; the names are a plain switch.
 */
#include "app/hit_test.h"

namespace pellora::app {

EdgeHit hit_test(double x, double y, int width, int height, bool maximized) {
  if (maximized || width <= 0 || height <= 0) return EdgeHit::None;
  enum { Start, Middle, End };
  // Start is tested first, so it wins where the bands overlap: at width 10, x = 5 is Start
  // although 5 >= 2.
  const int column = x < kResizeBand ? Start : x >= width - kResizeBand ? End : Middle;
  const int row = y < kResizeBand ? Start : y >= height - kResizeBand ? End : Middle;
  // Row comes first, and the enum order must match the table: x = 3, y = 50 in 100 x 100 reads
  // [1][0], Left.
  static constexpr EdgeHit table[3][3] = {
      {EdgeHit::TopLeft, EdgeHit::Top, EdgeHit::TopRight},
      {EdgeHit::Left, EdgeHit::None, EdgeHit::Right},
      {EdgeHit::BottomLeft, EdgeHit::Bottom, EdgeHit::BottomRight},
  };
  return table[row][column];
}

std::string_view edge_hit_name(EdgeHit hit) {
  switch (hit) {
    case EdgeHit::Left: return "left";
    case EdgeHit::Right: return "right";
    case EdgeHit::Top: return "top";
    case EdgeHit::Bottom: return "bottom";
    case EdgeHit::TopLeft: return "top-left";
    case EdgeHit::TopRight: return "top-right";
    case EdgeHit::BottomLeft: return "bottom-left";
    case EdgeHit::BottomRight: return "bottom-right";
    case EdgeHit::None: break;
  }
  return "none";
}

}  // namespace pellora::app
