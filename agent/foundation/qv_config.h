// The agent configuration record: every setting of tavrix.conf, the proxy
// file and the built-in defaults, with the values derived from them (host
// name, JMX link settings, upload format versions).
//
// Threads never share a record that is being written. A load builds a new
// record from a copy of the current one and publishes it by swapping a
// shared pointer; a reader takes the current record with qv_config.get() and
// keeps using that snapshot (its texts, lists and paths stay valid) for as
// long as it holds the pointer, whatever reloads happen meanwhile.
//
// The swap is taken under a short mutex: GCC 12's atomic shared_ptr races.
#pragma once

#include <netinet/in.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv_arguments_record.h"
#include "qv_kv_config.h"
#include "qv_proc_filter.h"
#include "qv_published.h"

// An owned heap text or null; copying copies the text.
class qv_heap_text {
 public:
  qv_heap_text() = default;
  explicit qv_heap_text(const char *text) { set(text); }
  qv_heap_text(const qv_heap_text &other) { set(other.text_); }
  qv_heap_text &operator=(const qv_heap_text &other);
  ~qv_heap_text();
  // The text, or null when there is none.
  const char *get() const { return text_; }
  // The text, or "" when there is none.
  const char *str() const { return text_ ? text_ : ""; }
  // Replaces the text by a copy of `text` (null clears it). False when
  // memory is short; the old text then stays.
  bool set(const char *text);

 private:
  char *text_ = nullptr;
};

// A black or white list whose token text belongs to the record; usable
// wherever a QV_BW_LIST_T is expected.
struct qv_bw_list : QV_BW_LIST_T {
  qv_bw_list() : QV_BW_LIST_T{true, nullptr} {}
  qv_bw_list(const qv_bw_list &other);
  qv_bw_list &operator=(const qv_bw_list &other);
  ~qv_bw_list();
  // Replaces the token text by a copy of `text` (null clears it).
  void set_list(const char *text);
};

// Format versions of the data-file records, one byte each (0 or 1), set from
// the JSON value of JVLDataFormat.
#include "qv_jvl_output.h"

// The JMX link settings, compared as a whole to decide whether the link must
// be restarted, so every byte is always defined (zero-filled).
struct port_thread_info_type {
  char tempcfgfile[260];         // DataDir/.jmxconfig
  char tempbeanlistfile[260];    // DataDir/.jmxbeanlist
  char cachedbeanlistfile[260];  // DataDir/../jmx_bean_list
  char jmxdir[260];              // <installation base>/jmx
  union {
    sockaddr_in in;  // 127.0.0.1 and the AgentPort
    sockaddr_un un;  // the Unix-domain path with AgentPort UnixDomain
    unsigned char raw[256];
  } sock_addr;
  int32_t sock_addr_len;  // 16 (IPv4) or 110 (Unix domain)
};

namespace agent_utils {
// One open log upload file; its back ends define it.
struct LogUploadFile;
}  // namespace agent_utils

// The operations on log upload files, chosen by the log output format. Any
// entry may be null.
struct LogUploadFileOps {
  agent_utils::LogUploadFile *(*create)(int32_t log_id);
  int (*set_log)(agent_utils::LogUploadFile *file, int32_t log_id);
  int (*set_name)(agent_utils::LogUploadFile *file, const char *name);
  int (*add_event)(agent_utils::LogUploadFile *file, const char *text, size_t length);
  void (*publish)(agent_utils::LogUploadFile **file);
  void (*destroy)(agent_utils::LogUploadFile **file);
  int (*out_of_space)(agent_utils::LogUploadFile *file, uint32_t event_limit, size_t next_length);
};

// Copies of identity values for namespace monitoring; nothing reads them.
struct qv_ns_params {
  std::string version;
  std::string collector_id;
  std::string url;
  std::string url_front;
  std::string tenant;
  std::string config_file;
  std::string container_id_file;
  std::string launch_dir;  // DataDir/../launch/
  bool namespace_filter;
  std::string namespace_filter_list;
};

// The record. Periods are stored in milliseconds; texts are terminated.
// The most uploaded items DataKeep may ask to keep, from the configuration
// file or from the collector: each is a whole snapshot on disk.
constexpr int32_t QV_DATA_KEEP_MAX = 1000;

struct collect_config {
  ::arguments arguments;  // the command line; its datadir is read by the loader

  char CollectorID[260];
  int32_t CollectPeriod;  // ms
  int32_t NIPDPeriod;     // ms
  int32_t SummaryPeriod;  // ms; 0: no summaries
  bool EnableInterfaceCountersUploads;
  int32_t SLPAggregation;  // 0 default, 1 None/False, 2 WithoutSockets
  bool IncludeDiagnosticsOnExit;
  bool Compression;
  int32_t DataKeep;  // uploaded items kept in DataKeepDir; 0: none (0 to QV_DATA_KEEP_MAX)
  bool DiskSpacePruneOld;
  int64_t DiskSpace;      // MB
  int64_t DiskSpaceTime;  // hours
  bool Verbose;
  bool MissNothingData;
  char Tenant[10];
  char DataDir[260];
  char hostname[260];
  char ProxyServer[260];    // Proxy-Server
  char ProxyPort[260];      // Proxy-Port
  char ProxyUsername[260];  // Proxy-Username
  char ProxyPassword[260];  // Proxy-Password, already unscrambled; never logged
  bool RequireWebCert;
  bool CompressPolledData;
  char DataKeepDir[260];
  int32_t pdThreadCount;
  int32_t NagiosFreq;
  bool StatsDPassThrough;
  int32_t StatsDPort;
  char SyslogAddress[260];  // local IPv4 address the syslog receivers bind
  char URL[260];            // upload URL, always https
  char URLfront[260];       // the collector's front-end host
  char CollectorKey[260];   // carried by every collector request
  char InjectionExclude[260];
  int64_t ThrottleTime;  // ms between uploads
  bool FQDN;
  bool UDP_ART;
  bool UploadNewestFirst;
  LogUploadFileOps log_upload_ops;  // set by the log configuration, kept across loads
  int32_t log_output_format;        // 1 JSON, 2 protobuf, 0 none selected yet
  bool SocketDetails;
  bool FileDetails;
  bool LogSQL;
  bool LogURL;
  int32_t MaxUploadSize;  // bytes
  bool KeepLogFilesCurrent;
  bool StreamLogs;
  int32_t EventPollingInterval;  // ms
  bool TestMode;
  bool procInfoValid;  // the key ProcInfo occurred in some load; never cleared
  qv_bw_list procInfo;
  qv_bw_list fileInfo;
  qv_bw_list socketInfo;
  qv_bw_list threadInfo;
  bool Inject;
  port_thread_info_type port_thread_info;
  std::shared_ptr<const qv_ns_params> ns_params;
  bool NamespaceFilter;
  qv_heap_text NamespaceFilterList;
  int32_t MonitorNamespace;  // 0, 1, or 3 for "http"; 0 unless running as root
  bool PreloadLibrary;
  qv_heap_text Include;
  qv_heap_text Exclude;
  qv_heap_text FileMonitor;
  bool FileMonitorRead;
  bool NIPD;
  bool NonInterceptedTCP;
  bool NonInterceptedUDP;
  bool NonInterceptedUnix;
  bool GlobalZoneOnly;
  jvl_output_t jvl_output;
  bool BacktraceOnCrash;
  bool CoreOnCrash;
  bool CacheLastDiag;
  int32_t NetworkTimeout;  // s
};

using qv_config_ptr = std::shared_ptr<const collect_config>;

// The published record plus the upload deadlines, which the upload reply
// handling changes between loads.
class qv_config_holder {
 public:
  // The current record; never null (the built-in defaults before the first
  // load). Keep the pointer while using anything inside the record.
  qv_config_ptr get() const;

  // Monotonic seconds; 0 means at once.
  std::atomic<uint64_t> upload_next{0};
  std::atomic<uint64_t> upload_next_data{0};
  std::atomic<uint64_t> upload_next_logs{0};
  // Set by a back-off request; ends the current upload pass.
  std::atomic<uint8_t> streamer_req_backoff{0};

 private:
  friend void qv_config_publish(qv_config_ptr record);
  qv_published<collect_config> current_;
};

extern qv_config_holder qv_config;

// Makes `record` the current one. Main thread only.
void qv_config_publish(qv_config_ptr record);

// Copies the current record, lets `change` edit the copy and publishes it:
// how the main thread changes single values between loads (the command
// line, DataKeep from an upload reply, the host name, the log operations).
void qv_config_modify(const std::function<void(collect_config &)> &change);

// The record every key's default gives, as the first load would fill it
// without a configuration file (nothing created, nothing logged).
collect_config qv_config_defaults();

// Writes the start-up summary ("config: ..." lines at information level) of
// the current record.
void qv_config_log_summary();

// The hand-over of the FileMonitor expression to the file monitor, called on
// every load with the text ("" when unset). Null: nothing is handed over.
void qv_config_set_monitor_handler(void (*handler)(const char *expression));

// Proxy password as stored in the proxy file to the password itself: the
// unscrambled text without its marker when the stored text is scrambled,
// else the stored text unchanged. At most size - 1 characters.
void qv_proxy_password_decode(const char *stored, char *out, size_t size);

// Test seam: the defaults again, the first-load state, no monitor handler,
// no known disk types.
void qv_config_reset_for_tests();

namespace agent_utils {

// Loads the configuration file at `path` into qv_config. A file that cannot
// be read, is empty, is not a regular file or holds NUL bytes keeps every
// value of the current record; at the first load it gives the defaults.
// The second argument has no effect.
void qv_get_config_info(const char *path, int unused = 0);

// The system's host name in buf (at most size - 1 characters), the
// canonical name with FQDN on: 0, or -1 when the name cannot be read, the
// look-up fails for another reason than an unknown host, or it does not fit.
int qv_gethostname(char *buf, unsigned size);

// True when the file-system type is one of the known disk types.
bool qv_gen_disk_known(const char *type);

// Adds the blank-separated types of `text` to the known disk types (empty
// tokens and known types skipped). Types are never removed.
void _disk_types_parse(const char *text);

// 1 when the process is excluded from reports by the current record's
// Include, Exclude and ProcInfo settings.
int qv_check_exclude(const char *proc_name);

}  // namespace agent_utils

// How the loader reads a key.
enum class qv_config_kind {
  Bool,     // yes/true/1 prefixes
  Int,      // decimal int32
  Seconds,  // decimal seconds, stored as int32 milliseconds
  Int64,    // decimal int64
  Text,     // fixed text field
  Heap,     // heap text, kept when the key is absent
  BwFlag,   // the blacklist flag of a black/white list
  BwList,   // the token text of a black/white list, kept when absent
  Special,  // a rule of its own
};

// One key of the configuration file as the loader knows it.
struct qv_config_key_info {
  const char *key;
  qv_config_kind kind;
  const char *def;           // default, as the key's value would give it ("" for none)
  int64_t min = 1, max = 0;  // accepted values (before scaling) when min <= max; none by default
  int64_t fallback = 0;      // used instead of a value outside them
  bool proxy = false;        // read from the proxy file instead of tavrix.conf
};

// Every key, in loading order.
std::vector<qv_config_key_info> qv_config_keys();

// The value of the key's field in `c` as text: "True"/"False", a decimal
// number as stored (milliseconds for Seconds), or the text ("" for none).
// "" for keys without a field of their own.
std::string qv_config_field_text(const collect_config &c, const char *key);
