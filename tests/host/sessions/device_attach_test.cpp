// The device side of attach, viewport release and history on sessions held in memory with a clock
// moved by hand: the replies' JSON, who owns the grid after a device attaches or leaves, and when a
// reply says that older output is kept.

#include <gtest/gtest.h>

#include "host/remote/server_message.h"
#include "host/road/viewer_input.h"
#include "host/road/viewports.h"
#include "host/sessions/device_attach.h"
#include "host/sessions/session_ops.h"
#include "road.h"

namespace pellora::input_test {
namespace {

using sessions::ViewerKey;
using wire::GridEpoch;

// Compares whole texts, so a moved key, an added key or a changed escape fails the test.
TEST(DeviceReplies, JsonKeepsTheDeclaredKeyOrder) {
  // Fields without a value split in two kinds here: segments, endOffset and streamId are still
  // written, while startOffset and historyStart are left out.
  remote::SessionBuffer unknown;
  unknown.request_id = "r";
  unknown.session_id = "x";
  EXPECT_EQ(remote::server_message_text(unknown),
            R"({"type":"session.buffer","requestId":"r","sessionId":"x","segments":[],"endOffset":0,"streamId":""})");

  remote::SessionBuffer both = unknown;
  both.segments = {{"a\x1b[m", 80, 24}, {"", 100, 30}};
  both.end_offset = 40;
  // Set after end_offset and written after endOffset, but historyStart still comes last, behind
  // streamId.
  both.start_offset = 12;
  both.stream_id = "s-1";
  both.history_start = 3;
  EXPECT_EQ(remote::server_message_text(both),
            R"({"type":"session.buffer","requestId":"r","sessionId":"x","segments":[{"cols":80,"rows":24,"data":"a\u001b[m"},{"cols":100,"rows":30,"data":""}],"endOffset":40,"startOffset":12,"streamId":"s-1","historyStart":3})");

  // This message puts startOffset before endOffset, the reverse of the buffer reply, so the two
  // types cannot share one key order.
  remote::SessionHistory history;
  history.request_id = "h";
  history.session_id = "x";
  history.segments = {{"abc", 120, 30}};
  history.start_offset = 5;
  history.end_offset = 8;
  history.stream_id = "s-1";
  EXPECT_EQ(remote::server_message_text(history),
            R"({"type":"session.history","requestId":"h","sessionId":"x","segments":[{"cols":120,"rows":30,"data":"abc"}],"startOffset":5,"endOffset":8,"streamId":"s-1"})");
}

TEST_F(InputRoad, DeviceAttachClaimsOnlyWithClaimAndReleaseHandsTheGridBack) {
  {
    std::lock_guard lock(core_->remote_clients_lock);
    // Viewports are keyed by the device, not the connection: calls name "conn-1", and the viewer
    // they act for is "phone".
    core_->remote_clients.by_client_id["conn-1"].device_id = "phone";
  }
  auto& s = add_session("g");
  // A new grid takes effect at the current end of output, so the epochs expected below start at
  // 100.
  s.end_offset = 100;
  stream::desktop_session_resize(*core_, "a", "g", 120, 30, true);
  // The resize above is only setup. Clearing both records lets the counts below cover the device's
  // calls alone.
  grids_.clear();
  recalls_.clear();

  now_ += std::chrono::milliseconds(100);
  // Without a claim the device's 80x24 is not even recorded as a viewport, so it cannot inherit
  // the grid later.
  sessions::remote_session_attach(*core_, "conn-1", "g", 80, 24, false);
  EXPECT_FALSE(s.viewports.contains(ViewerKey::remote("phone")));
  EXPECT_EQ(s.grid_owner, ViewerKey::desktop("a"));
  EXPECT_TRUE(grids_.empty());
  EXPECT_EQ(recalls_.size(), 1u);  // viewed, claim or not

  // With the claim the viewport is recorded, the phone owns the grid, and one broadcast carries
  // its size.
  sessions::remote_session_attach(*core_, "conn-1", "g", 80, 24, true);
  EXPECT_EQ(s.grid_owner, ViewerKey::remote("phone"));
  ASSERT_EQ(grids_.size(), 1u);
  EXPECT_EQ(grids_[0].second, (GridEpoch{100, 80, 24}));

  // The window's viewport stayed recorded while the phone owned the grid, so the release can fall
  // back to it and its 120x30 is broadcast again.
  sessions::remote_release_viewport(*core_, "conn-1", "g");
  EXPECT_FALSE(s.viewports.contains(ViewerKey::remote("phone")));
  EXPECT_EQ(s.grid_owner, ViewerKey::desktop("a"));
  ASSERT_EQ(grids_.size(), 2u);
  EXPECT_EQ(grids_[1].second, (GridEpoch{100, 120, 30}));

  // Unknown sessions change nothing and are not viewed.
  sessions::remote_session_attach(*core_, "conn-1", "nope", 80, 24, true);
  sessions::remote_release_viewport(*core_, "conn-1", "nope");
  EXPECT_EQ(grids_.size(), 2u);
  // Two attaches to a known session make two. Neither the release nor the unknown session adds
  // one.
  EXPECT_EQ(recalls_.size(), 2u);
}

TEST_F(InputRoad, ReassigningErasesTheDepartedViewportsAndTwiceIsHarmless) {
  auto& s = add_session("g");
  s.end_offset = 10;
  stream::desktop_session_resize(*core_, "a", "g", 120, 30, true);
  now_ += std::chrono::milliseconds(100);
  // No claim: "b" records its 90x20 but leaves the grid with "a", which makes it the one viewer
  // left to inherit.
  stream::desktop_session_resize(*core_, "b", "g", 90, 20, false);
  std::optional<GridEpoch> first;
  std::optional<GridEpoch> second;
  {
    // Held across both calls, since they change the session's viewports and owner directly.
    host::NamedGuard guard(core_->desktop_state_lock);
    first = stream::reassign_grid_owner(s, {ViewerKey::desktop("a")}, now_);
    // "a" is already gone and "b" already owns the grid, so nothing changes and no epoch comes
    // back. A caller can therefore repeat the call without causing a second broadcast.
    second = stream::reassign_grid_owner(s, {ViewerKey::desktop("a")}, now_);
  }
  EXPECT_FALSE(s.viewports.contains(ViewerKey::desktop("a")));
  EXPECT_EQ(s.grid_owner, ViewerKey::desktop("b"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->cols, 90);
  EXPECT_FALSE(second.has_value());
}

TEST_F(InputRoad, AFailedWindowAttachStillBroadcastsTheGridItsClaimChanged) {
  auto& s = add_session("g", "p");
  s.end_offset = 40;
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    // The session belongs to project "p", so "client" may attach to it and "second", registered
    // for "q", may not.
    core_->desktop_state.windows.project_by_label["client"] = "p";
    core_->desktop_state.windows.project_by_label["second"] = "q";
  }
  stream::desktop_session_resize(*core_, "client", "g", 120, 30, true);
  grids_.clear();

  // The claim is applied before the project check fails, so this call returns an error and still
  // changes the grid to 100x40. Without the broadcast the other viewers would go on drawing at
  // 120x30.
  const auto failed = sessions::desktop_session_attach(*core_, "second", "g", 100, 40, true,
                                                       std::nullopt, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Terminal session moved to another project window.");
  // The claim stays, and the other viewers hear of the grid it set.
  EXPECT_EQ(s.grid_owner, ViewerKey::desktop("second"));
  ASSERT_EQ(grids_.size(), 1u);
  EXPECT_EQ(grids_[0], std::make_pair(std::string("g"), GridEpoch{40, 100, 40}));

  // An unregistered window fails before anything happens.
  const auto unknown = sessions::desktop_session_attach(*core_, "gone", "g", 90, 20, true,
                                                        std::nullopt, std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Terminal window is no longer registered with the host.");
  // Still the one broadcast from before: the 90x20 asked for here never reached the session.
  EXPECT_EQ(grids_.size(), 1u);
  EXPECT_EQ(s.grid_owner, ViewerKey::desktop("second"));
}

TEST_F(InputRoad, AttachSnapshotSaysWhenOlderOutputIsKept) {
  auto& s = add_session("g");
  s.stream_id = "stream-g";
  const std::string text = "one\r\ntwo\r\nthree\r\n";
  s.text.append(text);
  // The text is 17 bytes (5 + 5 + 7), so it covers offsets 1000 to 1017.
  s.end_offset = 1000 + text.size();
  struct Case {
    const char* what;
    std::uint64_t view_at;
    std::optional<std::uint64_t> from;
    std::optional<std::uint64_t> history_start;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"whole read from the text's start", 0, std::nullopt, std::nullopt, text},
      {"whole read from a later view", 5, std::nullopt, 1000, "two\r\nthree\r\n"},
      {"incremental read", 0, 1010, 1000, "three\r\n"},
  };
  for (const Case& c : cases) {
    // This counts from the start of the retained text, unlike from, which is an absolute stream
    // offset. A value of 5 skips "one\r\n" and starts the whole read at 1005.
    s.history_view.applied = c.view_at;
    // An offset means something only within the stream it was counted in, so the stream id goes
    // along whenever from is given.
    const auto reply = sessions::session_attach_snapshot(
        *core_, "r", "g", c.from, c.from ? std::optional<std::string>("stream-g") : std::nullopt,
        false);
    // Set when the reply starts later than the retained text does: 1005 and 1010 both lie past
    // 1000, so both report 1000. A read from the very start leaves nothing older to report.
    EXPECT_EQ(reply.history_start, c.history_start) << c.what;
    // Only an incremental reply carries a start, and it is the offset asked for. From 1010 the
    // data starts 10 bytes in, at "three".
    EXPECT_EQ(reply.start_offset, c.from) << c.what;
    EXPECT_EQ(reply.stream_id, "stream-g") << c.what;
    std::string data;
    for (const auto& segment : reply.segments) data += segment.text;
    EXPECT_EQ(data, c.data) << c.what;
  }
  // An unknown session is answered with an ordinary empty reply, not an error, and the offset
  // asked for is not echoed back.
  const auto missing = sessions::session_attach_snapshot(*core_, "r", "x", 5, "stream-g", true);
  EXPECT_EQ(remote::server_message_text(missing),
            R"({"type":"session.buffer","requestId":"r","sessionId":"x","segments":[],"endOffset":0,"streamId":""})");
}

TEST_F(InputRoad, HistoryReplyReadsTheWholeRetainedText) {
  auto& s = add_session("g");
  s.stream_id = "stream-g";
  s.text.append("abc\x1b[?1049h\x1b[1;1HXX\x1b[1;1HYY");
  s.end_offset = 500;
  // The view starts behind "abc". The history reply must ignore that and begin at the first
  // retained byte, or the device could never fetch the older part.
  s.history_view.applied = 3;
  const auto reply = sessions::session_history_reply(*core_, "h", "g");
  ASSERT_TRUE(reply.has_value());
  // The text has 27 bytes, so the reply starts at 473. The offsets describe the raw output, even
  // though the data sent for it is shorter.
  EXPECT_EQ(reply->start_offset, 500 - s.text.view().size());
  EXPECT_EQ(reply->end_offset, 500u);
  std::string data;
  for (const auto& segment : reply->segments) data += segment.text;
  // YY lands on the same cells as XX, so the first drawing and its cursor move are dropped. The
  // switch to the alternate screen stays.
  EXPECT_EQ(data, "abc\x1b[?1049h\x1b[1;1HYY");

  const auto missing = sessions::session_history_reply(*core_, "h", "nope");
  // Here an unknown session is an error, where the attach snapshot gives an empty reply.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Terminal session not found.");
}

TEST_F(InputRoad, ADevicesAttachSnapshotHasTheWindowsAttachSegments) {
  auto& s = add_session("g", "p");
  s.stream_id = "stream-g";
  // Alternate-screen output that compaction shortens, across a grid change.
  const std::string text =
      "$ top\r\n\x1b[?1049h\x1b[20l\x1b[1;1HXXXX\x1b[1;1HYYYY\x1b[2;1Hmore\x1b[1;1HZZZZ";
  s.text.append(text);
  s.end_offset = 300 + text.size();
  // The first 7 bytes are "$ top\r\n", so the grid changes exactly where the alternate screen is
  // entered.
  s.grid_epochs = {GridEpoch{300, 80, 24}, GridEpoch{300 + 7, 100, 30}};
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.windows.project_by_label["client"] = "p";
  }
  // Attaches without a claim and at the size of the last epoch, so this read gives the session no
  // cause to change grid before the device's read.
  const auto record = sessions::desktop_session_attach(*core_, "client", "g", 100, 30, false,
                                                       std::nullopt, std::nullopt);
  ASSERT_TRUE(record.has_value()) << record.error();
  const auto reply = sessions::session_attach_snapshot(*core_, "r", "g", std::nullopt,
                                                       std::nullopt, false);
  std::vector<stream::ReplaySegment> window;
  for (const auto& segment : (*record)["segments"]) {
    // The record is JSON with its own key names. Rebuilding the segments in the order text,
    // columns, rows lets both reads be compared as the same type.
    window.push_back({segment["data"], segment["cols"], segment["rows"]});
  }
  // Compares the cuts and grids as well as the text, so a device replays the output in the same
  // pieces as a window.
  EXPECT_EQ(reply.segments, window);
  EXPECT_EQ(reply.end_offset, (*record)["endOffset"]);
  EXPECT_EQ(reply.stream_id, (*record)["streamId"]);
  // The read was compacted: the first drawing is overwritten.
  std::string data;
  for (const auto& segment : reply.segments) data += segment.text;
  EXPECT_EQ(data.find("XXXX"), std::string::npos);
  EXPECT_NE(data.find("ZZZZ"), std::string::npos);
  // "more" sits on row 2, which no later frame draws over, so compaction must keep it although it
  // came before the last frame.
  EXPECT_NE(data.find("more"), std::string::npos);
}

}  // namespace
}  // namespace pellora::input_test
