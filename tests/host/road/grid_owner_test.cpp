// Whose size the grid follows: claims by resize and by typing with a size, non-owners that are only
// remembered, the hold of a grid given at creation, and the keys of remote viewers.

#include <gtest/gtest.h>

#include "host/road/viewer_input.h"
#include "host/road/viewports.h"
#include "road.h"

namespace pellora::input_test {
namespace {

using sessions::ViewerKey;
using wire::GridEpoch;

TEST_F(InputRoad, TypingWithASizeTakesTheGridFromItsOwner) {
  {
    std::lock_guard lock(core_->remote_clients_lock);
    core_->remote_clients.by_client_id["conn-1"].device_id = "phone";
    core_->remote_clients.by_client_id["conn-2"];  // not authenticated yet
  }
  EXPECT_EQ(stream::remote_viewer_key(*core_, "conn-1"), "phone");
  EXPECT_EQ(stream::remote_viewer_key(*core_, "conn-2"), "conn-2");
  EXPECT_EQ(stream::remote_viewer_key(*core_, "conn-3"), "conn-3");

  auto& s = add_session("g");
  s.end_offset = 100;
  const auto t0 = now_;
  stream::desktop_session_resize(*core_, "a", "g", 120, 30, true);
  EXPECT_EQ(s.grid_owner, ViewerKey::desktop("a"));
  EXPECT_EQ(s.applied_grid, std::make_pair(std::uint16_t{120}, std::uint16_t{30}));
  EXPECT_EQ(s.grid_epochs.back(), (GridEpoch{100, 120, 30}));
  EXPECT_EQ(s.last_resize_at, t0);

  // A non-owner's size is only remembered.
  now_ += std::chrono::milliseconds(300);
  stream::remote_session_resize(*core_, "conn-1", "g", 90, 40, false);
  const ViewerKey phone = ViewerKey::remote("phone");
  ASSERT_TRUE(s.viewports.contains(phone));
  EXPECT_EQ(s.viewports.at(phone).cols, 90);
  EXPECT_TRUE(s.viewports.at(phone).remote);
  EXPECT_EQ(s.grid_owner, ViewerKey::desktop("a"));
  EXPECT_EQ(s.cols, 120);

  // Typing with a size through another connection of the same device claims the grid.
  s.end_offset = 250;
  now_ += std::chrono::milliseconds(300);
  stream::remote_session_input(*core_, "conn-1", "g", "x", std::make_pair(100, 50));
  EXPECT_EQ(s.grid_owner, phone);
  EXPECT_EQ(s.viewports.size(), 2u);
  EXPECT_EQ(s.viewports.at(phone).claimed_at, now_);
  EXPECT_EQ(s.viewports.at(phone).rows, 50);
  EXPECT_EQ(s.viewports.at(ViewerKey::desktop("a")).claimed_at, t0);
  EXPECT_FALSE(s.viewports.at(ViewerKey::desktop("a")).remote);
  EXPECT_EQ(s.grid_epochs, (std::vector<GridEpoch>{{0, 80, 24}, {100, 120, 30}, {250, 100, 50}}));
  EXPECT_EQ(sent("g"), std::vector<std::string>{"x"});

  // The owner's own size without a claim applies; the same size again changes nothing.
  stream::remote_session_resize(*core_, "conn-2", "g", 70, 20, false);
  stream::remote_session_resize(*core_, "conn-1", "g", 100, 50, false);
  stream::remote_session_resize(*core_, "conn-1", "g", 101, 50, false);
  EXPECT_EQ(s.cols, 101);

  EXPECT_EQ(grids_, (std::vector<std::pair<std::string, GridEpoch>>{
                        {"g", {100, 120, 30}}, {"g", {250, 100, 50}}, {"g", {250, 101, 50}}}));
  // Resizes with a claim count as interactions, the others do not.
  EXPECT_EQ(recalls_, (std::vector<Recall>{{"g", false, true},
                                           {"g", false, false},
                                           {"g", false, false},
                                           {"g", false, false},
                                           {"g", false, false},
                                           {"g", false, false}}));
  EXPECT_EQ(s.interaction_seq, 2u);
  EXPECT_TRUE(hooks_unlocked_);
}

TEST_F(InputRoad, AGridGivenAtCreationHoldsUntilAResizeRequest) {
  auto& s = add_session("h");
  s.grid_locked = true;
  s.notice_pending = true;
  stream::desktop_session_input(*core_, "a", "h", "ls\r", std::make_pair(100, 30));
  EXPECT_EQ(s.grid_owner, ViewerKey::desktop("a"));
  EXPECT_FALSE(s.applied_grid);
  EXPECT_EQ(s.cols, 80);
  EXPECT_TRUE(s.grid_locked);

  // Any viewer's request ends the hold; a non-owner still does not move the grid.
  stream::desktop_session_resize(*core_, "b", "h", 70, 20, false);
  EXPECT_FALSE(s.grid_locked);
  EXPECT_EQ(s.cols, 80);
  stream::desktop_session_input(*core_, "a", "h", "l", std::make_pair(100, 30));
  EXPECT_EQ(s.cols, 100);
  EXPECT_EQ(s.rows, 30);
  EXPECT_EQ(grids_, (std::vector<std::pair<std::string, GridEpoch>>{{"h", {0, 100, 30}}}));
  EXPECT_EQ(recalls_.front(), (Recall{"h", true, true}));
}

TEST_F(InputRoad, ClaimsClampAndStampTheResizeTime) {
  auto& s = add_session("c");
  std::lock_guard lock(core_->desktop_state_lock);
  EXPECT_FALSE(stream::viewport_claim_if(s, ViewerKey::desktop("a"), 0, 0, false, now_));
  EXPECT_TRUE(s.viewports.empty());
  EXPECT_EQ(stream::viewport_claim_if(s, ViewerKey::desktop("a"), 0, 0, true, now_),
            (GridEpoch{0, 2, 1}));
  EXPECT_EQ(stream::grid_owner_apply(s, ViewerKey::desktop("a"), 5000, 900, false, now_),
            (GridEpoch{0, 1600, 500}));
  EXPECT_EQ(s.last_resize_at, now_);
  EXPECT_FALSE(stream::tui_hold_resize(s));
  EXPECT_EQ(stream::viewer_key_text(ViewerKey::remote("a\"b")), "Remote(\"a\\\"b\")");
}

}  // namespace
}  // namespace pellora::input_test
