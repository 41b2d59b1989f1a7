// Splitting text into lines, the one way the daemon's modules do it.
#pragma once

#include <string_view>

// Calls fn(line) for each line of text, without its '\n' (a last line
// without one counts too, an empty text has none) until fn returns false.
// False when fn stopped the walk.
template <class Fn>
bool qv_for_each_line(std::string_view text, Fn &&fn) {
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (!fn(text.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}
