#pragma once
// The "window-geometry" thread: the move and resize samples of all windows share one stream, and
// after a quiet period the last one is reported, so a whole drag becomes one message.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "wire/ui_messages.h"

namespace pellora::app {

inline constexpr std::chrono::milliseconds kGeometryQuiet{500};

class GeometrySampler {
 public:
  using Report = std::function<void(const wire::ObservedWindow&)>;
  explicit GeometrySampler(Report report, std::chrono::milliseconds quiet = kGeometryQuiet);
  ~GeometrySampler();
  GeometrySampler(const GeometrySampler&) = delete;
  GeometrySampler& operator=(const GeometrySampler&) = delete;

  // Keeps the sample in place of any earlier one and restarts the quiet period; never blocks on
  // the report.
  void sample(const wire::ObservedWindow& observed);

 private:
  void run();
  Report report_;
  std::chrono::milliseconds quiet_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<wire::ObservedWindow> kept_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pellora::app
