#include "host/records/control_text.h"

#include <algorithm>

#include "host/records/text_trim.h"

namespace pellora::state {

namespace {

// The length of the character that starts with `lead`, read loosely.
std::size_t loose_length(unsigned char lead) {
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

bool is_control(std::string_view ch) {
  const auto lead = static_cast<unsigned char>(ch[0]);
  if (lead < 0x20 || lead == 0x7F) return true;
  if (lead == 0xC2 && ch.size() == 2) {
    const auto second = static_cast<unsigned char>(ch[1]);
    return second >= 0x80 && second <= 0x9F;
  }
  return false;
}

// The cleaned text, built one character at a time up to the limit.
class Cleaned {
 public:
  explicit Cleaned(const ControlTextRule& rule) : rule_(rule) {}

  // Appends one character; false once the limit is passed (nothing more is taken).
  bool put(std::string_view ch) {
    if (chars_ == rule_.max_chars) {
      over_ = true;
      return false;
    }
    if (chars_ + 1 == rule_.max_chars) ellipsis_at_ = out_.size();
    out_.append(ch);
    ++chars_;
    return true;
  }

  // Appends every character of `text`.
  bool put_all(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t len = std::min(loose_length(static_cast<unsigned char>(text[i])), text.size() - i);
      if (!put(text.substr(i, len))) return false;
      i += len;
    }
    return true;
  }

  bool empty() const { return chars_ == 0; }

  std::string take() {
    if (over_ && rule_.ellipsis) {
      out_.resize(ellipsis_at_);
      out_ += "\u2026";
    }
    return std::move(out_);
  }

 private:
  const ControlTextRule& rule_;
  std::string out_;
  std::size_t chars_ = 0;
  std::size_t ellipsis_at_ = 0;  // the length of the first max_chars - 1 characters
  bool over_ = false;
};

}  // namespace

std::string control_text_clean(std::string_view text, const ControlTextRule& rule) {
  Cleaned out(rule);
  if (rule.max_chars == 0) return out.take();
  // White space held back until a character that is none comes: it is dropped at the end when
  // trimming, and written as one space when folding.
  const bool hold_white = rule.fold_white_space || rule.trim;
  std::string run;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = std::min(loose_length(static_cast<unsigned char>(text[i])), text.size() - i);
    std::string_view ch = text.substr(i, len);
    const std::size_t at = i;
    i += len;
    const bool control = is_control(ch);
    if (control && !rule.controls_as_spaces) continue;
    if (control) ch = " ";
    if (hold_white && (control || white_space_length(text, at, WhiteSpace::unicode) != 0)) {
      if (rule.trim && out.empty()) continue;  // leading
      if (rule.fold_white_space) {
        run.assign(1, ' ');
      } else {
        run.append(ch);
      }
      continue;
    }
    if (!out.put_all(run) || !out.put(ch)) return out.take();
    run.clear();
  }
  if (!rule.trim) out.put_all(run);
  return out.take();
}

std::string title_sanitize(std::string_view text, std::size_t max_chars) {
  ControlTextRule rule;
  rule.trim = true;
  rule.max_chars = max_chars;
  return control_text_clean(text, rule);
}

}  // namespace pellora::state
