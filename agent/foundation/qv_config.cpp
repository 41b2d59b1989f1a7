#include "qv_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <variant>

#include "agent_utils.h"
#include "qv_collection_path.h"
#include "qv_json_tree.h"
#include "qv_log.h"
#include "qv_paths.h"
#include "qv_regex_guard.h"
#include "qv_shm_utils.h"
#include "qv_socket_filter.h"
#include "qv_version_line.h"

qv_config_holder qv_config;

// ---------------------------------------------------------------------------
// Owned texts

qv_heap_text &qv_heap_text::operator=(const qv_heap_text &other) {
  if (this != &other) set(other.text_);
  return *this;
}

qv_heap_text::~qv_heap_text() { free(text_); }

bool qv_heap_text::set(const char *text) {
  char *copy = nullptr;
  if (text && !(copy = strdup(text))) return false;
  free(text_);
  text_ = copy;
  return true;
}

qv_bw_list::qv_bw_list(const qv_bw_list &other) : QV_BW_LIST_T{other.blacklist, nullptr} { set_list(other.bw_list); }

qv_bw_list &qv_bw_list::operator=(const qv_bw_list &other) {
  if (this != &other) {
    blacklist = other.blacklist;
    set_list(other.bw_list);
  }
  return *this;
}

qv_bw_list::~qv_bw_list() { free(bw_list); }

void qv_bw_list::set_list(const char *text) {
  char *copy = nullptr;
  if (text && !(copy = strdup(text))) return;
  free(bw_list);
  bw_list = copy;
}

namespace {

using C = collect_config;

// Built-in values that are ours to choose.
constexpr const char *kDefaultUrl = "https://upload.tavrix.net/SaveData.py/save_data";
constexpr const char *kDefaultUrlFront = "collector.tavrix.net";
constexpr const char *kDefaultCollectorKey = "Tvx4Rk9$mQ2pL7w";
constexpr const char *kDefaultDataDir = "/opt/tavrix/data";
constexpr const char *kDefaultDataKeepDir = "/tmp/tavrix/data";
constexpr const char *kJmxUnixSocket = "/opt/tavrix/port";
constexpr const char *kDefaultSyslogAddress = "127.0.0.1";
constexpr const char *kBuiltinDiskTypes = "ufs vxfs zfs ext2 ext3 ext4 xfs btrfs";
constexpr int kDefaultAgentPort = 23532;
constexpr int64_t kMinUploadSize = 1024;
constexpr int64_t kMaxUploadSize = 20971520;
constexpr int64_t kSmallUploadSize = 10240;
constexpr int kCollectPeriods[] = {20, 30, 60, 120, 180, 240, 300};
constexpr size_t kMaxConfigFileSize = 1 << 20;

// Proxy password scrambling: each stored byte b gives ((b - kSub) ^ kXor);
// a scrambled value ends with kMarker after that transformation. With these
// constants every printable character scrambles to a byte that a line of the
// proxy file can hold (no NUL, blank, tab, CR or LF).
constexpr unsigned char kProxySub = 0x7d;
constexpr unsigned char kProxyXor = 0x74;
constexpr char kProxyMarker[] = "#tvx-pwd#";

// --- the published record ---------------------------------------------------

bool g_loaded = false;  // a load has run (main thread only)
void (*g_monitor_handler)(const char *) = nullptr;

const qv_config_ptr &_defaults_record() {
  static const qv_config_ptr record = std::make_shared<const C>(qv_config_defaults());
  return record;
}

// --- known disk types --------------------------------------------------------

std::mutex g_disk_mutex;
std::vector<std::string> g_disk_types;

// --- the key table ----------------------------------------------------------

using Field = std::variant<std::monostate, bool C::*, int32_t C::*, int64_t C::*, char (C::*)[260], char (C::*)[10],
                           qv_heap_text C::*, qv_bw_list C::*>;

struct Load;
struct Entry;
using Rule = void (*)(Load &, const Entry &, const char *value);

struct Entry {
  qv_config_key_info info;
  Field field{};                     // the record member it sets (none: the rule does)
  Rule rule = nullptr;               // Special keys; also runs after a range check
  int level = QV_LOG_WARN;           // of the out-of-range or too-long message
  const char *message = nullptr;     // its format (one int, or none for texts)
  bool message_shows_value = false;  // one %s, the text read; else the int is the fallback
  bool fixed_default = false;        // the default is a fixed path (re-rootable)
  int summary = 0;                   // rank in the start-up summary, 0: not shown
  const char *label = nullptr;       // summary label (default: the key)
  bool false_weakens = false;        // Bool: false turns a safeguard off, so a value that is
                                     // no boolean word gives true
};

// One load in progress.
struct Load {
  C &c;
  const qv_key_value_t *list;   // tavrix.conf (null: no keys)
  const qv_key_value_t *proxy;  // the proxy file (null: no keys)
  const char *path;             // the configuration file, for messages
  bool effects;                 // create directories, log, touch shared state
  int agent_port = kDefaultAgentPort;
  bool unix_domain = false;
};

#define LOG(ld, level, ...)                          \
  do {                                               \
    if ((ld).effects) qv_log(level, 0, __VA_ARGS__); \
  } while (0)

const char *_value(const Load &ld, const Entry &e) { return qv_cfg_get(e.info.proxy ? ld.proxy : ld.list, e.info.key); }

// The leading decimal number of text as strtol reads it (0 without one),
// saturated instead of cut to 32 bits.
int64_t _number(const char *text) { return static_cast<int64_t>(strtoll(text, nullptr, 10)); }

template <size_t N>
void _set_text(char (&dst)[N], const char *src) {
  snprintf(dst, N, "%s", src ? src : "");
}

std::string _default_text(const Entry &e) {
  if (e.fixed_default) return agent_utils::qv_fixed_path(e.info.def);
  return e.info.def;
}

// The file a key of `e` is read from, for messages.
const char *_file(const Load &ld, const Entry &e) {
  if (e.info.proxy) return g_collection_path.proxy_config_file.c_str();
  return ld.path ? ld.path : "";
}

// A value as a message shows it: at most 120 characters, control
// characters as \xNN (a value may come from the collector's reply, and the
// line goes to syslog and a terminal).
std::string _shown(const char *value) {
  std::string text = value ? value : "";
  if (text.size() > 120) text = text.substr(0, 117) + "...";
  std::string out;
  for (unsigned char ch : text) {
    if (ch >= 0x20 && ch != 0x7f) {
      out += static_cast<char>(ch);
      continue;
    }
    char hex[5];
    snprintf(hex, sizeof hex, "\\x%02x", ch);
    out += hex;
  }
  return out;
}

// Names a value that is not taken as written: the file, the key, the
// value, why, and what is used instead. Every such value of a load gets
// one line; nothing an operator wrote changes meaning without one.
void _not_taken(Load &ld, const Entry &e, const char *value, const char *why, const std::string &used) {
  LOG(ld, QV_LOG_WARN, "%s: %s '%s' %s; using %s", _file(ld, e), e.info.key, _shown(value).c_str(), why, used.c_str());
}

// A boolean key's value: the documented reading (true when it begins with
// yes, true or 1), named in a warning unless it is one of the words; a key
// whose false turns a safeguard off takes true instead.
bool _bool(Load &ld, const Entry &e, const char *value) {
  if (!value) return qv_strtobool(e.info.def) != 0;
  int word = qv_bool_word(value);
  if (word >= 0) return word == 1;
  bool v = e.false_weakens || qv_strtobool(value) != 0;
  _not_taken(ld, e, value, "is not one of yes/no, true/false, 1/0", v ? "true" : "false");
  return v;
}

// The number a value gives, as the key=value reader's typed lookups read
// it: the whole text, or the leading number of a text that is not one (0
// when no digits lead), named in a warning. The key's own rules then take
// that number as if it had been written alone.
void _not_whole(Load &ld, const Entry &e, const char *value, int64_t read) {
  LOG(ld, QV_LOG_WARN, "%s: %s '%s' is not a whole number; read as %lld", _file(ld, e), e.info.key,
      _shown(value).c_str(), static_cast<long long>(read));
}

int64_t _read_number(Load &ld, const Entry &e, const char *value) {
  int64_t v = 0;
  if (qv_parse_decimal(value, &v) == qv_decimal::not_a_number) _not_whole(ld, e, value, v);
  return v;
}

// The number read for `e` (before scaling), or its fallback, with a message,
// when a value from the file lies outside the entry's range.
int64_t _ranged(Load &ld, const Entry &e, const char *value, int64_t v) {
  const qv_config_key_info &i = e.info;
  if (!value || i.min > i.max || (v >= i.min && v <= i.max)) return v;
  // A value is shown as the text that was read, never as the number it
  // was cut or saturated to.
  if (e.message && e.message_shows_value) {
    LOG(ld, e.level, e.message, value);
  } else if (e.message) {
    LOG(ld, e.level, e.message, static_cast<int>(i.fallback));
  } else {
    LOG(ld, e.level, "%s value %s is outside %lld to %lld; using %lld", i.key, value, static_cast<long long>(i.min),
        static_cast<long long>(i.max), static_cast<long long>(i.fallback));
  }
  return i.fallback;
}

// The whole number a numeric key gives (before scaling): the default when
// absent, the range's fallback when outside it.
int64_t _whole_number(Load &ld, const Entry &e, const char *value) {
  const qv_config_key_info &i = e.info;
  int64_t def = _number(i.def);
  if (!value) return def;
  int64_t v = _read_number(ld, e, value);
  if (i.min <= i.max) return _ranged(ld, e, value, v);
  // No range of its own: what the field holds.
  int64_t lo = i.kind == qv_config_kind::Int64 ? INT64_MIN : INT32_MIN;
  int64_t hi = i.kind == qv_config_kind::Int64 ? INT64_MAX : INT32_MAX;
  if (i.kind == qv_config_kind::Seconds) lo /= 1000, hi /= 1000;
  if (v < lo || v > hi) {
    _not_taken(ld, e, value, "does not fit", std::to_string(def));
    return def;
  }
  return v;
}

void _read_generic(Load &ld, const Entry &e) {
  const char *value = _value(ld, e);
  C &c = ld.c;
  const qv_config_key_info &i = e.info;
  switch (i.kind) {
    case qv_config_kind::Bool: c.*std::get<bool C::*>(e.field) = _bool(ld, e, value); break;
    case qv_config_kind::BwFlag: (c.*std::get<qv_bw_list C::*>(e.field)).blacklist = _bool(ld, e, value); break;
    case qv_config_kind::Int:
    case qv_config_kind::Seconds: {
      int64_t v = _whole_number(ld, e, value);
      if (i.kind == qv_config_kind::Seconds) v *= 1000;
      c.*std::get<int32_t C::*>(e.field) = static_cast<int32_t>(v);
      break;
    }
    case qv_config_kind::Int64: c.*std::get<int64_t C::*>(e.field) = _whole_number(ld, e, value); break;
    case qv_config_kind::Text:
      std::visit(
          [&]<typename M>(M member) {
            if constexpr (std::is_same_v<M, char(C::*)[260]> || std::is_same_v<M, char(C::*)[10]>) {
              auto &dst = c.*member;
              std::string def = _default_text(e);
              if (value && strlen(value) >= sizeof dst) {
                if (e.message) LOG(ld, e.level, "%s", e.message);
                else LOG(ld, e.level, "%s is longer than %zu characters; using the default", i.key, sizeof dst - 1);
                value = nullptr;
              }
              _set_text(dst, value ? value : def.c_str());
            }
          },
          e.field);
      break;
    case qv_config_kind::Heap:
      if (value) (c.*std::get<qv_heap_text C::*>(e.field)).set(value);
      break;
    case qv_config_kind::BwList:
      if (value) (c.*std::get<qv_bw_list C::*>(e.field)).set_list(value);
      break;
    case qv_config_kind::Special: break;
  }
  if (e.rule) e.rule(ld, e, value);
}

// --- special rules, in loading order ----------------------------------------

void _rule_agent_port(Load &ld, const Entry &e, const char *value) {
  ld.unix_domain = value && strcasecmp(value, "UnixDomain") == 0;
  ld.agent_port = kDefaultAgentPort;
  if (!value || ld.unix_domain) return;
  int64_t port = _read_number(ld, e, value);
  if (port < 1 || port > 65535) {
    LOG(ld, QV_LOG_WARN, "AgentPort %s is not a port number; using %d", value, kDefaultAgentPort);
    return;
  }
  ld.agent_port = static_cast<int>(port);
}

void _rule_max_upload(Load &ld, const Entry &e, const char *value) {
  int64_t v = value ? _read_number(ld, e, value) : _number(e.info.def);
  if (v > kMaxUploadSize) {
    LOG(ld, QV_LOG_INFO, "MaxUploadSize above %d KiB is not allowed, setting to max.",
        static_cast<int>(kMaxUploadSize / 1024));
    v = kMaxUploadSize;
  } else if (v < kMinUploadSize) {
    LOG(ld, QV_LOG_INFO, "MaxUploadSize below 1KiB is not allowed, setting to min.");
    v = kMinUploadSize;
  } else if (v < kSmallUploadSize) {
    LOG(ld, QV_LOG_WARN,
        "Upload size being configured this small may cause signficant delays in seeing on-time data "
        "from this server.");
  }
  ld.c.MaxUploadSize = static_cast<int32_t>(v);
}

void _rule_collect_period(Load &ld, const Entry &e, const char *value) {
  int64_t v = value ? _read_number(ld, e, value) : 20;
  if (std::find(std::begin(kCollectPeriods), std::end(kCollectPeriods), v) == std::end(kCollectPeriods)) {
    // The text as read: a number cut to 32 bits could name a valid period.
    LOG(ld, QV_LOG_WARN, "Invalid collect period, %s", value);
    v = 20;
  }
  ld.c.CollectPeriod = static_cast<int32_t>(v * 1000);
}

// After the range check of the Seconds entry: a period that is no whole
// multiple of the collect period means no summaries, which a value written
// in the file is told.
void _rule_summary_period(Load &ld, const Entry &e, const char *value) {
  C &c = ld.c;
  if (c.CollectPeriod > 0 && c.SummaryPeriod % c.CollectPeriod == 0) return;
  if (value && c.SummaryPeriod != 0) {
    std::string why = "is not a whole multiple of CollectPeriod " + std::to_string(c.CollectPeriod / 1000) + " s";
    _not_taken(ld, e, value, why.c_str(), "0 (no summaries)");
  }
  c.SummaryPeriod = 0;
}

// A relative directory would be taken from wherever the daemon runs (the
// root once detached): only an absolute one is used.
bool _absolute_dir(Load &ld, const Entry &e, const char *value) {
  if (!value || value[0] == '/') return true;
  _not_taken(ld, e, value, "is not an absolute path", "the default " + _default_text(e));
  return false;
}

void _rule_data_dir(Load &ld, const Entry &e, const char *value) {
  C &c = ld.c;
  const char *cmdline = c.arguments.datadir;
  std::string dir;
  if (cmdline[0] && strcmp(cmdline, kDefaultDataDir) != 0) {
    dir = cmdline;
  } else if (value && strlen(value) < sizeof c.DataDir && _absolute_dir(ld, e, value)) {
    dir = value;
  } else {
    if (value && value[0] == '/')
      LOG(ld, QV_LOG_WARN, "DataDir is longer than %zu characters; using the default", sizeof c.DataDir - 1);
    dir = _default_text(e);
  }
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  _set_text(c.DataDir, dir.c_str());
  if (!ld.effects) return;
  if (g_collection_path.backtrace_file != dir + "/.backtrace") g_collection_path.qv_set_backtrace_path(dir);
  agent_utils::qv_make_data_dir(c.DataDir, "DataDir");
}

// A number; a value that reads as 0 but begins with yes or true keeps one
// item, so the words yes/true and no/false read as 1 and 0 without a word.
void _rule_data_keep(Load &ld, const Entry &e, const char *value) {
  int64_t v = 1;
  if (value && qv_bool_word(value) >= 0) {
    v = qv_bool_word(value);
  } else if (value && qv_parse_decimal(value, &v) == qv_decimal::not_a_number) {
    if (v == 0 && qv_strtobool(value)) v = 1;
    _not_whole(ld, e, value, v);
  }
  if (v < 0 || v > QV_DATA_KEEP_MAX) {
    LOG(ld, QV_LOG_WARN, "DataKeep value %s is outside 0 to %d; using 1", value, static_cast<int>(QV_DATA_KEEP_MAX));
    v = 1;
  }
  ld.c.DataKeep = static_cast<int32_t>(v);
}

// The first component of `path` that somebody else could have put in place
// in a shared directory (sticky and world-writable, like /tmp): a link or a
// directory owned neither by us nor by the shared directory's owner. Such a
// component could point the keep directory, and the mode and group the
// loader gives it, at any place in the file system. "" when there is none.
std::string _planted_component(const std::string &path) {
  uid_t me = geteuid();
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    size_t slash = prefix.find_last_of('/');
    std::string parent = slash == 0 ? "/" : slash == std::string::npos ? "." : prefix.substr(0, slash);
    struct stat st, pst;
    if (!prefix.empty() && prefix != "/" && lstat(prefix.c_str(), &st) == 0) {
      if (stat(parent.c_str(), &pst) == 0 && (pst.st_mode & S_ISVTX) && (pst.st_mode & S_IWOTH) &&
          (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_uid != me && st.st_uid != pst.st_uid)
        return prefix;
    } else if (!prefix.empty() && prefix != "/") {
      return "";  // missing from here on: we create the rest
    }
    if (end == std::string::npos) return "";
  }
}

void _rule_data_keep_dir(Load &ld, const Entry &e, const char *value) {
  C &c = ld.c;
  if (c.DataKeep <= 0) return;
  if (value && strlen(value) >= sizeof c.DataKeepDir) {
    LOG(ld, QV_LOG_WARN, "DataKeepDir is longer than %zu characters; using the default", sizeof c.DataKeepDir - 1);
    value = nullptr;
  }
  if (!_absolute_dir(ld, e, value)) value = nullptr;
  _set_text(c.DataKeepDir, value ? value : _default_text(e).c_str());
  if (!ld.effects) return;
  std::string planted = _planted_component(c.DataKeepDir);
  if (!planted.empty()) {
    qv_log(QV_LOG_ERR, 0,
           "DataKeepDir %s is not used: %s was put in a shared directory by another user; "
           "uploaded items are not kept",
           c.DataKeepDir, planted.c_str());
    c.DataKeep = 0;
    return;
  }
  agent_utils::qv_make_data_dir(c.DataKeepDir, "DataKeepDir");
}

// The key counts as given even without a value.
void _rule_proc_info(Load &ld, const Entry &e, const char *) {
  for (const qv_key_value_t *n = ld.list; n; n = n->next)
    if (strcasecmp(n->key, e.info.key) == 0) ld.c.procInfoValid = true;
}

// Integer part of a JSON number to the stored byte: its low 8 bits when
// they are 0 or 1, else 1.
uint8_t _jvl_byte(double v) {
  double r = std::fmod(std::trunc(v), 256.0);
  if (r < 0) r += 256.0;
  unsigned low = static_cast<unsigned>(r);
  return low <= 1 ? static_cast<uint8_t>(low) : 1;
}

void _rule_jvl(Load &ld, const Entry &e, const char *value) {
  jvl_output_t &j = ld.c.jvl_output;
  memset(&j, 0, sizeof j);
  if (!value) return;
  static const struct {
    int index;
    const char *member;
  } kMembers[] = {{JVL_SYSTEM_SNAPSHOT, "SystemSnapshot"},
                  {JVL_NETWORK_DEVICE_SNAPSHOT, "NetworkDeviceSnapshot"},
                  {JVL_POLLED_DATA_SNAPSHOT, "PolledDataSnapshot"},
                  {JVL_SYSTEM_SUMMARY, "AgentSummarizedSystemSummary"},
                  {JVL_NETWORK_DEVICES_SUMMARY, "AgentSummarizedNetworkDevicesSummary"}};
  JsonNode *root = qv_json_validate(value) ? qv_json_decode(value, strlen(value)) : nullptr;
  if (!root || root->tag != QV_JSON_OBJECT) {
    _not_taken(ld, e, value, "is not a JSON object", "format 0 for every record kind");
    qv_json_delete(root);
    return;
  }
  j.entry[JVL_VALID] = 1;
  // Record kinds this agent writes in one format only, and those it can
  // write in another.
  static const char *const kFixedKinds[] = {
      "ProcessorSnapshot", "DiskSnapshot",   "DiskIOSnapshot", "LogMessageSnapshot",  "NagiosScriptSnapshot",
      "ProcessSnapshot",   "StatsDSnapshot", "ThreadSnapshot", "TransactionSnapshot", "TvtSnapshot"};
  for (const JsonNode *m = root->children.head; m; m = m->next) {
    bool known = std::any_of(std::begin(kFixedKinds), std::end(kFixedKinds),
                             [&](const char *k) { return strcmp(k, m->key) == 0; }) ||
                 std::any_of(std::begin(kMembers), std::end(kMembers),
                             [&](const auto &k) { return strcmp(k.member, m->key) == 0; });
    if (!known) {
      std::string why = "names " + _shown(m->key) + ", which is no record kind";
      _not_taken(ld, e, value, why.c_str(), "the record kinds it names and format 0 for the rest");
    }
  }
  for (const auto &m : kMembers) {
    const JsonNode *v = qv_json_find_member(root, m.member);
    if (v && v->tag == QV_JSON_NUMBER) j.entry[m.index] = _jvl_byte(v->number_);
  }
  qv_json_delete(root);
  const uint8_t *b = j.entry;
  LOG(ld, QV_LOG_INFO, "JVL snapshot versions: %u %u %u %u %u %u %u %u %u %u %u %u %u", b[1], b[2], b[3], b[4], b[5],
      b[6], b[7], b[8], b[10], b[11], b[12], b[13], 0u);
  LOG(ld, QV_LOG_INFO, "JVL snapshot versions: %u %u", b[16], b[17]);
}

void _rule_monitor_namespace(Load &ld, const Entry &e, const char *value) {
  int v = 0;
  if (value && strcasecmp(value, "http") == 0) v = 3;
  else if (value && qv_strtobool(value)) v = 1;
  if (value && v != 3 && qv_bool_word(value) < 0)
    _not_taken(ld, e, value, "is not http or one of yes/no, true/false, 1/0", std::to_string(v));
  ld.c.MonitorNamespace = geteuid() == 0 ? v : 0;
}

void _rule_slp(Load &ld, const Entry &e, const char *value) {
  int v = 0;
  if (value && strcasecmp(value, "WithoutSockets") == 0) v = 2;
  else if (value && (strcasecmp(value, "None") == 0 || strcasecmp(value, "False") == 0)) v = 1;
  else if (value && strcasecmp(value, "True") != 0 && strcasecmp(value, "Default") != 0)
    _not_taken(ld, e, value, "is not WithoutSockets, None, False, True or Default", "Default (0)");
  ld.c.SLPAggregation = v;
}

void _rule_collector_id(Load &ld, const Entry &, const char *value) {
  if (!value) return;
  size_t n = strlen(value);
  if (n == 0 || n >= sizeof ld.c.CollectorID) {
    LOG(ld, QV_LOG_WARN, "collector id is invalid length. Keeping old value.");
    return;
  }
  // Whatever the collector assigns is this agent's name to it: every
  // request percent-encodes it, the data files escape it, and no file name
  // or log line is made from it.
  _set_text(ld.c.CollectorID, value);
}

// The upload URL always uses https: a value without "://" gives the
// default, any other scheme is replaced, with a warning.
void _rule_url(Load &ld, const Entry &e, const char *value) {
  const char *sep = value ? strstr(value, "://") : nullptr;
  std::string url;
  if (!sep) {
    LOG(ld, QV_LOG_WARN, "Could not find well-formed URL entry in %s.  Using %s instead.", ld.path ? ld.path : "",
        kDefaultUrl);
    url = kDefaultUrl;
  } else {
    url = "https" + std::string(sep);
    if (sep - value != 5 || strncasecmp(value, "https", 5) != 0)
      _not_taken(ld, e, value, "does not use https", _shown(url.c_str()));
  }
  if (url.size() >= sizeof ld.c.URL) {
    LOG(ld, QV_LOG_WARN, "url is too long using default");
    url = kDefaultUrl;
  }
  _set_text(ld.c.URL, url.c_str());
}

// The key goes into request URLs and form bodies as it is.
void _rule_collector_key(Load &ld, const Entry &e, const char *value) {
  if (!value) return;
  bool ok = *value != '\0';
  for (const char *p = value; *p; p++)
    if (!isalnum(static_cast<unsigned char>(*p)) && !strchr("$._-", *p)) ok = false;
  if (!ok) {
    LOG(ld, QV_LOG_WARN, "CollectorKey holds characters other than letters, digits and $._-; using the default");
    _set_text(ld.c.CollectorKey, e.info.def);
  }
}

// Types the running kernel lists; a module can add more later, so another
// type is added as written, with a warning.
void _check_disk_types(Load &ld, const Entry &e, const char *value) {
  std::string known;
  if (!agent_utils::qv_read_file("/proc/filesystems", 1 << 16, &known)) return;
  std::string builtin = std::string(" ") + kBuiltinDiskTypes + " ";
  for (const char *p = value + (value[0] == '='); *p;) {
    while (*p == ' ' || *p == '\t') p++;
    const char *end = p;
    while (*end && *end != ' ' && *end != '\t') end++;
    std::string type(p, end);
    p = end;
    if (type.empty() || builtin.find(" " + type + " ") != std::string::npos) continue;
    if (known.find("\t" + type + "\n") != std::string::npos) continue;
    std::string why = "names " + _shown(type.c_str()) + ", a type /proc/filesystems does not list";
    _not_taken(ld, e, value, why.c_str(), "it as written (a module may bring it later)");
  }
}

void _rule_disk_types(Load &ld, const Entry &e, const char *value) {
  if (!ld.effects) return;
  if (value) _check_disk_types(ld, e, value);
  if (!value || value[0] != '=') agent_utils::_disk_types_parse(kBuiltinDiskTypes);
  if (value) agent_utils::_disk_types_parse(value[0] == '=' ? value + 1 : value);
}

void _rule_proxy_password(Load &ld, const Entry &, const char *value) {
  qv_proxy_password_decode(value ? value : "", ld.c.ProxyPassword, sizeof ld.c.ProxyPassword);
}

// The syslog receivers bind this address: it must be an IPv4 address.
void _rule_syslog_address(Load &ld, const Entry &e, const char *value) {
  in_addr addr;
  if (!value || inet_pton(AF_INET, value, &addr) == 1) return;
  _not_taken(ld, e, value, "is not an IPv4 address", kDefaultSyslogAddress);
  _set_text(ld.c.SyslogAddress, kDefaultSyslogAddress);
}

// The file monitor compiles the expression the way it is checked here; one
// that does not compile monitors nothing, said at the load.
void _rule_file_monitor(Load &ld, const Entry &e, const char *value) {
  if (!value || !*value || !ld.effects) return;
  regex_t re;
  char message[256];
  if (qv_regcomp_guarded(&re, value, REG_EXTENDED | REG_NOSUB, message, sizeof message) == 0) {
    regfree(&re);
    return;
  }
  std::string why = std::string("does not compile (") + message + ")";
  _not_taken(ld, e, value, why.c_str(), "no file monitor");
  ld.c.FileMonitor.set("");
}

// The HTTP client uses the proxy only with a server and a port; a port that
// is no number would be handed to it as written.
void _rule_proxy_port(Load &ld, const Entry &e, const char *value) {
  int64_t port = 0;
  if (!value || !*value || (qv_parse_decimal(value, &port) == qv_decimal::ok && port >= 1 && port <= 65535)) return;
  _not_taken(ld, e, value, "is not a port number 1 to 65535", "no proxy");
  ld.c.ProxyPort[0] = '\0';
}

using K = qv_config_kind;

// Every key, in the order the loader reads them; a field not named keeps
// its default (no range, no rule, no summary line).
const Entry kTable[] = {
    {.info = {.key = "AgentPort", .kind = K::Special, .def = "23532"}, .rule = _rule_agent_port},
    {.info = {.key = "IncludeDiagnosticsOnExit", .kind = K::Bool, .def = "false"},
     .field = &C::IncludeDiagnosticsOnExit},
    {.info = {.key = "MaxUploadSize", .kind = K::Special, .def = "1048576"},
     .field = &C::MaxUploadSize,
     .rule = _rule_max_upload,
     .level = QV_LOG_INFO,
     .summary = 14},
    {.info = {.key = "pdThreadCount", .kind = K::Int, .def = "5", .min = 1, .max = 64, .fallback = 5},
     .field = &C::pdThreadCount},
    {.info = {.key = "CollectPeriod", .kind = K::Special, .def = "20"},
     .field = &C::CollectPeriod,
     .rule = _rule_collect_period,
     .summary = 28,
     .label = "collect period ms"},
    {.info = {.key = "NIPDPeriod", .kind = K::Seconds, .def = "5", .min = 1, .max = 86400, .fallback = 20},
     .field = &C::NIPDPeriod,
     .message = "Invalid NIPD period, %s ms",
     .message_shows_value = true,
     .summary = 29,
     .label = "NIPD period ms"},
    {.info = {.key = "SummaryPeriod", .kind = K::Seconds, .def = "0", .min = 0, .max = 86400},
     .field = &C::SummaryPeriod,
     .rule = _rule_summary_period,
     .summary = 27,
     .label = "summary period ms"},
    {.info = {.key = "EnableInterfaceCountersUploads", .kind = K::Bool, .def = "false"},
     .field = &C::EnableInterfaceCountersUploads},
    {.info = {.key = "Compression", .kind = K::Bool, .def = "true"}, .field = &C::Compression},
    {.info = {.key = "DataDir", .kind = K::Special, .def = kDefaultDataDir},
     .field = &C::DataDir,
     .rule = _rule_data_dir,
     .fixed_default = true},
    {.info = {.key = "DataKeep", .kind = K::Special, .def = "1"}, .field = &C::DataKeep, .rule = _rule_data_keep},
    {.info = {.key = "UploadNewestFirst", .kind = K::Bool, .def = "false"}, .field = &C::UploadNewestFirst},
    {.info = {.key = "DataKeepDir", .kind = K::Special, .def = kDefaultDataKeepDir},
     .field = &C::DataKeepDir,
     .rule = _rule_data_keep_dir,
     .fixed_default = true},
    {.info = {.key = "Verbose", .kind = K::Bool, .def = "false"}, .field = &C::Verbose},
    {.info = {.key = "NIPD", .kind = K::Bool, .def = "true"}, .field = &C::NIPD, .summary = 1},
    {.info = {.key = "NonInterceptedTCP", .kind = K::Bool, .def = "true"},
     .field = &C::NonInterceptedTCP,
     .summary = 2},
    {.info = {.key = "NonInterceptedUDP", .kind = K::Bool, .def = "false"},
     .field = &C::NonInterceptedUDP,
     .summary = 3},
    {.info = {.key = "NonInterceptedUnix", .kind = K::Bool, .def = "false"}, .field = &C::NonInterceptedUnix},
    {.info = {.key = "GlobalZoneOnly", .kind = K::Bool, .def = "false"}, .field = &C::GlobalZoneOnly},
    {.info = {.key = "FileMonitorRead", .kind = K::Bool, .def = "false"}, .field = &C::FileMonitorRead},
    {.info = {.key = "FileMonitor", .kind = K::Heap, .def = ""}, .field = &C::FileMonitor, .rule = _rule_file_monitor},
    {.info = {.key = "ProcInfo", .kind = K::BwFlag, .def = "true"}, .field = &C::procInfo, .rule = _rule_proc_info},
    {.info = {.key = "ProcInfoList", .kind = K::BwList, .def = ""}, .field = &C::procInfo},
    {.info = {.key = "ThreadInfo", .kind = K::BwFlag, .def = "true"},
     .field = &C::threadInfo,
     .summary = 6,
     .label = "ThreadInfo.blacklist"},
    {.info = {.key = "ThreadInfoList", .kind = K::BwList, .def = ""},
     .field = &C::threadInfo,
     .summary = 7,
     .label = "ThreadInfo.bw_list"},
    {.info = {.key = "SocketInfo", .kind = K::BwFlag, .def = "true"},
     .field = &C::socketInfo,
     .summary = 8,
     .label = "SocketInfo.blacklist"},
    {.info = {.key = "SocketInfoList", .kind = K::BwList, .def = ""},
     .field = &C::socketInfo,
     .summary = 9,
     .label = "SocketInfo.bw_list"},
    {.info = {.key = "FileInfo", .kind = K::BwFlag, .def = "true"},
     .field = &C::fileInfo,
     .summary = 10,
     .label = "FileInfo.blacklist"},
    {.info = {.key = "FileInfoList", .kind = K::BwList, .def = ""},
     .field = &C::fileInfo,
     .summary = 11,
     .label = "FileInfo.bw_list"},
    {.info = {.key = "FileDetails", .kind = K::Bool, .def = "false"}, .field = &C::FileDetails, .summary = 5},
    {.info = {.key = "SocketDetails", .kind = K::Bool, .def = "false"}, .field = &C::SocketDetails, .summary = 4},
    {.info = {.key = "DiskSpacePruneOld", .kind = K::Bool, .def = "true"}, .field = &C::DiskSpacePruneOld},
    {.info = {.key = "DiskSpace", .kind = K::Int64, .def = "50", .min = 1, .max = INT32_MAX, .fallback = 50},
     .field = &C::DiskSpace,
     .level = QV_LOG_ERR,
     .message = "Invalid 'DiskSpace' value - default to %d MB"},
    {.info = {.key = "DiskSpaceTime", .kind = K::Int64, .def = "72", .min = 1, .max = INT32_MAX, .fallback = 72},
     .field = &C::DiskSpaceTime,
     .level = QV_LOG_ERR,
     .message = "Invalid 'DiskSpaceTime' value - default to %d hrs"},
    {.info = {.key = "EventPollingInterval", .kind = K::Int, .def = "1000", .min = 10, .max = 60000, .fallback = 1000},
     .field = &C::EventPollingInterval},
    {.info = {.key = "JVLDataFormat", .kind = K::Special, .def = ""}, .rule = _rule_jvl, .summary = 17},
    {.info = {.key = "LogURL", .kind = K::Bool, .def = "false"}, .field = &C::LogURL},
    {.info = {.key = "LogSQL", .kind = K::Bool, .def = "false"}, .field = &C::LogSQL},
    {.info = {.key = "TestMode", .kind = K::Bool, .def = "false"}, .field = &C::TestMode},
    {.info = {.key = "MissNothingData", .kind = K::Bool, .def = "true"}, .field = &C::MissNothingData},
    {.info = {.key = "NagiosFreq", .kind = K::Int, .def = "10", .min = 0, .max = INT32_MAX, .fallback = 10},
     .field = &C::NagiosFreq},
    {.info = {.key = "PreloadLibrary", .kind = K::Bool, .def = "false"}, .field = &C::PreloadLibrary, .summary = 16},
    {.info = {.key = "BacktraceOnCrash", .kind = K::Bool, .def = "true"}, .field = &C::BacktraceOnCrash},
    {.info = {.key = "CoreOnCrash", .kind = K::Bool, .def = "true"}, .field = &C::CoreOnCrash},
    {.info = {.key = "CacheLastDiag", .kind = K::Bool, .def = "true"}, .field = &C::CacheLastDiag},
    {.info = {.key = "MonitorNamespace", .kind = K::Special, .def = "0"},
     .field = &C::MonitorNamespace,
     .rule = _rule_monitor_namespace},
    {.info = {.key = "NamespaceFilter", .kind = K::Bool, .def = "true"}, .field = &C::NamespaceFilter},
    {.info = {.key = "NamespaceFilterList", .kind = K::Heap, .def = ""}, .field = &C::NamespaceFilterList},
    {.info = {.key = "Proxy-Server", .kind = K::Text, .def = "", .proxy = true}, .field = &C::ProxyServer},
    {.info = {.key = "Proxy-Port", .kind = K::Text, .def = "", .proxy = true},
     .field = &C::ProxyPort,
     .rule = _rule_proxy_port},
    {.info = {.key = "Proxy-Username", .kind = K::Text, .def = "", .proxy = true}, .field = &C::ProxyUsername},
    {.info = {.key = "Proxy-Password", .kind = K::Special, .def = "", .proxy = true},
     .field = &C::ProxyPassword,
     .rule = _rule_proxy_password},
    {.info = {.key = "SLPAggregation", .kind = K::Special, .def = "0"}, .field = &C::SLPAggregation, .rule = _rule_slp},
    {.info = {.key = "StatsDPassThrough", .kind = K::Bool, .def = "false"}, .field = &C::StatsDPassThrough},
    {.info = {.key = "StatsDPort", .kind = K::Int, .def = "8125", .min = 1, .max = 65535, .fallback = 8125},
     .field = &C::StatsDPort},
    {.info = {.key = "SyslogAddress", .kind = K::Text, .def = kDefaultSyslogAddress},
     .field = &C::SyslogAddress,
     .rule = _rule_syslog_address},
    {.info = {.key = "StreamLogs", .kind = K::Bool, .def = "false"}, .field = &C::StreamLogs, .summary = 12},
    {.info = {.key = "KeepLogFilesCurrent", .kind = K::Bool, .def = "false"},
     .field = &C::KeepLogFilesCurrent,
     .summary = 13},
    {.info = {.key = "CollectorID", .kind = K::Special, .def = "0"},
     .field = &C::CollectorID,
     .rule = _rule_collector_id},
    {.info = {.key = "Tenant", .kind = K::Text, .def = "linuxtest"},
     .field = &C::Tenant,
     .message = "tenant name is too long using default name"},
    {.info = {.key = "Include", .kind = K::Heap, .def = ""}, .field = &C::Include},
    {.info = {.key = "Exclude", .kind = K::Heap, .def = ""}, .field = &C::Exclude},
    {.info = {.key = "URL", .kind = K::Special, .def = kDefaultUrl}, .field = &C::URL, .rule = _rule_url},
    {.info = {.key = "URLfront", .kind = K::Text, .def = kDefaultUrlFront}, .field = &C::URLfront},
    {.info = {.key = "CollectorKey", .kind = K::Text, .def = kDefaultCollectorKey},
     .field = &C::CollectorKey,
     .rule = _rule_collector_key},
    {.info = {.key = "RequireWebCert", .kind = K::Bool, .def = "true", .proxy = true},
     .field = &C::RequireWebCert,
     .summary = 18,
     .false_weakens = true},
    {.info = {.key = "CompressPolledData", .kind = K::Bool, .def = "false"}, .field = &C::CompressPolledData},
    {.info = {.key = "Inject", .kind = K::Bool, .def = "false"}, .field = &C::Inject, .summary = 15},
    {.info = {.key = "InjectionExclude", .kind = K::Text, .def = "(/libzmq\\.so)"}, .field = &C::InjectionExclude},
    {.info = {.key = "ThrottleTime", .kind = K::Int64, .def = "100", .min = 0, .max = 10000, .fallback = 100},
     .field = &C::ThrottleTime},
    {.info = {.key = "DiskTypes", .kind = K::Special, .def = ""}, .rule = _rule_disk_types},
    {.info = {.key = "FQDN", .kind = K::Bool, .def = "false"}, .field = &C::FQDN},
    {.info = {.key = "UDP_ART", .kind = K::Bool, .def = "false"}, .field = &C::UDP_ART},
    {.info = {.key = "NetworkTimeout", .kind = K::Int, .def = "120", .min = 1, .max = 3600, .fallback = 120},
     .field = &C::NetworkTimeout,
     .summary = 30,
     .label = "Network Timeout sec"},
};

#undef LOG

// --- derived values ----------------------------------------------------------

int _gethostname(char *buf, size_t size, bool fqdn) {
  char name[1024];
  if (gethostname(name, sizeof name) != 0) return -1;
  name[sizeof name - 1] = '\0';
  std::string result = name;
  if (fqdn) {
    struct addrinfo hints {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    struct addrinfo *ai = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &ai);
    if (rc == 0) {
      if (ai && ai->ai_canonname) result = ai->ai_canonname;
      freeaddrinfo(ai);
    } else if (rc != EAI_NONAME && rc != EAI_NODATA) {
      return -1;
    }
  }
  if (result.size() >= size) return -1;
  memcpy(buf, result.c_str(), result.size() + 1);
  return 0;
}

void _set_hostname(Load &ld) {
  C &c = ld.c;
  char name[1024];
  if (_gethostname(name, sizeof name, c.FQDN) != 0) {
    _set_text(c.hostname, "noname");
  } else if (strlen(name) >= sizeof c.hostname) {
    qv_log(QV_LOG_WARN, 0, "hostname is too long.  Using default.");
    _set_text(c.hostname, "noname");
  } else {
    _set_text(c.hostname, name);
  }
}

template <size_t N>
bool _format_path(char (&dst)[N], const char *a, const char *b) {
  int n = snprintf(dst, N, a, b);
  if (n < 0 || static_cast<size_t>(n) >= N) {
    dst[0] = '\0';
    return false;
  }
  return true;
}

void _set_jmx(Load &ld) {
  port_thread_info_type &p = ld.c.port_thread_info;
  memset(&p, 0, sizeof p);
  std::string unix_path = agent_utils::qv_fixed_path(kJmxUnixSocket);
  if (ld.unix_domain && unix_path.size() < sizeof p.sock_addr.un.sun_path) {
    p.sock_addr.un.sun_family = AF_UNIX;
    memcpy(p.sock_addr.un.sun_path, unix_path.c_str(), unix_path.size() + 1);
    p.sock_addr_len = sizeof(sockaddr_un);
  } else {
    if (ld.unix_domain && ld.effects)
      qv_log(QV_LOG_ERR, 0, "JMX socket path %s is too long; using port %d", unix_path.c_str(), kDefaultAgentPort);
    p.sock_addr.in.sin_family = AF_INET;
    p.sock_addr.in.sin_port = htons(static_cast<uint16_t>(ld.unix_domain ? kDefaultAgentPort : ld.agent_port));
    p.sock_addr.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p.sock_addr_len = sizeof(sockaddr_in);
  }
  const char *dd = ld.c.DataDir;
  bool ok1 = _format_path(p.tempcfgfile, "%s/.jmxconfig", dd);
  bool ok2 = _format_path(p.tempbeanlistfile, "%s/.jmxbeanlist", dd);
  bool ok3 = _format_path(p.cachedbeanlistfile, "%s/../jmx_bean_list", dd);
  bool ok4 = _format_path(p.jmxdir, "%s/jmx", g_collection_path.base_dir.c_str());
  if (!ld.effects) return;
  if (!ok1) qv_log(QV_LOG_ERR, 0, "Couldn't create filename for tempcfgfile");
  if (!ok2) qv_log(QV_LOG_ERR, 0, "Couldn't create filename for tempbeanlistfile");
  if (!ok3) qv_log(QV_LOG_ERR, 0, "Couldn't create filename for cachedbeanlistfile");
  if (!ok4) qv_log(QV_LOG_ERR, 0, "Couldn't create jmxdir");
}

void _set_ns_params(Load &ld) {
  const C &c = ld.c;
  auto ns = std::make_shared<qv_ns_params>();
  ns->version = agent_utils::qv_version_string();
  ns->collector_id = c.CollectorID;
  ns->url = c.URL;
  ns->url_front = c.URLfront;
  ns->tenant = c.Tenant;
  ns->config_file = ld.path ? ld.path : "";
  ns->container_id_file = g_collection_path.container_id_file;
  ns->launch_dir = std::string(c.DataDir) + "/../launch/";
  ns->namespace_filter = c.NamespaceFilter;
  ns->namespace_filter_list = c.NamespaceFilterList.str();
  // Owner only; a directory needs its search bit to be usable at all.
  if (ld.effects && mkdir(ns->launch_dir.c_str(), 0700) != 0 && errno != EEXIST)
    qv_log(QV_LOG_ERR, 0, "Could not create directory %s", ns->launch_dir.c_str());
  ld.c.ns_params = std::move(ns);
}

const Entry *_entry(const char *key) {
  for (const Entry &e : kTable)
    if (strcasecmp(e.info.key, key) == 0) return &e;
  return nullptr;
}

bool _socket_filter_key(const char *key) {
  for (int id = 0; id < agent_utils::QV_SOCKET_FILTER_COUNT; id++)
    if (strcasecmp(agent_utils::qv_socket_filter_key(id), key) == 0) return true;
  return false;
}

// One warning per load for each key of a file that the loader does not
// read from that file: a misspelt key would otherwise leave its setting at
// the default without a word.
void _warn_unread_keys(const Load &ld, const qv_key_value_t *list, bool proxy_file) {
  const char *file = proxy_file ? g_collection_path.proxy_config_file.c_str() : ld.path ? ld.path : "";
  std::set<std::string> seen;
  for (const qv_key_value_t *n = list; n; n = n->next) {
    std::string lower = n->key;
    for (char &ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    // The proxy file keeps '#' in values, but a line that begins with it is
    // meant as a comment.
    if (!seen.insert(lower).second || (proxy_file && n->key[0] == '#')) continue;
    const Entry *e = _entry(n->key);
    bool ours = e ? e->info.proxy == proxy_file : !proxy_file && _socket_filter_key(n->key);
    if (ours) continue;
    if (!e && !_socket_filter_key(n->key)) {
      qv_log(QV_LOG_WARN, 0, "%s: unknown key %s; ignored", file, _shown(n->key).c_str());
    } else if (proxy_file) {
      qv_log(QV_LOG_WARN, 0, "%s: %s is read from %s only; ignored here", file, n->key, ld.path ? ld.path : "");
    } else if (strcasecmp(n->key, "RequireWebCert") != 0) {  // warned on its own below
      qv_log(QV_LOG_WARN, 0, "%s: %s is read from %s only; ignored here", file, n->key,
             g_collection_path.proxy_config_file.c_str());
    }
  }
}

void _apply(Load &ld) {
  for (const Entry &e : kTable) _read_generic(ld, e);
  if (ld.effects) {
    _warn_unread_keys(ld, ld.list, false);
    _warn_unread_keys(ld, ld.proxy, true);
  }
  // The collector can replace tavrix.conf; certificate checks are switched
  // off only in the local proxy file, which it never writes.
  if (ld.effects && qv_cfg_get(ld.list, "RequireWebCert"))
    qv_log(QV_LOG_WARN, 0, "RequireWebCert in %s is ignored; it is read from %s only", ld.path ? ld.path : "",
           g_collection_path.proxy_config_file.c_str());
  if (ld.effects) {
    agent_utils::qv_init_socket_filters([&](const char *key) { return qv_cfg_get(ld.list, key); });
    qv_control_set_enabled(VX_CONTROL_FILE_IGNORE, 0);
    qv_control_set_enabled(VX_CONTROL_FILE_DETAIL, ld.c.FileDetails);
    qv_control_set_enabled(VX_CONTROL_SOCK_DETAIL, ld.c.SocketDetails);
    qv_control_set_enabled(VX_CONTROL_LOG_URL, ld.c.LogURL);
    qv_control_set_enabled(VX_CONTROL_LOG_SQL, ld.c.LogSQL);
    _set_hostname(ld);
  }
  _set_jmx(ld);
  _set_ns_params(ld);
}

// The configuration file is read only when it is a regular file of sane
// size without NUL bytes: a FIFO would block the loader, and a binary file
// would read as a configuration without keys.
bool _config_file_usable(const char *path) {
  std::string text;
  return path && agent_utils::qv_read_file(path, kMaxConfigFileSize, &text) && !text.empty() &&
         text.find('\0') == std::string::npos;
}

std::string _field_text(const C &c, const Entry &e) {
  auto truth = [](bool b) { return std::string(b ? "True" : "False"); };
  if (strcmp(e.info.key, "JVLDataFormat") == 0) return truth(c.jvl_output.entry[JVL_VALID] != 0);
  return std::visit(
      [&]<typename M>(M member) -> std::string {
        if constexpr (std::is_same_v<M, std::monostate>) {
          return "";
        } else {
          const auto &v = c.*member;
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, bool>) return truth(v);
          else if constexpr (std::is_integral_v<V>) return std::to_string(v);
          else if constexpr (std::is_array_v<V>) return v;
          else if constexpr (std::is_same_v<V, qv_heap_text>) return v.str();
          else if (e.info.kind == K::BwFlag) return truth(v.blacklist);
          else return v.bw_list ? v.bw_list : "";
        }
      },
      e.field);
}

}  // namespace

// ---------------------------------------------------------------------------
// The published record

qv_config_ptr qv_config_holder::get() const {
  qv_config_ptr p = current_.get();
  return p ? p : _defaults_record();
}

void qv_config_publish(qv_config_ptr record) {
  if (record) qv_config.current_.publish(std::move(record));
}

void qv_config_modify(const std::function<void(collect_config &)> &change) {
  auto next = std::make_shared<collect_config>(*qv_config.get());
  change(*next);
  qv_config_publish(std::move(next));
}

collect_config qv_config_defaults() {
  collect_config c{};
  strcpy(c.arguments.datadir, kDefaultDataDir);
  _set_text(c.CollectorID, "0");
  Load ld{c, nullptr, nullptr, nullptr, false};
  _apply(ld);
  _set_text(c.hostname, "noname");
  return c;
}

void qv_config_set_monitor_handler(void (*handler)(const char *)) { g_monitor_handler = handler; }

void qv_config_reset_for_tests() {
  qv_config_publish(std::make_shared<const collect_config>(qv_config_defaults()));
  g_loaded = false;
  g_monitor_handler = nullptr;
  std::lock_guard<std::mutex> lock(g_disk_mutex);
  g_disk_types.clear();
}

void qv_proxy_password_decode(const char *stored, char *out, size_t size) {
  if (!out || size == 0) return;
  if (!stored) stored = "";
  std::string plain;
  for (const char *p = stored; *p; p++)
    plain += static_cast<char>(static_cast<unsigned char>(static_cast<unsigned char>(*p) - kProxySub) ^ kProxyXor);
  size_t marker = sizeof kProxyMarker - 1;
  bool scrambled = plain.size() >= marker && plain.find(kProxyMarker) != std::string::npos;
  if (scrambled) plain.resize(plain.size() - marker);
  const std::string &result = scrambled ? plain : std::string(stored);
  snprintf(out, size, "%s", result.c_str());
}

std::vector<qv_config_key_info> qv_config_keys() {
  std::vector<qv_config_key_info> keys;
  for (const Entry &e : kTable) keys.push_back(e.info);
  return keys;
}

std::string qv_config_field_text(const collect_config &c, const char *key) {
  const Entry *e = key ? _entry(key) : nullptr;
  return e ? _field_text(c, *e) : "";
}

void qv_config_log_summary() {
  qv_config_ptr c = qv_config.get();
  std::vector<std::pair<int, std::string>> rows;
  auto row = [&](int rank, const std::string &label, const std::string &value) {
    char line[1024];
    snprintf(line, sizeof line, "config: %-26s%s", label.c_str(), value.c_str());
    rows.emplace_back(rank, line);
  };
  for (const Entry &e : kTable)
    if (e.summary) row(e.summary, e.label ? e.label : e.info.key, _field_text(*c, e));
  for (int id = 0; id < agent_utils::QV_SOCKET_FILTER_COUNT; id++)
    row(19 + id, std::string(agent_utils::qv_socket_filter_key(id)) + " size",
        std::to_string(agent_utils::qv_socket_filter_size(id)));
  std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  for (const auto &r : rows) qv_log(QV_LOG_INFO, 0, "%s", r.second.c_str());
}

namespace agent_utils {

void qv_get_config_info(const char *path, int) {
  qv_key_value_t *list = _config_file_usable(path) ? qv_cfg_prep(path, ' ', true) : nullptr;
  if (!list) {
    qv_log(QV_LOG_ERR, 0, "Unable to read configuration file : %s", path ? path : "");
    // A later load keeps everything; a first one still needs the defaults'
    // directories, host name and derived settings.
    if (g_loaded) return;
  }
  qv_key_value_t *proxy = list ? qv_cfg_prep(g_collection_path.proxy_config_file.c_str(), ' ', false) : nullptr;
  collect_config next(*qv_config.get());
  Load ld{next, list, proxy, path, true};
  _apply(ld);
  std::string monitor = next.FileMonitor.str();
  qv_config_publish(std::make_shared<const collect_config>(std::move(next)));
  g_loaded = true;
  if (g_monitor_handler) g_monitor_handler(monitor.c_str());
  qv_cfg_cleanup(proxy);
  qv_cfg_cleanup(list);
}

int qv_gethostname(char *buf, unsigned size) {
  if (!buf || size == 0) return -1;
  return _gethostname(buf, size, qv_config.get()->FQDN);
}

bool qv_gen_disk_known(const char *type) {
  if (!type) return false;
  std::lock_guard<std::mutex> lock(g_disk_mutex);
  return std::find(g_disk_types.begin(), g_disk_types.end(), type) != g_disk_types.end();
}

void _disk_types_parse(const char *text) {
  if (!text) return;
  std::lock_guard<std::mutex> lock(g_disk_mutex);
  for (const char *p = text; *p;) {
    while (*p == ' ' || *p == '\t') p++;
    const char *end = p;
    while (*end && *end != ' ' && *end != '\t') end++;
    std::string type(p, end);
    if (!type.empty() && std::find(g_disk_types.begin(), g_disk_types.end(), type) == g_disk_types.end())
      g_disk_types.push_back(type);
    p = end;
  }
}

int qv_check_exclude(const char *proc_name) {
  qv_config_ptr c = qv_config.get();
  return !qv_shm::qv_proc_included(proc_name, c->Include.get(), c->Exclude.get(), c->procInfoValid, &c->procInfo);
}

}  // namespace agent_utils
