#include "qv_log_positions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qv_fd.h"
#include "qv_fixed_names.h"
#include "qv_log.h"
#include "qv_paths.h"
#include "qv_safe_files.h"

using agent_utils::LogUploadFile;
using agent_utils::qv_fd;
using agent_utils::qv_read_fd;
using qv_log_follow::carried_children;
using qv_log_follow::is_file_source;
using qv_log_follow::kMaxChildren;
using qv_log_follow::saved_position;
using qv_log_follow::take_position;

namespace {

// After every published upload file the monitor writes the positions that
// file ends at into DataDir/.logpositions (a temporary file renamed over
// it), so that a new start or a start after a crash goes on from there.
//
//   tavrix-log-positions 1
//   W <n>:<item>
//   S <type> <id> <limit> <n>:<source> <n>:<filter> <children> <listed>
//   P <device> <inode> <offset> <line> <tail hash> <n>:<path>
//
// One S line per file source, followed by its own P line and one P line per
// child; listed is 0 when a stop cut the listing of the directory short
// (the files not listed then are not taken as new ones). W, when there,
// names the upload item that ends at these positions: the upload file is
// moved to DataDir/.logpending-<item> before the positions are written and
// exposed as <item> after, so a start that finds such a file exposes it
// when the positions name its item and deletes it when they do not (its
// lines are read again).

constexpr const char *kStateName = ".logpositions";
constexpr const char *kPendingName = ".logpending-";
constexpr const char *kStateHeader = "tavrix-log-positions 1\n";
// The longest lines: a position, a source (with its own position after it)
// and the header with the W line.
constexpr size_t kPositionLineMax = 2 + 5 * 21 + 1 + 4 + QV_LOG_CHILD_PATH_SIZE + 1;
constexpr size_t kSourceLineMax = 2 + 3 * 12 + 2 * 6 + QV_LOG_SOURCE_SIZE + QV_LOG_FILTER_SIZE + 21 + 3;
constexpr size_t kHeadMax = 23 + 1 + 6 + QV_LOG_SOURCE_SIZE + 1;
// What a positions file may hold: one S line per source of a configuration
// and, in all, kStateChildrenMax child positions within kStateMax bytes. A
// file past either bound is not used (group tavrix writes the folder); the
// writer keeps within both. Every source and kStateChildrenMax children fit
// the bytes whatever the length of their names.
constexpr size_t kStateMax = 64u * 1024 * 1024;
constexpr size_t kStateChildrenMax = 100000;
static_assert(kHeadMax + QV_LOG_SOURCES_MAX * (kSourceLineMax + kPositionLineMax) +
                      kStateChildrenMax * kPositionLineMax <=
                  kStateMax,
              "the positions file holds every source and child position it promises");
// The bounds in use: the above, or smaller ones a test sets.
size_t g_state_max = kStateMax;
size_t g_state_children_max = kStateChildrenMax;

struct saved_source {
  int32_t type, id, limit;
  std::string source, filter;
  saved_position own;
  std::vector<saved_position> children;
  bool listed;  // the children were every file of the directory
};

saved_position position_of(const char *path, const log_position &e) {
  return {path, e.line_number, e.byte_offset, e.inode, e.device, e.tail_hash};
}

std::vector<saved_source> g_saved;
// The positions file the saved positions were last read from or written to,
// and what it holds.
std::string g_state_path;
std::string g_state_written;
std::map<log_data *, carried_children> g_carried;

std::string data_path(const char *name) {
  qv_config_ptr cfg = qv_config.get();
  if (cfg->DataDir[0] == '\0') return "";
  return agent_utils::qv_path_join(cfg->DataDir, name);
}

std::string state_path_now() { return data_path(kStateName); }

std::vector<saved_source> collect_positions() {
  std::vector<saved_source> out;
  for (size_t i = 0; i < qv_log_source_count(); ++i) {
    const log_data *s = qv_log_source(i);
    if (!is_file_source(s)) continue;
    saved_source saved{.type = s->type,
                       .id = s->id,
                       .limit = s->limit,
                       .source = s->source,
                       .filter = s->filter,
                       .own = position_of(s->source, s->pos),
                       .children = {},
                       .listed = s->listed != 0};
    for (const log_child *c = s->children; c; c = c->next) saved.children.push_back(position_of(c->source, c->pos));
    out.push_back(std::move(saved));
  }
  return out;
}

void put_text(std::string &out, const std::string &text) {
  out += ' ';
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

void put_position(std::string &out, const saved_position &p) {
  char head[160];
  snprintf(head, sizeof head, "P %llu %llu %llu %llu %llu", static_cast<unsigned long long>(p.device),
           static_cast<unsigned long long>(p.inode), static_cast<unsigned long long>(p.byte_offset),
           static_cast<unsigned long long>(p.line_number), static_cast<unsigned long long>(p.tail_hash));
  out += head;
  put_text(out, p.source);
  out += '\n';
}

// The S line of s with kept children and its own position.
std::string source_lines(const saved_source &s, size_t kept) {
  std::string out;
  char head[96];
  snprintf(head, sizeof head, "S %d %d %d", s.type, s.id, s.limit);
  out += head;
  put_text(out, s.source);
  put_text(out, s.filter);
  out += ' ';
  out += std::to_string(kept);
  out += s.listed && kept == s.children.size() ? " 1\n" : " 0\n";
  put_position(out, s.own);
  return out;
}

std::string encode_positions(const std::vector<saved_source> &sources, const std::string &item) {
  std::string out = kStateHeader;
  if (!item.empty()) {
    out += 'W';
    put_text(out, item);
    out += '\n';
  }
  // Room for the lines of every source first, so children alone are cut;
  // a child takes what its line really needs.
  size_t sources_left = 0;
  for (const auto &s : sources) sources_left += source_lines(s, s.children.size()).size();
  size_t children_left = g_state_children_max;
  std::string children;
  for (const auto &s : sources) {
    const size_t own = source_lines(s, s.children.size()).size();
    sources_left -= own;
    children.clear();
    size_t kept = 0;
    for (; kept < s.children.size() && kept < children_left; ++kept) {
      size_t before = children.size();
      put_position(children, s.children[kept]);
      if (out.size() + own + children.size() + sources_left > g_state_max) {
        children.resize(before);
        break;
      }
    }
    children_left -= kept;
    // The children left out keep their positions in this run (also across a
    // new log configuration); a start of the daemon would take them up from
    // their end, never twice: the source is written as not listed.
    if (kept < s.children.size())
      qv_log(QV_LOG_ERR, 3600,
             "LogData : [%s] follows more files than the reading positions can hold: after a restart, those "
             "left out are followed from their end",
             s.source.c_str());
    out += source_lines(s, kept);
    out += children;
  }
  return out;
}

// A reader of the positions file: every number and length is checked, and
// a file that is not exactly of the form above is not used at all.
class state_reader {
 public:
  explicit state_reader(const std::string &text) : text_(text) {}

  bool literal(const char *word) {
    size_t n = strlen(word);
    if (text_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }
  bool number(uint64_t *value) {
    if (at_ >= text_.size() || text_[at_] < '0' || text_[at_] > '9') return false;
    uint64_t v = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      uint64_t digit = static_cast<uint64_t>(text_[at_++] - '0');
      if (v > (UINT64_MAX - digit) / 10) return false;
      v = v * 10 + digit;
    }
    *value = v;
    return true;
  }
  bool signed_number(int32_t *value) {
    bool negative = literal("-");
    uint64_t v;
    if (!number(&v) || v > (negative ? 2147483648ull : 2147483647ull)) return false;
    *value = static_cast<int32_t>(negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
    return true;
  }
  bool text(std::string *out, size_t max) {
    uint64_t n;
    if (!literal(" ") || !number(&n) || n >= max || !literal(":") || text_.size() - at_ < n) return false;
    out->assign(text_, at_, static_cast<size_t>(n));
    at_ += static_cast<size_t>(n);
    return true;
  }
  bool position(saved_position *p) {
    return literal("P ") && number(&p->device) && literal(" ") && number(&p->inode) && literal(" ") &&
           number(&p->byte_offset) && literal(" ") && number(&p->line_number) && literal(" ") &&
           number(&p->tail_hash) && text(&p->source, QV_LOG_CHILD_PATH_SIZE) && literal("\n");
  }
  bool source(saved_source *s) {
    uint64_t children, listed;
    if (!(literal("S ") && signed_number(&s->type) && literal(" ") && signed_number(&s->id) && literal(" ") &&
          signed_number(&s->limit) && text(&s->source, QV_LOG_SOURCE_SIZE) && text(&s->filter, QV_LOG_FILTER_SIZE) &&
          literal(" ") && number(&children) && literal(" ") && number(&listed) && listed <= 1 && literal("\n") &&
          position(&s->own)))
      return false;
    s->listed = listed == 1;
    if (children > kMaxChildren) return false;
    if (children > children_left_) {
      too_many_ = true;
      return false;
    }
    children_left_ -= static_cast<size_t>(children);
    s->children.resize(static_cast<size_t>(children));
    for (auto &c : s->children)
      if (!position(&c)) return false;
    return true;
  }
  bool at_end() const { return at_ == text_.size(); }
  bool too_many() const { return too_many_; }

 private:
  const std::string &text_;
  size_t at_ = 0;
  size_t children_left_ = g_state_children_max;
  bool too_many_ = false;
};

// False when text is not a positions file within the bounds; *too_many
// tells a file past them.
bool decode_positions(const std::string &text, std::vector<saved_source> *out, std::string *item, bool *too_many) {
  out->clear();
  item->clear();
  *too_many = false;
  state_reader r(text);
  if (!r.literal(kStateHeader)) return false;
  if (r.literal("W") && !(r.text(item, QV_LOG_SOURCE_SIZE) && r.literal("\n"))) return false;
  while (!r.at_end()) {
    saved_source s{};
    if (out->size() >= QV_LOG_SOURCES_MAX || !r.source(&s)) {
      *too_many = r.too_many() || out->size() >= QV_LOG_SOURCES_MAX;
      out->clear();
      return false;
    }
    out->push_back(std::move(s));
  }
  return true;
}

// An upload file a stop or crash left between its sealing and its exposure:
// exposed when the positions written name it, else deleted.
void settle_pending(const std::string &item) {
  std::string prefix = data_path(kPendingName);
  if (prefix.empty()) return;
  std::string dir = prefix.substr(0, prefix.size() - strlen(kPendingName));
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> found;
  while (dirent *e = readdir(d))
    if (strncmp(e->d_name, kPendingName, strlen(kPendingName)) == 0) found.emplace_back(e->d_name);
  closedir(d);
  for (const auto &name : found) {
    std::string path = dir + name;
    struct stat st;
    if (!item.empty() && name == kPendingName + item && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        upload_file_expose_sealed(path.c_str(), item))
      continue;
    unlink(path.c_str());
  }
}

// Reads the positions file of the data directory into g_saved when it is
// another file than the one last used; the saved positions of this run stay
// when there is none.
void load_positions() {
  std::string path = state_path_now();
  if (path.empty() || path == g_state_path) return;
  g_state_path = path;
  g_state_written.clear();
  // What a killed run left of its writes; nothing writes the file now.
  agent_utils::qv_remove_unique_leftovers(path);
  qv_fd fd(agent_utils::qv_open_regular(path.c_str(), O_RDONLY, 0));
  if (!fd.valid()) {
    if (errno != ENOENT) {
      qv_log(QV_LOG_ERR, 0, "LogData : cannot read %s: %s", path.c_str(), strerror(errno));
      // The next write puts a file of the daemon's own there.
      agent_utils::qv_clear_fixed_name(path.c_str());
    }
    settle_pending("");
    return;
  }
  std::string text;
  bool ok = qv_read_fd(fd.get(), g_state_max, &text);
  bool too_many = !ok && errno == EFBIG;
  fd.reset();
  std::vector<saved_source> sources;
  std::string item;
  if (ok && !too_many && decode_positions(text, &sources, &item, &too_many)) {
    g_saved = std::move(sources);
    g_state_written = text;
  } else if (too_many) {
    qv_log(QV_LOG_ERR, 0,
           "LogData : %s holds more than %zu bytes, %zu sources or %zu child positions: not used, every file is "
           "followed from its end",
           path.c_str(), g_state_max, QV_LOG_SOURCES_MAX, g_state_children_max);
    item.clear();
  } else {
    qv_log(QV_LOG_ERR, 0, "LogData : %s is damaged: every file is followed from its end", path.c_str());
    item.clear();
  }
  settle_pending(item);
}

}  // namespace

namespace qv_log_follow {

void take_position(log_position *e, const saved_position &p) {
  e->line_number = p.line_number;
  e->byte_offset = p.byte_offset;
  e->inode = p.inode;
  e->device = p.device;
  e->tail_hash = p.tail_hash;
}

const carried_children *carried_of(log_data *source) {
  auto it = g_carried.find(source);
  return it == g_carried.end() ? nullptr : &it->second;
}

void forget_carried() { g_carried.clear(); }

bool write_positions(const std::string &item) {
  std::string path = state_path_now();
  if (path.empty()) return false;
  std::string text = encode_positions(collect_positions(), item);
  if (path == g_state_path && text == g_state_written) return true;
  if (!agent_utils::qv_replace_file(path, text, 0600)) {
    qv_log(QV_LOG_ERR, 3600, "LogData : cannot write the reading positions to %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  g_state_path = path;
  g_state_written = std::move(text);
  return true;
}

// See the positions file above.
bool publish_with_positions(LogUploadFile **file, const std::function<void(bool)> &settle) {
  std::string prefix = data_path(kPendingName), item, sealed;
  upload_seal got = upload_seal::nothing;
  if (*file && !prefix.empty()) got = upload_file_seal(file, prefix, &item, &sealed);
  if (*file) upload_file_publish(file);
  settle(got != upload_seal::failed);
  write_positions(item);
  if (!item.empty()) upload_file_expose_sealed(sealed.c_str(), item);
  return got != upload_seal::failed;
}

}  // namespace qv_log_follow

void qv_log_file_positions_save() { g_saved = collect_positions(); }

void qv_log_file_positions_bounds(size_t bytes, size_t children) {
  g_state_max = bytes ? bytes : kStateMax;
  g_state_children_max = children ? children : kStateChildrenMax;
}

void qv_log_file_positions_forget() {
  g_saved.clear();
  g_carried.clear();
  g_state_path.clear();
  g_state_written.clear();
}

void qv_log_file_positions_restore() {
  g_carried.clear();
  load_positions();
  for (size_t i = 0; i < qv_log_source_count(); ++i) {
    log_data *s = qv_log_source(i);
    if (!is_file_source(s)) continue;
    for (auto it = g_saved.begin(); it != g_saved.end(); ++it) {
      if (it->type != s->type || it->id != s->id || it->limit != s->limit || it->source != s->source ||
          it->filter != s->filter)
        continue;
      take_position(&s->pos, it->own);
      g_carried[s] = carried_children{std::move(it->children), it->listed};
      g_saved.erase(it);
      break;
    }
  }
  g_saved.clear();
}
