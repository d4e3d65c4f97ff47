// The full-screen scan in the road's hook: the pump hands each chunk to the session's scanner.

#include "host/road/tui_scan.h"

#include "host/core/road_seams.h"
#include "host/model/pty_session.h"

namespace pellora::host {

void tui_road_install(RoadSeams& road) {
  road.tui_scan = [](HostCore&, sessions::LiveSession& s, std::string_view chunk,
                     std::chrono::steady_clock::time_point now) {
    return stream::tui_scan(s.tui, chunk, now, s.rows);
  };
}

}  // namespace pellora::host
