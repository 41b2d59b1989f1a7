#include "qv_arguments.h"

#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv_paths.h"
#include "qv_version_line.h"

// The documented usage text; what Linux does not do is marked "[Linux: ...]".
const char *const help_msg =
    "usage: tavrixd -a | -b | -h | -i pid | -p | -t | -V | -x type \n"
    "  Only one of -a -b -c -e -f -h -i -p -t -u -V -x may be given, once;\n"
    "  the whole command line is checked before any of them acts.\n"
    "  -a:      attach to all procs  [Linux: does nothing, exit 1]\n"
    "  -b:      collect diagnostic information\n"
    "  -e       dynamically enable intercept library in a single pid  [Linux: does nothing, exit 1]\n"
    "  -f       dynamically disable intercept library in a single pid  [Linux: does nothing, exit 1]\n"
    "  -h:      provide this help message\n"
    "  -i:      attach to single pid  [Linux: refused, exit 1]\n"
    "  -l:      disable preload of intercept library\n"
    "  -p:      prints the pid of the currently running tavrixd process and exits\n"
    "  -t:      quick test of installed agent.  returns 0 for success, 1 for failure \n"
    "  -V:      version message\n"
    "  -x type: xml dump, were type is\n"
    "           system - dump a system file to stdout\n"
    "           process - dump a process file to stdout  [Linux: does nothing, exit 1]\n"
    "           shmem - dump a shared memory file to stdout\n"
    "\n"
    "usage: tavrixd [ -D -d[N] -n -q -r -v -l] \n"
    "  -D:      run in foreground; do not daemonize\n"
    "  -d[N]:   debug mode where N is debug level, implies -D\n"
    "  -n:      do not inject into currently running processes  [Linux: changes nothing]\n"
    "  -q:      quiet (no output to stdout/stderr), implies -D\n"
    "  -v:      verbose  [Linux: changes nothing]\n"
    "  -u:      uninstall preload of intercept library and exit\n"
    "  --datadir=\"/absolute/directory/pathA\"\n"
    "  --logdir=\"/absolute/directory/pathB\"\n"
    "  --libdir=\"/absolute/directory/pathC\"\n"
    "  --piddir=\"/absolute/directory/pathD\"\n"
    "\n"
    "On Linux: -r is no option; -c ARG does nothing (exit 1) and -g is refused.\n"
    "Every word must be an option or its argument; a directory must be absolute.\n";

namespace {

constexpr const char kShortOptions[] = "+ab::c:d::De:f:g:hi:npqtvluVx:";

// Letters that each name a one-shot action (or end the process at once);
// at most one of them, once, per command line. -f and -u end the process
// like -e does, and -V and -h too take part: the whole line is checked
// before any of them acts, so no letter is silently dropped.
constexpr const char kOneShotLetters[] = "abcefghiptuVx";

// The long forms of -e, -f and -x take their argument like the letters do,
// so that "--xml_dump system" means "-x system" and a bare "--xml_dump" is
// a missing argument rather than a dump of nothing.
const struct option kLongOptions[] = {
    {"all", no_argument, nullptr, 'a'},
    {"diag", optional_argument, nullptr, 'b'},
    {"container", required_argument, nullptr, 'c'},
    {"debug", no_argument, nullptr, 'd'},
    {"nodaemon", no_argument, nullptr, 'D'},
    {"library_off", required_argument, nullptr, 'e'},
    {"library_on", required_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"install", no_argument, nullptr, 'i'},
    {"noinject", no_argument, nullptr, 'n'},
    {"pid", no_argument, nullptr, 'p'},
    {"quiet", no_argument, nullptr, 'q'},
    {"test", no_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"no-lib", no_argument, nullptr, 'l'},
    {"del-lib", no_argument, nullptr, 'u'},
    {"version", no_argument, nullptr, 'V'},
    {"xml_dump", required_argument, nullptr, 'x'},
    {"datadir", required_argument, nullptr, '1'},
    {"logdir", required_argument, nullptr, '2'},
    {"libdir", required_argument, nullptr, '3'},
    {"piddir", required_argument, nullptr, '4'},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void _fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void _fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::exit(1);
}

// How the user wrote the option that owns `letter`, for messages.
const char *_option_name(int letter) {
  switch (letter) {
    case '1': return "--datadir";
    case '2': return "--logdir";
    case '3': return "--libdir";
    case '4': return "--piddir";
    case 'b': return "-b";
    case 'c': return "-c";
    case 'x': return "-x";
    default: return "an option";
  }
}

// A path or name cut short would silently name something else, so an
// over-long text argument is refused instead of truncated; an empty one
// names nothing.
void _store_text(char *dst, const char *value, int letter) {
  size_t len = std::strlen(value);
  if (len == 0) _fail("The argument of %s is empty.\n", _option_name(letter));
  if (len > QV_ARG_TEXT_MAX)
    _fail("The argument of %s is longer than %zu characters.\n", _option_name(letter), QV_ARG_TEXT_MAX);
  std::memcpy(dst, value, len + 1);
}

// A directory option's argument: an absolute path (the daemon changes to
// the root directory once detached, where a relative one names another
// place).
void _store_dir(char *dst, const char *value, int letter) {
  _store_text(dst, value, letter);
  if (value[0] != '/') _fail("The argument of %s must be an absolute directory: %s\n", _option_name(letter), value);
}

// The level of -dN: digits only; text, a sign or a number beyond int is
// refused rather than read as 0 or cut.
int32_t _debug_level(const char *text) {
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || v > INT32_MAX)
    _fail("%s is not a debug level for -d: a decimal number is expected.\n", text);
  return static_cast<int32_t>(v);
}

// getopt_long takes the next word as a required argument whatever it is,
// so "--datadir --libdir=X" would make "--libdir=X" the data directory. An
// argument given as a separate word that looks like an option is taken for
// a missing argument; "--datadir=-x" and "-c-x" still say what they mean.
void _check_not_an_option(char **argv, int letter, const char *arg) {
  if (!arg || arg != argv[optind - 1] || arg[0] != '-' || arg[1] == '\0') return;
  // A negative process id is refused by its own check, -g and -i as such.
  if (!std::strchr("1234cx", letter)) return;
  _fail("%s is missing its argument: %s is an option.\n", _option_name(letter), arg);
}

// -e and -f act on one process; 0 or a negative number would reach a whole
// process group or every process, and text would silently become 0.
int32_t _process_id(const char *text, int letter) {
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v <= 0 || v > INT32_MAX)
    _fail("%s is not a valid process id for -%c.\n", text, letter);
  return static_cast<int32_t>(v);
}

void _set_defaults(arguments *args) {
  std::memset(args, 0, sizeof *args);
  std::strcpy(args->datadir, "/opt/tavrix/data");
  std::strcpy(args->logdir, "/var/log");
  std::strcpy(args->piddir, "/var/run/tavrix");
  if (access(agent_utils::qv_fixed_path("/opt/tavrix/usr/bin/tavrixd").c_str(), F_OK) == 0) {
    std::strcpy(args->libdir, "/opt/tavrix/usr/share/tavrix");
    std::strcpy(args->prefix, "/opt/tavrix");
  } else {
    std::strcpy(args->libdir, "/usr/share/tavrix");
  }
  args->preload = 1;
}

void _check_one_shot(const arguments *args) {
  const char *first = std::strpbrk(args->opts, kOneShotLetters);
  if (!first) return;
  const char *second = std::strpbrk(first + 1, kOneShotLetters);
  if (second) _fail("Invalid set of options. '%c' can not appear with '%c'.\n", *first, *second);
}

}  // namespace

int read_arguments(int argc, char **argv, arguments *args) {
  _set_defaults(args);

  // 0 rather than 1: glibc then forgets any scan state left by an earlier call.
  optind = 0;
  bool version = false, help = false;
  int c;
  while ((c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
    if (args->opt_count >= QV_ARG_MAX_OPTIONS)
      _fail("Too many options: at most %d may be given.\n", QV_ARG_MAX_OPTIONS);
    args->opts[args->opt_count++] = static_cast<char>(c);
    if (c != 'b' && c != '?') _check_not_an_option(argv, c, optarg);

    switch (c) {
      case '1': _store_dir(args->datadir, optarg, c); break;
      case '2': _store_dir(args->logdir, optarg, c); break;
      case '3': _store_dir(args->libdir, optarg, c); break;
      case '4': _store_dir(args->piddir, optarg, c); break;
      case '?': _fail("%s %s\n", argv[0], argc > 1 ? argv[1] : "");
      case 'V': version = true; break;
      case 'b': {
        // "-b DIR" names the directory too: taking DIR for the end of the
        // options would put the bundle somewhere the user did not ask for.
        const char *dir = optarg;
        if (!dir && optind < argc && argv[optind][0] != '-') dir = argv[optind++];
        _store_text(args->diag_dir, dir ? dir : "./qv-diag", c);
        break;
      }
      case 'c': _store_text(args->container, optarg, c); break;
      case 'd':
        args->debug = 1;
        if (optarg) args->debug = _debug_level(optarg);
        break;
      case 'e':
      case 'f': args->pid = _process_id(optarg, c); break;
      case 'g': _fail("%c is only a valid argument on 64-bit linux.\n", 'g');
      case 'i': _fail("%c is not a valid argument on Linux: a process carries the library from its start.\n", 'i');
      case 'h': help = true; break;
      case 'l': args->preload = 0; break;
      case 'x':
        if (strcasecmp(optarg, "shmem") == 0) args->dump_shmem = 1;
        else if (strcasecmp(optarg, "system") == 0) args->dump_system = 1;
        else if (strcasecmp(optarg, "process") == 0) args->dump_process = 1;
        else _fail("%s is an invalid argument value for -x.  Expected 'system' or 'process'.\n", optarg);
        break;
      default: break;
    }
  }

  // Scanning stops at the first word that is not an option: the options
  // after it would be dropped without a word (a pidfile written to the
  // default place, a second daemon started beside the first).
  if (optind < argc) _fail("%s is not an option: every word must be an option or its argument.\n", argv[optind]);
  _check_one_shot(args);
  if (version) {
    agent_utils::qv_print_version(stdout);
    std::exit(0);
  }
  if (help) {
    std::fputs(help_msg, stdout);
    std::exit(1);
  }
  return argc;
}
