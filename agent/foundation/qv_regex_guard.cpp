#include "qv_regex_guard.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The end of the bracket expression that starts at p ('['), or null when it
// does not end.
const char *bracket_end(const char *p) {
  ++p;
  if (*p == '^') ++p;
  if (*p == ']') ++p;  // a leading ']' is literal
  while (*p && *p != ']') {
    if (p[0] == '[' && (p[1] == ':' || p[1] == '=' || p[1] == '.')) {
      char kind = p[1];
      const char *close = p + 2;
      while (*close && !(close[0] == kind && close[1] == ']')) ++close;
      if (!*close) return nullptr;
      p = close + 2;
      continue;
    }
    ++p;
  }
  return *p ? p : nullptr;
}

}  // namespace

bool qv_regex_has_backreference(const char *pattern) {
  if (!pattern) return false;
  for (const char *p = pattern; *p; ++p) {
    if (*p == '\\') {
      if (p[1] >= '1' && p[1] <= '9') return true;
      if (!p[1]) return false;
      ++p;
    } else if (*p == '[') {
      const char *end = bracket_end(p);
      if (!end) return false;  // regcomp refuses it anyway
      p = end;
    }
  }
  return false;
}

namespace {

// Items of a part of the expression written out; saturates far above every
// limit, so that no product overflows.
struct Size {
  uint64_t items = 0, optional = 0;
};
constexpr uint64_t kSaturated = uint64_t(1) << 40;
uint64_t sat(uint64_t v) { return v > kSaturated ? kSaturated : v; }
Size operator+(Size a, Size b) { return {sat(a.items + b.items), sat(a.optional + b.optional)}; }

// One open group (or the whole expression): its finished branches, the
// branch being read, and the last atom of it (what a repetition applies to).
struct Frame {
  Size branches, branch, last;
  uint64_t alternatives = 0;
  bool have_last = false;

  void add(Size atom) {
    if (have_last) branch = branch + last;
    last = atom;
    have_last = true;
  }
  void end_branch() {
    if (have_last) branch = branch + last;
    branches = branches + branch;
    branch = last = Size();
    have_last = false;
  }
  // The group as one atom: its branches, and each '|' an optional item.
  Size close() {
    end_branch();
    return branches + Size{alternatives, alternatives};
  }
};

// `body` repeated: `copies` written out, `optional_copies` of them optional,
// and the operator itself.
Size repeated(Size body, uint64_t copies, uint64_t optional_copies) {
  return {sat(body.items * copies + 1), sat(body.optional * copies + optional_copies)};
}

// The bound {m}, {m,}, {m,n} or {,n} (the C library reads it as {0,n}) at
// p ('{'): its '}', or null when it is none (the brace is then an ordinary
// character or a syntax error).
const char *parse_bound(const char *p, unsigned long *low, unsigned long *high, bool *open) {
  const char *q = p + 1;
  auto number = [&q](unsigned long *v) {
    if (*q < '0' || *q > '9') return false;
    *v = 0;
    while (*q >= '0' && *q <= '9') {
      if (*v < 100000) *v = *v * 10 + static_cast<unsigned long>(*q - '0');
      ++q;
    }
    return true;
  };
  if (*q == ',') *low = 0;
  else if (!number(low)) return nullptr;
  *open = false;
  *high = *low;
  if (*q == ',') {
    ++q;
    if (!number(high)) *open = true;
  }
  return *q == '}' ? q : nullptr;
}

// Sizes of the written-out expression; false (and *bound set) at a bound
// above QV_REGEX_MAX_BOUND. What regcomp refuses anyway is counted as it
// comes.
bool written_out(const char *pattern, Size *total, unsigned long *bound) {
  std::vector<Frame> stack(1);
  for (const char *p = pattern; *p; ++p) {
    Frame &f = stack.back();
    switch (*p) {
      case '\\':
        f.add({1, 0});
        if (p[1]) ++p;
        break;
      case '[': {
        f.add({1, 0});
        const char *end = bracket_end(p);
        if (!end) {
          *total = Size();
          return true;
        }
        p = end;
        break;
      }
      case '(': stack.emplace_back(); break;
      case ')':
        if (stack.size() == 1) {
          f.add({1, 0});
        } else {
          Size group = f.close();
          stack.pop_back();
          stack.back().add(group);
        }
        break;
      case '|':
        f.end_branch();
        f.alternatives++;
        break;
      case '*':
      case '?':
        if (f.have_last) f.last = repeated(f.last, 1, 1);
        else f.add({1, 0});
        break;
      case '+':
        if (f.have_last) f.last = repeated(f.last, 2, 1);  // x+ is x x*
        else f.add({1, 0});
        break;
      case '{': {
        unsigned long low, high;
        bool open;
        const char *end = parse_bound(p, &low, &high, &open);
        if (!end || !f.have_last) {
          f.add({1, 0});
          break;
        }
        if (low > QV_REGEX_MAX_BOUND || high > QV_REGEX_MAX_BOUND) {
          *bound = low > high ? low : high;
          return false;
        }
        if (open) f.last = repeated(f.last, low + 1, 1);  // x{m,} is m copies and x*
        else if (high >= low) f.last = repeated(f.last, high, high - low);
        p = end;
        break;
      }
      default: f.add({1, 0}); break;
    }
  }
  while (stack.size() > 1) {  // an unclosed group, which regcomp refuses
    Size group = stack.back().close();
    stack.pop_back();
    stack.back().add(group);
  }
  *total = stack.back().close();
  return true;
}

}  // namespace

int qv_regex_refusal(const char *pattern, char *message, size_t message_size) {
  if (!pattern) return 0;
  if (!message || !message_size) {
    static char ignored[1];
    message = ignored;
    message_size = sizeof ignored;
  }
  if (qv_regex_has_backreference(pattern)) {
    snprintf(message, message_size, "back-references are not accepted");
    return REG_ESUBREG;
  }
  Size total;
  unsigned long bound = 0;
  if (!written_out(pattern, &total, &bound)) {
    snprintf(message, message_size, "repetition bounds above %u are not accepted (%lu)", QV_REGEX_MAX_BOUND, bound);
    return REG_BADBR;
  }
  if (total.items > QV_REGEX_MAX_ITEMS) {
    snprintf(message, message_size, "written out it holds %llu items, at most %llu are accepted",
             static_cast<unsigned long long>(total.items), static_cast<unsigned long long>(QV_REGEX_MAX_ITEMS));
    return REG_ESIZE;
  }
  if (total.optional > QV_REGEX_MAX_OPTIONAL) {
    snprintf(message, message_size,
             "written out it holds %llu optional items (* + ? | and optional repeats), at most %llu are accepted",
             static_cast<unsigned long long>(total.optional), static_cast<unsigned long long>(QV_REGEX_MAX_OPTIONAL));
    return REG_ESIZE;
  }
  return 0;
}

int qv_regcomp_guarded(regex_t *regex, const char *pattern, int flags, char *message, size_t message_size) {
  int refused = qv_regex_refusal(pattern, message, message_size);
  if (refused) return refused;
  int rc = regcomp(regex, pattern, flags);
  if (rc != 0 && message && message_size) regerror(rc, regex, message, message_size);
  return rc;
}
