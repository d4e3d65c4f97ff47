#pragma once
// With --exit-with-parent, standard input carries the parent's one-way signals: every byte is a
// network-change hint (at most one waits), and the end of input means the parent is gone.

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "lumbrel/node_config.h"
#include "overlay/notifier.h"

namespace pellora::lumbrel {

struct ParentSignals {
  explicit ParentSignals(const boost::asio::any_io_executor& ex) : changed(ex) {}
  // Read and written on the node's executor.
  bool shutdown = false;
  bool hint = false;
  overlay::Notifier changed;
  // Set by the watcher thread while a hint is on its way; keeps the queue to one entry.
  std::atomic<bool> hint_pending{false};
};

// The watcher's thread body: reads `fd` until its end and posts hints and the shutdown.
void node_watch_stdin(int fd, std::shared_ptr<ParentSignals> signals, boost::asio::any_io_executor ex);

}  // namespace pellora::lumbrel
