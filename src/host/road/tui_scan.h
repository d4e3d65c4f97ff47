#pragma once
// The scan of a session's output for its full-screen scanner, as the output pump passes each chunk
// in stream order. It follows the terminal modes that the input side reads: bracketed paste.

#include <string_view>

#include "host/model/session_stream.h"

namespace pellora::stream {

// Walks one chunk of output: a DEC private mode switch (ESC [ ? ... h or l, no other marker) that
// names 2004 among its first four parameters sets or clears `bracketed_paste`; the last switch
// wins. Operating-system commands (ESC ] up to BEL or ESC \) are passed over whole. A sequence cut
// off by the end of the chunk is ignored: the stream filter holds such a tail back for the next one.
void tui_scan_modes(TuiScanner& scanner, std::string_view text);

}  // namespace pellora::stream
