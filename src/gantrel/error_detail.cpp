/*
 * Makes an error text short, single-line and free of credential wording by folding, then
 * redacting, then cutting.
 */
#include "gantrel/error_detail.h"

#include "wire/utf8.h"

namespace pellora::gantrel {

std::string safe_error_detail(std::string_view message) {
  std::string folded;
  bool pending_blank = false;
  for (char c : message) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (space) {
      // Blanks are held back until another character follows, so leading and trailing ones vanish.
      pending_blank = !folded.empty();
      continue;
    }
    if (pending_blank) folded += ' ';
    pending_blank = false;
    folded += c;
  }
  std::string lower = folded;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Searched before the cut, so a word past byte 180 still redacts; "author" matches too.
  for (std::string_view word : {"auth", "token", "password"}) {
    if (lower.find(word) != std::string::npos) return "authentication detail was redacted";
  }
  if (folded.size() <= kErrorDetailBytes) return folded;
  folded.resize(wire::utf8_cut_length(folded, kErrorDetailBytes));
  return folded + "\u2026";
}

}  // namespace pellora::gantrel
