// Whole-string match of a POSIX extended regular expression, with the
// captured groups. (std::regex trips false warnings of g++ 12 under ASan.)
#pragma once

#include <regex.h>

#include <string>
#include <vector>

namespace tavrix_test {

inline bool ere_match(const std::string &text, const std::string &ere, std::vector<std::string> *groups = nullptr) {
  regex_t re;
  if (regcomp(&re, ("^(" + ere + ")$").c_str(), REG_EXTENDED) != 0) return false;
  regmatch_t m[10];
  bool ok = regexec(&re, text.c_str(), 10, m, 0) == 0;
  if (ok && groups) {
    groups->clear();
    // Group 1 is the whole wrapper; the caller's groups start at 2.
    for (size_t i = 2; i < 10 && m[i].rm_so >= 0; i++)
      groups->push_back(text.substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so));
  }
  regfree(&re);
  return ok;
}

}  // namespace tavrix_test
