/*
 * Checks the three operations on a grid epoch list, where an epoch gives a stream offset and the
 * grid in force from there on. Push and drop edit the list in place, while the lookup returns a
 * new one. The tests are tables of inputs and expected lists, and a failure prints the actual list
 * through epochs_text.
 */
#include "keeper/grid_epochs.h"

#include <gtest/gtest.h>

#include <vector>

#include "epoch_text.h"

namespace pellora::keeper {
namespace {

using List = std::vector<GridEpoch>;
using test_support::epochs_text;

TEST(GridEpochPush, FoldsSameOffsetAndSameGrid) {
  const struct {
    GridEpoch push;
    List after;
  } steps[] = {
      {{0, 100, 30}, {{0, 100, 30}}},                   // same offset: replaces {0, 80x24}
      {{500, 100, 30}, {{0, 100, 30}}},                 // same grid: nothing added
      {{500, 120, 40}, {{0, 100, 30}, {500, 120, 40}}},  // appended
      {{500, 100, 30}, {{0, 100, 30}}},                 // replaces, then equals the last: nothing
      {{600, 80, 24}, {{0, 100, 30}, {600, 80, 24}}},
      {{700, 100, 30}, {{0, 100, 30}, {600, 80, 24}, {700, 100, 30}}},  // back to an earlier grid
  };
  // One list is carried through all the steps, so each expected list depends on the pushes before
  // it and reordering the rows breaks them.
  List list{{0, 80, 24}};
  int n = 0;
  for (const auto& step : steps) {
    grid_epoch_push(list, step.push);
    EXPECT_EQ(list, step.after) << "step " << n << ": " << epochs_text(list);
    ++n;
  }
}

TEST(GridEpochPush, OntoAnEmptyList) {
  List list;
  grid_epoch_push(list, {42, 80, 24});
  EXPECT_EQ(list, (List{{42, 80, 24}}));
}

// The last epoch at or before the offset must stay, since it gives the grid of the bytes that
// follow: dropping before 1500 keeps the one at 1000 and removes only the one at 0.
TEST(GridEpochsDropBefore, KeepsTheEpochInForce) {
  const List three{{0, 80, 24}, {1000, 120, 40}, {2000, 100, 30}};
  const struct {
    List list;
    std::uint64_t offset;
    List after;
  } cases[] = {
      {three, 0, three},
      {three, 999, three},
      {three, 1000, {{1000, 120, 40}, {2000, 100, 30}}},
      {three, 1500, {{1000, 120, 40}, {2000, 100, 30}}},
      {three, 2000, {{2000, 100, 30}}},
      {three, 1'000'000, {{2000, 100, 30}}},
      {{{100, 80, 24}, {200, 90, 30}}, 50, {{100, 80, 24}, {200, 90, 30}}},  // none at or before
      {{}, 10, {}},
  };
  for (const auto& c : cases) {
    List list = c.list;
    grid_epochs_drop_before(list, c.offset);
    EXPECT_EQ(list, c.after) << "offset " << c.offset << ": " << epochs_text(list);
  }
}

// The first result entry always has offset 0, whatever the position, while later epochs keep their
// own offsets: position 1999 gives 120x40 at 0, then 100x30 still at 2000.
TEST(SpanListLookup, GridInForceThenLaterEpochs) {
  const List three{{0, 80, 24}, {1000, 120, 40}, {2000, 100, 30}};
  const struct {
    List list;
    std::uint64_t position;
    List result;
  } cases[] = {
      {three, 0, three},
      {three, 999, {{0, 80, 24}, {1000, 120, 40}, {2000, 100, 30}}},
      {three, 1000, {{0, 120, 40}, {2000, 100, 30}}},
      {three, 1999, {{0, 120, 40}, {2000, 100, 30}}},
      {three, 2000, {{0, 100, 30}}},
      {{{100, 80, 24}}, 50, {{0, 10, 5}, {100, 80, 24}}},  // defaults before the first epoch
      {{}, 7, {{0, 10, 5}}},
  };
  for (const auto& c : cases) {
    const List result = span_list_lookup(c.list, c.position, 10, 5);
    EXPECT_EQ(result, c.result) << "position " << c.position << ": " << epochs_text(result);
  }
}

}  // namespace
}  // namespace pellora::keeper
