#include "qv_jmx_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent_utils.h"
#include "qv_fixed_names.h"
#include "qv_jmx_commands.h"
#include "qv_jmx_frame.h"
#include "qv_jmx_launch.h"
#include "qv_jmx_peer.h"
#include "qv_json_tree.h"
#include "qv_json_writer.h"
#include "qv_log.h"
#include "qv_pd_results.h"
#include "qv_safe_files.h"
#include "qv_string_set.h"

namespace qv_jmx {
namespace {

constexpr int kKindConnected = 0;   // connected, not (yet) identified
constexpr int kKindIdentified = 1;  // identified JMX client, or launch record

constexpr int kFlagConfig = 1 << 0;
constexpr int kFlagBeanList = 1 << 1;
constexpr int kFlagStop = 1 << 2;

enum : unsigned char { kReqConfig = 1, kReqBeanList = 2, kReqStop = 3, kReqServe = 4 };

// More connections than users could ever need; the rest are refused so that
// local clients cannot use up the agent's descriptors.
constexpr int kMaxClients = 256;
// A bean list larger than this was not written by the daemon: not copied.
constexpr uint64_t kBeanListMaxBytes = 64ull << 20;
// A client that starts a frame and does not finish it within this time is
// closed.
constexpr long long kPartialFrameMsec = 30000;
// Pause before users whose daemon went away are launched again; it doubles
// while daemons keep failing (a broken Java), up to the longest pause, and
// starts again from the first once a daemon says hello.
constexpr long long kRelaunchDelayMsec = 5000;
constexpr long long kRelaunchDelayMaxMsec = 300000;
// Pause between attempts to listen when the address could not be bound.
constexpr long long kListenRetryMsec = 10000;

std::atomic<int> g_hello_timeout_sec{60};
std::atomic<int> g_bean_list_timeout_sec{120};

struct JmxClientType {
  int socket;  // -1: launch record
  int kind;    // kKind*
  int pid;     // from the hello
  char *user;  // heap; the claimed user once it matched the peer's uid
  int flags;   // kFlag*
  JsonNode *bean_list;
  JmxClientType *next;
  uid_t peer_uid;                // real uid of the connected process
  qv_jmx_frame_reader reader;    // the frame being read
  long long partial_since_msec;  // when the unfinished frame began, 0: none
  pid_t daemon_pid;              // launch record: the daemon started
  long long launched_msec;       // launch record: when it was started
};

struct Link {
  port_thread_info_type info;
  int listen_fd = -1;
  JmxClientType *clients = nullptr;
  int client_count = 0;
  bool waiting = false;  // g_waitingForBeanListResponses: bean lists awaited
  long long collection_deadline_msec = 0;
  long long relaunch_msec = 0;  // when set: launch missing daemons then
  long long relaunch_delay_msec = kRelaunchDelayMsec;
  bool end = false;
};

// The request pipe outlives every link thread: other threads may queue a
// request at any time, also while no link runs.
int g_pipe[2] = {-1, -1};
std::once_flag g_pipe_once;

// Main thread only.
bool g_running = false;
pthread_t g_thread;
port_thread_info_type g_info{};

// Launched daemons not yet waited for. Link thread only; a link thread is
// joined before the next one starts.
std::vector<pid_t> g_launched;

long long _now_msec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool _pipe_ready() {
  std::call_once(g_pipe_once, [] {
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      qv_log(QV_LOG_ERR, 0, "pipe failed");
      g_pipe[0] = g_pipe[1] = -1;
    }
  });
  return g_pipe[0] >= 0;
}

void _request_queue(unsigned char request) {
  qv_log(QV_LOG_INFO, 0, "_request_queue(): %d", request);
  if (!_pipe_ready() || !agent_utils::qv_write_all(g_pipe[1], &request, 1))
    qv_log(QV_LOG_ERR, 0, "Could not trigger send of outgoing port messages");
}

// ---- Client records ------------------------------------------------------

JmxClientType *_client_new(int socket, int kind) {
  auto *c = static_cast<JmxClientType *>(calloc(1, sizeof(JmxClientType)));
  if (!c) {
    qv_log(QV_LOG_ERR, 0, "calloc failed");
    return nullptr;
  }
  c->socket = socket;
  c->kind = kind;
  return c;
}

void _client_free(JmxClientType *c) {
  if (c->socket >= 0) close(c->socket);
  free(c->user);
  qv_json_delete(c->bean_list);
  qv_jmx_frame_reader_reset(&c->reader);
  free(c);
}

JmxClientType *_find_socket(Link &l, int socket) {
  for (JmxClientType *c = l.clients; c; c = c->next)
    if (c->socket == socket) return c;
  return nullptr;
}

bool _is_launch_record(const JmxClientType *c) { return c->socket < 0; }

void _finish_collection(Link &l);

// A collection is complete when every identified record (a launch record
// counts as one without a bean list) has answered.
void _collection_check(Link &l) {
  if (!l.waiting) return;
  for (JmxClientType *c = l.clients; c; c = c->next)
    if (c->kind == kKindIdentified && !c->bean_list) return;
  _finish_collection(l);
}

// Unlinks and frees c. `lost`: its daemon went away without being asked to,
// so its user is launched again after a pause.
void _client_remove(Link &l, JmxClientType *c, bool lost) {
  for (JmxClientType **p = &l.clients; *p; p = &(*p)->next) {
    if (*p != c) continue;
    *p = c->next;
    break;
  }
  if (c->socket >= 0) l.client_count--;
  if (lost && c->kind == kKindIdentified && !l.relaunch_msec) {
    l.relaunch_msec = _now_msec() + l.relaunch_delay_msec;
    l.relaunch_delay_msec = std::min(l.relaunch_delay_msec * 2, kRelaunchDelayMaxMsec);
  }
  _client_free(c);
  _collection_check(l);
}

// ---- The JMX command list ------------------------------------------------

using Commands = std::vector<qv_jmx_command>;

// The list in force, taking a new one from the configuration first.
Commands _commands() { return qv_jmx_commands_in_force(); }

void _users_of_list(const Commands &list, StringSetType *users) {
  for (const qv_jmx_command &cmd : list) addStringToSet(users, cmd.user.c_str());
}

// The configuration payload for user's daemon: the writer's default form,
// with its terminating zero. False when it cannot be made.
bool _config_payload(const Commands &list, const char *user, std::string *out) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *mem = open_memstream(&buf, &len);
  jsonOutFile *w = qv_jsonOutfileFromFile(mem);
  if (!w) {
    free(buf);
    return false;
  }
  qv_jsonObjectOpen(w);
  qv_jsonMemberName(w, "commands");
  qv_jsonArrayOpen(w);
  for (const qv_jmx_command &cmd : list) {
    if (cmd.user != user) continue;
    qv_jsonObjectOpen(w);
    qv_jsonNamedEscapeStringValue(w, "name", cmd.name.c_str());
    qv_jsonNamedU64Value(w, "groupid", cmd.group_id);
    qv_jsonNamedU64Value(w, "interval", cmd.interval);
    qv_jsonNamedEscapeStringValue(w, "process", cmd.process.c_str());
    qv_jsonNamedEscapeStringValue(w, "object", cmd.object.c_str());
    qv_jsonNamedEscapeStringValue(w, "attribute", cmd.attribute.c_str());
    if (cmd.has_subattribute) qv_jsonNamedEscapeStringValue(w, "subattribute", cmd.subattribute.c_str());
    if (cmd.has_warn) qv_jsonNamedEscapeStringValue(w, "warnthreshold", cmd.warnthreshold.c_str());
    if (cmd.has_crit) qv_jsonNamedEscapeStringValue(w, "critthreshold", cmd.critthreshold.c_str());
    qv_jsonObjectClose(w);
  }
  qv_jsonArrayClose(w);
  qv_jsonObjectClose(w);
  bool ok = qv_closeJsonOutfile(w) == 0 && buf;
  if (ok) out->assign(buf, len + 1);  // open_memstream keeps a zero after the text
  free(buf);
  return ok;
}

// ---- Sending ---------------------------------------------------------------

bool _send_config(Link &, JmxClientType *c) {
  if (!c->user) {
    qv_log(QV_LOG_ERR, 0, "_create_json_config_file failed, no user");
    return true;
  }
  std::string payload;
  if (!_config_payload(_commands(), c->user, &payload)) {
    qv_log(QV_LOG_ERR, 0, "JMX configuration for user %s could not be written", c->user);
    return true;
  }
  return mesg_send(c->socket, QV_JMX_MSG_CONFIG, payload.data(), static_cast<uint32_t>(payload.size())) == 1;
}

// Serves every connected record with request r (0: flags only).
void _serve(Link &l, int r) {
  std::vector<int> sockets;
  for (JmxClientType *c = l.clients; c; c = c->next)
    if (c->socket >= 0) sockets.push_back(c->socket);
  const unsigned char zero = 0;
  for (int s : sockets) {
    JmxClientType *c = _find_socket(l, s);
    if (!c) continue;
    if (r == kReqStop || (c->flags & kFlagStop)) {
      c->flags &= ~kFlagStop;
      mesg_send(c->socket, QV_JMX_MSG_STOP, &zero, 1);
      _client_remove(l, c, false);
      continue;
    }
    if (c->kind != kKindIdentified) continue;
    if (r == kReqConfig || (c->flags & kFlagConfig)) {
      c->flags &= ~kFlagConfig;
      if (!_send_config(l, c)) {
        _client_remove(l, c, true);
        continue;
      }
    }
    if (r == kReqBeanList || (c->flags & kFlagBeanList)) {
      c->flags &= ~kFlagBeanList;
      if (!mesg_send(c->socket, QV_JMX_MSG_BEAN_LIST_REQUEST, &zero, 1)) {
        _client_remove(l, c, true);
        continue;
      }
    }
  }
  if (r == kReqStop) l.end = true;
}

// ---- Launching ---------------------------------------------------------------

// Marks daemons of users no longer wanted and starts one for every wanted
// user that has none. `java` is found only when a daemon is to be started.
void _launch_jmx_daemon_for_user(Link &l, const StringSetType *users, const std::function<std::string()> &find_java) {
  if (!users) {
    qv_log(QV_LOG_INFO, 0, "no desired users");
    return;
  }
  for (JmxClientType *c = l.clients; c; c = c->next)
    if (c->kind == kKindIdentified && !stringSetContains(users, c->user)) c->flags |= kFlagStop;
  std::string java;
  for (uint32_t i = 0; i < users->count; i++) {
    const char *user = users->data[i];
    bool present = false;
    for (JmxClientType *c = l.clients; c && !present; c = c->next)
      present = c->kind == kKindIdentified && c->user && strcmp(c->user, user) == 0;
    if (present) continue;
    if (java.empty()) java = find_java();
    pid_t pid = -1;
    int rc = _launch_jmx_daemon(java.c_str(), user, l.info, &pid);
    if (rc == -1) {
      qv_log(QV_LOG_ERR, 0, "_launch_jmx_daemon failed");
      continue;
    }
    if (rc == -2) {
      qv_log(QV_LOG_ERR, 0, "unable to launch jmx daemon for user %s when running as non-root", user);
      continue;
    }
    qv_log(QV_LOG_INFO, 0, "_launch_jmx_daemon returned %d", rc);
    g_launched.push_back(pid);
    JmxClientType *rec = _client_new(-1, kKindIdentified);
    if (!rec || !(rec->user = strdup(user))) {
      if (rec) free(rec);
      continue;
    }
    rec->daemon_pid = pid;
    rec->launched_msec = _now_msec();
    rec->next = l.clients;
    l.clients = rec;
  }
}

// Daemons for the users of the JMX command list in force.
void _launch_for_configured_users(Link &l) {
  StringSetType *users = createStringSet();
  if (!users) return;
  _users_of_list(_commands(), users);
  _launch_jmx_daemon_for_user(l, users, [] { return _java_path_find(nullptr); });
  destroyStringSet(&users);
}

// ---- Bean lists ------------------------------------------------------------

const char *_string_member(const JsonNode *obj, const char *name) {
  const JsonNode *m = qv_json_find_member(obj, name);
  return m && m->tag == QV_JSON_STRING ? m->string_ : nullptr;
}

// A member that is a text or a number, as text ("" when absent).
std::string _text_member(const JsonNode *obj, const char *name) {
  const JsonNode *m = qv_json_find_member(obj, name);
  if (!m) return {};
  if (m->tag == QV_JSON_STRING) return m->string_;
  if (m->tag == QV_JSON_NUMBER && std::isfinite(m->number_)) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.0f", m->number_);
    return buf;
  }
  return {};
}

void _jmx_bean_list_write(Link &l) {
  // A unique name beside the list: DataDir is writable by group tavrix.
  std::string tmp;
  agent_utils::qv_fd fd(agent_utils::qv_create_unique(l.info.tempbeanlistfile, 0664, &tmp));
  jsonOutFile *w = fd.valid() ? qv_jsonOutfileFromFileDesc(fd.get()) : nullptr;
  fd.reset();
  if (!w) {
    qv_log(QV_LOG_ERR, 0, "Couldn't open a file beside %s to output JMX Bean List: %s", l.info.tempbeanlistfile,
           strerror(errno));
    if (!tmp.empty()) unlink(tmp.c_str());
  } else {
    qv_jsonArrayOpen(w);
  }
  for (JmxClientType *c = l.clients; c; c = c->next) {
    if (c->kind != kKindIdentified || !c->bean_list) continue;
    for (const JsonNode *p = qv_json_first_child(c->bean_list); w && p; p = p->next) {
      const char *process = _string_member(p, "process");
      const JsonNode *objects = qv_json_find_member(p, "objects");
      if (!process || !objects || objects->tag != QV_JSON_ARRAY) continue;
      qv_jsonObjectOpen(w);
      qv_jsonNamedEscapeStringValue(w, "process", process);
      if (qv_json_find_member(p, "pid")) qv_jsonNamedEscapeStringValue(w, "pid", _text_member(p, "pid").c_str());
      if (qv_json_find_member(p, "user")) qv_jsonNamedEscapeStringValue(w, "user", _text_member(p, "user").c_str());
      qv_jsonMemberName(w, "objects");
      qv_jsonArrayOpen(w);
      for (const JsonNode *o = qv_json_first_child(objects); o; o = o->next) {
        const char *name = _string_member(o, "name");
        const JsonNode *attrs = qv_json_find_member(o, "attributes");
        if (!name || !attrs || attrs->tag != QV_JSON_ARRAY) continue;
        qv_jsonObjectOpen(w);
        qv_jsonNamedEscapeStringValue(w, "name", name);
        qv_jsonMemberName(w, "attributes");
        qv_jsonArrayOpen(w);
        for (const JsonNode *a = qv_json_first_child(attrs); a; a = a->next)
          if (a->tag == QV_JSON_STRING) qv_jsonEscapeStringValue(w, a->string_);
        qv_jsonArrayClose(w);
        qv_jsonObjectClose(w);
      }
      qv_jsonArrayClose(w);
      qv_jsonObjectClose(w);
    }
    qv_json_delete(c->bean_list);
    c->bean_list = nullptr;
  }
  if (!w) return;
  qv_jsonArrayClose(w);
  if (qv_closeJsonOutfile(w) != 0) {
    unlink(tmp.c_str());
    return;
  }
  if (rename(tmp.c_str(), l.info.tempbeanlistfile) != 0) {
    qv_log(QV_LOG_ERR, 0, "Couldn't rename %s to %s", tmp.c_str(), l.info.tempbeanlistfile);
    unlink(tmp.c_str());
  }
}

void _finish_collection(Link &l) {
  _jmx_bean_list_write(l);
  l.waiting = false;
  // Stops the daemons of users without JMX commands and resends the
  // configurations.
  _request_queue(kReqConfig);
}

// ---- Received frames -------------------------------------------------------

// The frame's payload as a text, or null (logged) when it does not end in
// the zero that terminates a JSON payload.
const char *_json_payload(const JmxClientType *c, const MessageType *m) {
  if (m->length == 0 || m->payload[m->length - 1] != '\0') {
    qv_log(QV_LOG_ERR, 60, "JMX frame 0x%08x on socket %d without its terminating zero; skipped", m->id, c->socket);
    return nullptr;
  }
  return m->payload;
}

// False when the client must be closed.
bool _handle_hello(Link &l, JmxClientType *c, const MessageType *m) {
  const char *text = _json_payload(c, m);
  if (!text) return true;
  if (!qv_json_validate(text)) {
    qv_log(QV_LOG_ERR, 0, "json validate of id port client failed");
    return true;
  }
  JsonNode *root = qv_json_decode(text, strlen(text));
  if (!root) {
    qv_log(QV_LOG_ERR, 0, "json decode of received JMX values failed");
    return true;
  }
  const char *name = _string_member(root, "clientname");
  const char *user = _string_member(root, "user");
  std::string pid = _text_member(root, "pid");
  bool keep = true;
  if (name && strcmp(name, "JMX Client") == 0) {
    // The claimed user must be the one the kernel says is at the other end.
    passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (!user || !*user || getpwnam_r(user, &pw, buf.data(), buf.size(), &res) != 0 || !res ||
        res->pw_uid != c->peer_uid) {
      qv_log(QV_LOG_ERR, 0, "JMX client on socket %d claims user %s but runs as uid %u; closed", c->socket,
             user ? user : "(none)", static_cast<unsigned>(c->peer_uid));
      keep = false;
    } else if (char *copy = strdup(user)) {
      free(c->user);
      c->user = copy;
      c->kind = kKindIdentified;
      char *end = nullptr;
      long v = strtol(pid.c_str(), &end, 10);
      c->pid = (end && *end == '\0' && v > 0 && v <= INT_MAX) ? static_cast<int>(v) : 0;
    }
  }
  qv_json_delete(root);
  if (!keep || c->kind != kKindIdentified) return keep;
  for (JmxClientType *r = l.clients; r; r = r->next) {
    if (_is_launch_record(r) && r->kind == kKindIdentified && r->user && strcmp(r->user, c->user) == 0) {
      _client_remove(l, r, false);
      break;
    }
  }
  l.relaunch_delay_msec = kRelaunchDelayMsec;
  c->flags |= kFlagConfig;
  if (l.waiting) c->flags |= kFlagBeanList;
  _request_queue(kReqServe);
  return true;
}

// A JSON number member within [lo, hi] as a whole number.
bool _number_member(const JsonNode *obj, const char *name, double lo, double hi, double *out) {
  const JsonNode *m = qv_json_find_member(obj, name);
  if (!m || m->tag != QV_JSON_NUMBER || !std::isfinite(m->number_) || m->number_ < lo || m->number_ > hi) return false;
  *out = std::floor(m->number_);
  return true;
}

void _handle_values(JmxClientType *c, const MessageType *m) {
  const char *text = _json_payload(c, m);
  if (!text) return;
  if (!qv_json_validate(text)) {
    qv_log(QV_LOG_ERR, 0, "json validate of received JMX values failed");
    return;
  }
  JsonNode *root = qv_json_decode(text, strlen(text));
  if (!root) {
    qv_log(QV_LOG_ERR, 0, "json decode of received JMX values failed");
    return;
  }
  Commands list = _commands();
  for (const JsonNode *e = qv_json_first_child(root); e; e = e->next) {
    const char *name = _string_member(e, "name");
    const char *vm = _string_member(e, "virtualMachineName");
    const char *output = _string_member(e, "output");
    double group = 0, code = 0, millis = 0, pid = 0;
    bool has_group = _number_member(e, "groupid", 0, 9007199254740992.0, &group);
    bool has_code = _number_member(e, "errorCode", INT32_MIN, INT32_MAX, &code);
    bool has_millis = _number_member(e, "millisSince1970", 0, 9007199254740992.0, &millis);
    bool has_pid = _number_member(e, "pid", 0, INT32_MAX, &pid);
    if (!name || !vm || !output || !has_group || !has_code || !has_millis || !has_pid) {
      qv_log(QV_LOG_ERR, 0, "error: missing data, %p, %p, %p, %p, %p, %p, %p", static_cast<const void *>(name),
             static_cast<const void *>(qv_json_find_member(e, "groupid")), static_cast<const void *>(output),
             static_cast<const void *>(qv_json_find_member(e, "errorCode")),
             static_cast<const void *>(qv_json_find_member(e, "millisSince1970")),
             static_cast<const void *>(qv_json_find_member(e, "pid")), static_cast<const void *>(vm));
      continue;
    }
    // A daemon reports only for the commands of its own user.
    bool known = false;
    for (const qv_jmx_command &cmd : list) known = known || (cmd.user == c->user && cmd.name == name);
    if (!known) {
      qv_log(QV_LOG_WARN, 3600, "JMX value %s from user %s names no JMX command of that user; dropped", name, c->user);
      continue;
    }
    auto ms = static_cast<long long>(millis);
    timeval tv{.tv_sec = static_cast<time_t>(ms / 1000), .tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (!pd_results_process(name, static_cast<uint64_t>(group), output, static_cast<int32_t>(code), &tv,
                            static_cast<uint64_t>(pid), vm, true))
      qv_log(QV_LOG_ERR, 0, "failed to add jmx results to pd_results list");
  }
  qv_json_delete(root);
}

void _handle_bean_list(Link &l, JmxClientType *c, const MessageType *m) {
  const char *text = _json_payload(c, m);
  if (!text) return;
  if (!qv_json_validate(text)) {
    qv_log(QV_LOG_ERR, 0, "json validate of received JMX Bean List failed");
    return;
  }
  qv_json_delete(c->bean_list);
  c->bean_list = qv_json_decode(text, strlen(text));
  if (!c->bean_list) qv_log(QV_LOG_ERR, 0, "json decode of received JMX Bean List failed");
  _collection_check(l);
}

// Handles one frame; false when the client must be closed.
bool _handle_frame(Link &l, JmxClientType *c, const MessageType *m) {
  switch (m->id) {
    case QV_JMX_MSG_HELLO: return _handle_hello(l, c, m);
    case QV_JMX_MSG_VALUES:
      // Values and bean lists count only from a client whose user the
      // kernel confirmed.
      if (c->kind == kKindIdentified) _handle_values(c, m);
      return true;
    case QV_JMX_MSG_BEAN_LIST:
      if (c->kind == kKindIdentified) _handle_bean_list(l, c, m);
      return true;
    default: qv_log(QV_LOG_ERR, 0, "Received message with unknown message id"); return false;
  }
}

// Reads every complete frame the client has sent.
void _read_client(Link &l, int socket) {
  while (JmxClientType *c = _find_socket(l, socket)) {
    MessageType *m = nullptr;
    const char *why = "";
    qv_frame_status st = qv_jmx_frame_read(socket, &c->reader, &m, &why);
    if (st == qv_frame_status::again) {
      if (qv_jmx_frame_partial(&c->reader) && !c->partial_since_msec) c->partial_since_msec = _now_msec();
      return;
    }
    if (st != qv_frame_status::frame) {
      if (st == qv_frame_status::failed) qv_log(QV_LOG_ERR, 0, "failed to receive message: %s", why);
      else qv_log(QV_LOG_ERR, 0, "failed to receive message");
      _client_remove(l, c, true);
      return;
    }
    c->partial_since_msec = 0;
    bool keep = _handle_frame(l, c, m);
    mesg_free(&m);
    if (!keep) {
      if ((c = _find_socket(l, socket))) _client_remove(l, c, false);
      return;
    }
  }
}

void _accept(Link &l) {
  while (true) {
    agent_utils::qv_fd s(accept4(l.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!s.valid()) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) qv_log(QV_LOG_ERR, 0, "accept failed");
      if (errno == EINTR) continue;
      return;
    }
    uid_t uid;
    const char *why = "";
    if (l.client_count >= kMaxClients) {
      qv_log(QV_LOG_ERR, 60, "JMX client refused: %d connections already", kMaxClients);
      continue;
    }
    if (!qv_jmx_peer_uid(s.get(), &uid, &why)) {
      qv_log(QV_LOG_ERR, 0, "JMX client refused: %s", why);
      continue;
    }
    JmxClientType *c = _client_new(s.get(), kKindConnected);
    if (!c) continue;
    s.release();  // the client closes it
    c->peer_uid = uid;
    c->next = l.clients;
    l.clients = c;
    l.client_count++;
  }
}

// Waits for daemons that ended, forgets launches that never said hello,
// closes clients stuck inside a frame, ends an overdue collection and
// launches daemons again once their pause is over.
void _housekeeping(Link &l) {
  long long now = _now_msec();
  std::vector<pid_t> ended;
  for (size_t i = 0; i < g_launched.size();) {
    int status;
    pid_t r = waitpid(g_launched[i], &status, WNOHANG);
    if (r == g_launched[i] || (r < 0 && errno == ECHILD)) {
      ended.push_back(g_launched[i]);
      g_launched.erase(g_launched.begin() + static_cast<long>(i));
    } else {
      i++;
    }
  }
  long long hello_msec = g_hello_timeout_sec.load() * 1000LL;
  bool again = true;
  while (again) {
    again = false;
    for (JmxClientType *c = l.clients; c; c = c->next) {
      bool exited = _is_launch_record(c) && c->daemon_pid > 0 &&
                    std::find(ended.begin(), ended.end(), c->daemon_pid) != ended.end();
      bool silent = _is_launch_record(c) && now - c->launched_msec > hello_msec;
      bool stuck = !_is_launch_record(c) && c->partial_since_msec && now - c->partial_since_msec > kPartialFrameMsec;
      if (!exited && !silent && !stuck) continue;
      if (exited)
        qv_log(QV_LOG_WARN, 0, "JMX daemon %d for user %s ended before it said hello", c->daemon_pid, c->user);
      else if (silent) {
        qv_log(QV_LOG_WARN, 0, "JMX daemon %d for user %s did not say hello within %d s", c->daemon_pid, c->user,
               g_hello_timeout_sec.load());
        if (c->daemon_pid > 0) kill(-c->daemon_pid, SIGKILL);
      } else {
        qv_log(QV_LOG_ERR, 0, "JMX client on socket %d left a frame unfinished; closed", c->socket);
      }
      _client_remove(l, c, true);
      again = true;
      break;
    }
  }
  if (l.waiting && now > l.collection_deadline_msec) {
    qv_log(QV_LOG_WARN, 0, "JMX bean-list collection timed out; writing the bean lists that arrived");
    _finish_collection(l);
  }
  if (l.relaunch_msec && now >= l.relaunch_msec && !l.waiting) {
    l.relaunch_msec = 0;
    _launch_for_configured_users(l);
    _serve(l, 0);
  }
}

void _handle_request(Link &l) {
  unsigned char r = 0;
  ssize_t n = agent_utils::qv_read_full(g_pipe[0], &r, 1);
  if (n != 1) {
    if (n < 0 && errno == EAGAIN) return;
    qv_log(QV_LOG_ERR, 0, "Could not reset trigger that sends ougoing port messages");
    _serve(l, 0);
    return;
  }
  qv_log(QV_LOG_INFO, 0, "_request_dequeue(): %d", r);
  if (l.waiting) {
    _serve(l, r);
    return;
  }
  if (r == kReqBeanList) {
    l.waiting = true;
    l.collection_deadline_msec = _now_msec() + g_bean_list_timeout_sec.load() * 1000LL;
    StringSetType *users = createStringSet();
    StringSetType *javas = createStringSet();
    if (users && javas) {
      _java_procs_scan(users, javas);
      _users_of_list(_commands(), users);
      _launch_jmx_daemon_for_user(l, users, [javas] { return _java_path_find(javas); });
    }
    destroyStringSet(&users);
    destroyStringSet(&javas);
    _serve(l, r);
    _collection_check(l);
    return;
  }
  if (r == kReqConfig) _launch_for_configured_users(l);
  _serve(l, r);
}

// The address the link listens on, for messages: "127.0.0.1:9999" or the
// Unix-domain path.
std::string _listen_address(const port_thread_info_type &info) {
  if (info.sock_addr.in.sin_family == AF_UNIX)
    return std::string(info.sock_addr.un.sun_path,
                       strnlen(info.sock_addr.un.sun_path, sizeof info.sock_addr.un.sun_path));
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &info.sock_addr.in.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(info.sock_addr.in.sin_port));
}

int _listen(const port_thread_info_type &info) {
  int family = info.sock_addr.in.sin_family;
  if (family == AF_UNIX) unlink(info.sock_addr.un.sun_path);
  agent_utils::qv_fd fd(socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    qv_log(QV_LOG_ERR, 0, "socket failed");
    return -1;
  }
  if (fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) qv_log(QV_LOG_ERR, 0, "CLOEXEC failed");
  int one = 1;
  if (family == AF_INET && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    qv_log(QV_LOG_ERR, 0, "setsockopt(SO_REUSEADDR), %d", errno);
  // A socket that is not bound to the address is of no use (listen would
  // pick a random port): the link tries again later.
  const auto *address = reinterpret_cast<const sockaddr *>(&info.sock_addr);
  if (bind(fd.get(), address, static_cast<socklen_t>(info.sock_addr_len)) != 0) {
    int err = errno;
    // Most often another program (or another agent) holds the port.
    qv_log(QV_LOG_ERR, 600, "bind, %d (JMX link on %s: %s)", err, _listen_address(info).c_str(), strerror(err));
    return -1;
  }
  // Daemons of every user connect here; who they are is checked per
  // connection.
  if (family == AF_UNIX) chmod(info.sock_addr.un.sun_path, 0666);
  if (listen(fd.get(), 10) != 0) {
    qv_log(QV_LOG_ERR, 600, "listen, %d", errno);
    return -1;
  }
  return fd.release();
}

// How long the link may wait for its descriptors: a second while anything
// is timed (a launched daemon not yet waited for or still to say hello, a
// frame half read, bean lists awaited, a relaunch or a new listening socket
// due), otherwise until a descriptor or a request wakes it.
int _poll_timeout_msec(const Link &l) {
  if (!g_launched.empty() || l.waiting || l.relaunch_msec || l.listen_fd < 0) return 1000;
  for (const JmxClientType *c = l.clients; c; c = c->next)
    if (_is_launch_record(c) || c->partial_since_msec) return 1000;
  return -1;
}

void *_jmx_thread(void *arg) {
  Link l;
  l.info = *static_cast<port_thread_info_type *>(arg);
  free(arg);
  qv_log(QV_LOG_INFO, 0, "_jmx_thread(): begin");
  // What a killed run left of its bean list writes; this thread alone
  // writes the list.
  agent_utils::qv_remove_unique_leftovers(l.info.tempbeanlistfile);
  l.listen_fd = _listen(l.info);
  long long next_listen_msec = _now_msec() + kListenRetryMsec;
  _request_queue(kReqConfig);
  std::vector<pollfd> fds;
  while (!l.end) {
    fds.clear();
    fds.push_back({.fd = g_pipe[0], .events = POLLIN, .revents = 0});
    if (l.listen_fd >= 0) fds.push_back({.fd = l.listen_fd, .events = POLLIN, .revents = 0});
    for (JmxClientType *c = l.clients; c; c = c->next)
      if (c->socket >= 0) fds.push_back({.fd = c->socket, .events = POLLIN, .revents = 0});
    int n = poll(fds.data(), fds.size(), _poll_timeout_msec(l));
    if (n < 0 && errno != EINTR) {
      qv_log(QV_LOG_ERR, 0, "select(), %d, %d", n, errno);
      break;
    }
    bool pipe_ready = false;
    bool listen_ready = false;
    for (const pollfd &p : fds) {
      if (!p.revents) continue;
      if (p.fd == g_pipe[0]) pipe_ready = true;
      else if (p.fd == l.listen_fd) listen_ready = true;
      else _read_client(l, p.fd);
    }
    if (listen_ready) _accept(l);
    if (pipe_ready) _handle_request(l);
    if (!l.end) _housekeeping(l);
    if (!l.end && l.listen_fd < 0 && _now_msec() >= next_listen_msec) {
      l.listen_fd = _listen(l.info);
      next_listen_msec = _now_msec() + kListenRetryMsec;
    }
  }
  if (l.listen_fd >= 0) close(l.listen_fd);
  while (JmxClientType *c = l.clients) {
    l.clients = c->next;
    _client_free(c);
  }
  if (l.info.sock_addr.in.sin_family == AF_UNIX) unlink(l.info.sock_addr.un.sun_path);
  qv_log(QV_LOG_INFO, 0, "_jmx_thread(): exit");
  return nullptr;
}

}  // namespace
}  // namespace qv_jmx

using namespace qv_jmx;

int qv_jmx_thread_restart_if_needed(const port_thread_info_type *info) {
  if (!info) return 0;
  if (g_running && memcmp(info, &g_info, sizeof g_info) == 0) return 1;
  qv_jmx_thread_stop();
  g_info = *info;
  if (!_pipe_ready()) {
    qv_log(QV_LOG_ERR, 0, "Creation of jmx thread failed");
    return 0;
  }
  // Requests queued for an earlier link (a stop among them) are not this
  // one's.
  unsigned char drop[64];
  while (read(g_pipe[0], drop, sizeof drop) > 0) {}
  auto *copy = static_cast<port_thread_info_type *>(malloc(sizeof(port_thread_info_type)));
  if (!copy || (memcpy(copy, info, sizeof *copy), pthread_create(&g_thread, nullptr, _jmx_thread, copy) != 0)) {
    free(copy);
    qv_log(QV_LOG_ERR, 0, "Creation of jmx thread failed");
    return 0;
  }
  g_running = true;
  return 1;
}

void qv_jmx_thread_stop() {
  if (!g_running) return;
  _request_queue(kReqStop);
  qv_log(QV_LOG_INFO, 0, "waiting for jmx thread to end...");
  int rc = pthread_join(g_thread, nullptr);
  if (rc != 0) qv_log(QV_LOG_ERR, 0, "pthread_join(), %d", rc);
  g_running = false;
}

void qv_jmx_config_update() { _request_queue(kReqConfig); }

void qv_jmx_bean_list_request() { _request_queue(kReqBeanList); }

namespace {

std::function<void()> g_bean_list_claimed_hook;

// Moves the bean list at `list` to a private unique name beside it
// (*claimed), so that the list the link renames into place afterwards stays
// at `list` for the next snapshot. False when there is none to claim.
bool claim_bean_list(const char *list, std::string *claimed) {
  const std::string prefix = std::string(list) + ".claimed";
  // The collector thread alone claims: what a killed one left goes, once
  // for each name.
  static std::string swept;
  if (swept != prefix) {
    agent_utils::qv_remove_unique_leftovers(prefix);
    swept = prefix;
  }
  agent_utils::qv_fd placeholder(agent_utils::qv_create_unique(prefix, 0600, claimed));
  if (!placeholder.valid()) {
    qv_log(QV_LOG_ERR, 3600, "Couldn't claim %s: %s", list, strerror(errno));
    return false;
  }
  if (rename(list, claimed->c_str()) == 0) return true;
  if (errno != ENOENT) qv_log(QV_LOG_ERR, 3600, "Couldn't claim %s: %s", list, strerror(errno));
  unlink(claimed->c_str());
  return false;
}

}  // namespace

void qv_jmx_bean_list_get(const char *dir) {
  if (!dir || !*dir) return;
  qv_config_ptr c = qv_config.get();
  const port_thread_info_type &info = c->port_thread_info;
  const char *list = info.tempbeanlistfile;
  // DataDir is writable by group tavrix: only a regular file is taken, it
  // is opened once, and the snapshot and the cache get copies of the
  // daemon's own, never what lies at the name; anything else there is
  // cleared for the link's next list.
  struct stat st;
  if (lstat(list, &st) != 0) return;
  if (!S_ISREG(st.st_mode)) {
    agent_utils::qv_clear_fixed_name(list);
    return;
  }
  std::string claimed;
  if (!claim_bean_list(list, &claimed)) return;
  agent_utils::qv_fd fd(agent_utils::qv_open_regular(claimed.c_str(), O_RDONLY, 0));
  if (!fd.valid()) {
    // Swapped for something else between the look and the claim.
    agent_utils::qv_remove_planted(claimed.c_str());
    return;
  }
  if (g_bean_list_claimed_hook) g_bean_list_claimed_hook();
  std::string dest = std::string(dir) + "jmx_bean_list";
  if (qv_copy_open_file(fd.get(), list, dest.c_str(), kBeanListMaxBytes) && lseek(fd.get(), 0, SEEK_SET) == 0)
    qv_copy_open_file(fd.get(), list, info.cachedbeanlistfile, kBeanListMaxBytes);
  unlink(claimed.c_str());
}

void qv_jmx_set_bean_list_claimed_hook_for_tests(std::function<void()> hook) {
  g_bean_list_claimed_hook = std::move(hook);
}

void qv_jmx_set_timeouts_for_tests(int hello_sec, int bean_list_sec) {
  g_hello_timeout_sec = hello_sec;
  g_bean_list_timeout_sec = bean_list_sec;
}
