#pragma once
// The retained output of a live session and the two replay starting points inside it.
//
// RetainedText keeps the newest part of a session's output stream. Dropping its front is cheap: the
// dropped bytes stay in the buffer behind a start index until they outweigh the kept ones, so a
// session trimmed after every chunk does not move its whole history each time.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/mode_journal.h"

namespace pellora::stream {

class RetainedText {
 public:
  std::string_view view() const { return std::string_view(buffer_).substr(start_); }
  std::size_t size() const { return buffer_.size() - start_; }
  bool empty() const { return size() == 0; }
  char operator[](std::size_t i) const { return buffer_[start_ + i]; }

  void append(std::string_view bytes) { buffer_.append(bytes); }

  // Forgets the first n bytes (all of them when n is larger).
  void drop_front(std::size_t n) {
    start_ += n < size() ? n : size();
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    } else if (start_ >= 65536 && start_ > size()) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
  }

  void clear() {
    buffer_.clear();
    start_ = 0;
  }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// A replay starting point inside the retained text: the modes in force there and its byte position
// (always at a character boundary, never past the end of the text).
struct InlineView {
  ModeJournal journal;
  std::uint64_t applied = 0;
};

}  // namespace pellora::stream
