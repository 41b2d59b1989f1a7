// Polled data end to end: the configuration into command lists (with
// script URLs answered by the stand-in collector), real scripts run as real
// users, and the dispatcher with its pool.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_utils.h"
#include "http_request.h"
#include "qv_config.h"
#include "qv_log.h"
#include "qv_mailbox.h"
#include "qv_paths.h"
#include "qv_pd_groups.h"
#include "qv_pd_results.h"
#include "qv_polled_data.h"
#include "qv_spawn.h"
#include "qv_test_config.h"
#include "qv_time.h"
#include "standin_collector.h"
#include "test_support.h"

namespace {

using qv_pd::_pd_cmds_t;
using tavrix_test::TempDir;

constexpr time_t kWall = 1709640030;  // 2024-03-05 12:00:30 UTC
constexpr uint64_t kMonoMs = 1000000;

using tavrix_test::wait_until;

// Holds copies of the result fields, so they stay valid after pd_results_free releases the chain.
struct Result {
  std::string name, output;
  uint64_t group;
  int32_t ec;
  bool truncated;
};

class PolledData : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    collector_ = new tavrix_test::StandinCollector(*dir_ / "collector");
    // Fixed paths (the script directory, the CA bundle, the test
    // configuration) live below the temporary tree.
    agent_utils::qv_paths_set_root(dir_->path().c_str());
    for (const char *d : {"etc", "etc/ssl", "etc/ssl/certs", "etc/tavrix"}) mkdir((*dir_ / d).c_str(), 0755);
    tavrix_test::write_file(*dir_ / "etc/ssl/certs/ca-certificates.crt", tavrix_test::read_file(collector_->ca_file()));
  }
  // The collector is deleted while the path root still points into the temporary tree. The tree
  // goes last.
  static void TearDownTestSuite() {
    delete collector_;
    agent_utils::qv_paths_set_root(nullptr);
    delete dir_;
    collector_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(collector_->ok());
    // Resets the collector to serve nothing, so paths a previous test scripted do not leak in.
    collector_->script("{}");
    HttpSettings s;
    s.network_timeout = 20;
    s.require_web_cert = true;
    HttpRequest::configure(s);
    qv_log_set_test_sink([this](int level, const std::string &text) {
      std::lock_guard<std::mutex> lock(log_lock_);
      logs_.push_back(std::to_string(level) + " " + text);
    });
    // Drops lists a previous test published but never took, so take() only sees this test's
    // configuration.
    drain_mailboxes();
    pd_results_cleanup();
  }
  void TearDown() override {
    // Stops the dispatcher and its workers first. Only after that are the mailboxes, results and
    // configuration reset.
    pd_stop();
    drain_mailboxes();
    pd_results_cleanup();
    pd_groups_replace({});
    qv_time_clear_test_clock();
    qv_test_config_reset_for_tests();
    qv_config_reset_for_tests();
    qv_log_set_test_sink(nullptr);
  }

  static void drain_mailboxes() {
    qv_pd::_pd_cmds_free(static_cast<_pd_cmds_t *>(msg_exchange_msg_get(&pdr_xchange)));
    qv_pd::_pd_cmds_free(static_cast<_pd_cmds_t *>(msg_exchange_msg_get(&jmx_xchange)));
  }
  // Takes a published list out of a mailbox (owned by the caller).
  static _pd_cmds_t *take(qv_msg_slot *slot) { return static_cast<_pd_cmds_t *>(msg_exchange_msg_get(slot)); }
  // Lists the command names along the next links, in list order.
  static std::vector<std::string> names(const _pd_cmds_t *list) {
    std::vector<std::string> out;
    for (; list; list = list->next) out.push_back(list->name);
    return out;
  }

  bool logged(const std::string &line) {
    std::lock_guard<std::mutex> lock(log_lock_);
    for (const auto &l : logs_) {
      if (l == line) return true;
    }
    return false;
  }
  std::string all_logs() {
    std::lock_guard<std::mutex> lock(log_lock_);
    return tavrix_test::joined_lines(logs_);
  }

  // Collects results until `want` arrived (or the time is up).
  std::vector<Result> collect(size_t want, double seconds = 30) {
    std::vector<Result> got;
    wait_until(
        [&] {
          pd_results_t *list = pd_results_get();
          for (pd_results_t *r = list; r; r = r->next) {
            got.push_back({r->name, r->output, r->group_id, r->error_code, r->output_truncated});
          }
          pd_results_free(list);
          return got.size() >= want;
        },
        seconds);
    return got;
  }

  // Runs one script command now, as a worker would, and returns its result.
  Result run_now(const std::string &script, const std::string &user = "default", const std::string &shell = "",
                 uint64_t interval_s = 0) {
    // A bare command built by hand. interval_s also sets the run's timeout, for example interval 1
    // means 1 s.
    _pd_cmds_t cmd;
    cmd.name = "cmd";
    cmd.script = script;
    cmd.user_name = user;
    cmd.shell = shell;
    cmd.interval_s = interval_s;
    qv_pd::_pd_run_command(&cmd);
    // _pd_run_command counts the run on the command itself. Its result then reaches pd_results_get
    // like any other.
    EXPECT_EQ(cmd.run_count, 1u);
    std::vector<Result> r = collect(1, 5);
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Result{} : r[0];
  }

  static TempDir *dir_;
  static tavrix_test::StandinCollector *collector_;
  std::mutex log_lock_;
  std::vector<std::string> logs_;
};

TempDir *PolledData::dir_ = nullptr;
tavrix_test::StandinCollector *PolledData::collector_ = nullptr;

TEST_F(PolledData, ConfigurationTable) {
  // The wall clock stands 30 s past a whole minute. Interval schedules below are measured from
  // this point.
  qv_time_set_test_clock({kWall, 0}, {static_cast<time_t>(kMonoMs / 1000), 0});
  const char *conf = R"({"commands": [
    {"name": "en_TRUE", "enable": "TRUE", "interval": "60", "username": "default", "script": "echo a"},
    {"name": "en_trueish", "enable": "trueish", "interval": "60", "username": "default", "script": "echo a"},
    {"name": "en_false", "enable": "false", "interval": "60", "username": "default", "script": "echo a"},
    {"name": "en_empty", "enable": "", "interval": "60", "username": "default", "script": "echo a"},
    {"name": "en_bool", "enable": false, "interval": "60", "username": "default", "script": "echo a"},
    {"name": "iv_0", "interval": "0", "username": "nobody", "script": "echo a"},
    {"name": "iv_cron", "interval": "0 */5 * * * *", "username": "nobody", "script": "echo a", "shell": "/bin/bash"},
    {"name": "iv_abc", "interval": "abc", "username": "nobody", "script": "echo a", "event": "jmx_bean_list"},
    {"name": "iv_missing", "username": "nobody", "script": "echo a"},
    {"name": "iv_number", "interval": 60, "username": "nobody", "script": "echo a"},
    {"name": "iv_badcron", "interval": "1 2 3", "username": "nobody", "script": "echo a"},
    {"name": "no_user", "interval": "60", "script": "echo a"},
    {"interval": "60", "username": "nobody", "script": "echo a"},
    {"name": "no_script", "interval": "60", "username": "nobody"},
    {"name": "grouped", "interval": "120", "username": "nobody", "script": "echo a", "groupid": "7", "group": "g"},
    {"name": "jmx1", "interval": "60", "username": "default", "groupid": "7",
     "jmx": {"process": "p", "object": "o", "attribute": "a", "critthreshold": "9"}},
    {"name": "jmx_bad", "interval": "60", "username": "default", "jmx": {"process": "p", "object": "o"}},
    "not an object"
  ]})";
  // Dropped entries: the string enables "false" and "", a non-string interval, a bad cron
  // expression, a missing name, user or script, a JMX entry without attribute, and the entry that
  // is not an object. The boolean false in en_bool does not disable its command.
  EXPECT_EQ(pd_config_process(conf), 7);
  _pd_cmds_t *scripts = take(&pdr_xchange);
  _pd_cmds_t *jmx = take(&jmx_xchange);
  // Sorted by next run; among equal times the command read later first.
  EXPECT_EQ(names(scripts),
            (std::vector<std::string>{"iv_abc", "iv_0", "en_bool", "en_trueish", "en_TRUE", "grouped", "iv_cron"}));
  EXPECT_EQ(names(jmx), std::vector<std::string>{"jmx1"});
  std::map<std::string, const _pd_cmds_t *> by_name;
  for (const _pd_cmds_t *c = scripts; c; c = c->next) by_name[c->name] = c;
  // next_run_ms is the monotonic base plus the wait until the next wall-clock multiple of the
  // interval. For 60 s that is 30000 ms from a time 30 s past the minute. For 120 s it is 90000
  // ms.
  struct Expect {
    const char *name;
    uint64_t interval_s;
    uint64_t next_run_ms;
    const char *cron;
  } expects[] = {
      {"en_TRUE", 60, kMonoMs + 30000, ""},               // the next whole minute, 12:01:00
      {"iv_0", 0, kMonoMs, ""},                           // at once
      {"iv_abc", 0, kMonoMs, ""},                         // no digits: run once
      {"grouped", 120, kMonoMs + 90000, ""},              // 12:02:00
      {"iv_cron", 0, kMonoMs + 270000, "0 */5 * * * *"},  // 12:05:00
  };
  for (const Expect &e : expects) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(by_name.count(e.name));
    const _pd_cmds_t *c = by_name[e.name];
    // A cron command has interval_s 0 and keeps its expression text. An interval with no digits
    // also becomes 0, which means run once.
    EXPECT_EQ(c->interval_s, e.interval_s);
    EXPECT_EQ(c->next_run_ms, e.next_run_ms);
    EXPECT_EQ(c->cron_text, e.cron);
  }
  EXPECT_EQ(by_name["en_TRUE"]->user_name, "default");
  EXPECT_EQ(by_name["iv_cron"]->shell, "/bin/bash");
  EXPECT_EQ(by_name["iv_abc"]->event, "jmx_bean_list");
  EXPECT_EQ(by_name["grouped"]->group_id, 7u);
  EXPECT_EQ(by_name["grouped"]->group, "g");
  // The JMX threshold comes from "critthreshold" and is kept as text.
  EXPECT_EQ(jmx->jmx_crit, "9");
  EXPECT_EQ(jmx->group_id, 7u);
  // Both lists of one configuration carry the same generation.
  EXPECT_EQ(scripts->generation, jmx->generation);
  EXPECT_TRUE(logged("2 missing interval, iv_missing"));
  EXPECT_TRUE(logged("2 missing interval, iv_number"));
  EXPECT_TRUE(logged("2 bad cron, iv_badcron, Invalid number of fields, expression must consist of 6 fields"));
  EXPECT_TRUE(logged("2 _config_parse_url_and_script: error: script and url missing, name: no_script"));
  // Group 7 counts both grouped and jmx1. Group 0 counts the other six script commands.
  EXPECT_EQ(pd_cmd_group_count_get(7), 2u);
  EXPECT_EQ(pd_cmd_group_count_get(0), 6u);
  qv_pd::_pd_cmds_free(scripts);
  qv_pd::_pd_cmds_free(jmx);

  // Without "commands", or not JSON at all: two empty lists, the group table
  // and the generation stay.
  for (const char *bad : std::initializer_list<const char *>{"{\"other\": 1}", "{\"commands\": [", nullptr}) {
    EXPECT_EQ(pd_config_process(bad), 0);
    _pd_cmds_t *s = take(&pdr_xchange), *j = take(&jmx_xchange);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(j, nullptr);
    // An "empty" list is still one published node, with an empty name.
    EXPECT_EQ(names(s), std::vector<std::string>{""});
    EXPECT_EQ(names(j), std::vector<std::string>{""});
    EXPECT_EQ(pd_cmd_group_count_get(7), 2u);
    qv_pd::_pd_cmds_free(s);
    qv_pd::_pd_cmds_free(j);
  }
  // An empty "commands" array empties the group table.
  EXPECT_EQ(pd_config_process("{\"commands\": []}"), 0);
  EXPECT_EQ(pd_cmd_group_count_get(7), 0u);

  // A second configuration before the first was taken: the displaced list
  // is freed by the putter, the newest one is in the mailbox.
  pd_config_process(R"({"commands": [{"name": "one", "interval": "0", "username": "default", "script": "x"}]})");
  pd_config_process(R"({"commands": [{"name": "two", "interval": "0", "username": "default", "script": "x"}]})");
  _pd_cmds_t *s = take(&pdr_xchange);
  EXPECT_EQ(names(s), std::vector<std::string>{"two"});
  qv_pd::_pd_cmds_free(s);
}

// A text the JSON reader refuses drops every command; the log says why.
TEST_F(PolledData, RefusedConfigurationIsLoggedWithTheReason) {
  // One command whose script string is left open. Each case appends the rest of the text to it.
  const std::string cmd = R"({"name": "a", "interval": "1", "username": "default", "script": "echo )";
  struct Case {
    const char *what;
    std::string text;
    int commands;
    const char *logged;  // null: no refusal logged
  } cases[] = {
      {"NUL escape", R"({"commands": [)" + cmd + R"(x\u0000y"}]})", 0,
       "the escape \\u0000 (a NUL character, which the reader does not take) at offset 85"},
      {"escaped backslash before u0000", R"({"commands": [)" + cmd + R"(x\\u0000y"}]})", 1, nullptr},
      {"cut short", R"({"commands": [)" + cmd, 0, "it is not one valid JSON value"},
      {"blank", " \n", 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> held(log_lock_);
      logs_.clear();
    }
    EXPECT_EQ(pd_config_process(c.text.c_str()), c.commands);
    std::string logs = all_logs();
    if (c.logged) {
      EXPECT_NE(logs.find(std::string("2 polled data configuration refused, no command is run: ") + c.logged),
                std::string::npos)
          << logs;
    } else {
      EXPECT_EQ(logs.find("polled data configuration refused"), std::string::npos) << logs;
    }
  }
}

TEST_F(PolledData, TestConfigurationFileReplacesTheText) {
  std::string file = *dir_ / "pd.json";
  tavrix_test::write_file(file, R"({"commands": [{"name": "from_file", "interval": "0", "username": "default",
                                    "script": "echo"}]})");
  // The test configuration names a file with polled data. After qv_test_config_init, that file's
  // contents replace whatever text pd_config_process is given.
  tavrix_test::write_file(*dir_ / "etc/tavrix/tavrix_test.conf",
                          "{\"config\":[{\"polled_data_config\":\"" + file + "\"}]}");
  qv_test_config_init();
  pd_config_process("{\"commands\": []}");
  _pd_cmds_t *s = take(&pdr_xchange);
  EXPECT_EQ(names(s), std::vector<std::string>{"from_file"});
  qv_pd::_pd_cmds_free(s);
}

TEST_F(PolledData, ScriptUrlsFromTheCollector) {
  std::string served = *dir_ / "served";
  mkdir(served.c_str(), 0755);
  mkdir((served + "/lib").c_str(), 0755);
  tavrix_test::write_file(served + "/lib/dir.sh", "echo from dir");
  // served_dir makes paths missing from "paths" fall back to files below that directory. This is
  // how /lib/dir.sh is answered.
  collector_->script(R"({"served_dir": ")" + served + R"(", "paths": {
      "/s/ok.sh": {"body": "echo ok"},
      "/s/304.sh": {"status": 304},
      "/s/404.sh": {"status": 404},
      "/s/empty.sh": {"body": ""},
      "/s/trunc.sh": {"truncate": 3, "body": "echo truncated"}}})");
  std::string conf = "{\"commands\": [";
  const char *paths[] = {"/s/ok.sh",    "/s/304.sh",   "/s/404.sh",      "/s/empty.sh",
                         "/s/trunc.sh", "/lib/dir.sh", "/lib/missing.sh"};
  for (size_t i = 0; i < sizeof paths / sizeof *paths; ++i) {
    conf += std::string(i ? "," : "") + R"({"name": "u)" + std::to_string(i) +
            R"(", "interval": "60", "username": "default", "script": "not used", "url": ")" +
            collector_->url(paths[i]) + "\"}";
  }
  conf += "]}";
  // Only u0 and u5 got a script. A 304, a 404, an empty body, a truncated body or a missing file
  // each drop the command, even though it has a "script" text.
  EXPECT_EQ(pd_config_process(conf.c_str()), 2);
  _pd_cmds_t *s = take(&pdr_xchange);
  std::map<std::string, std::string> scripts;
  for (const _pd_cmds_t *c = s; c; c = c->next) scripts[c->name] = c->script;
  // A downloaded body replaces the configured "script" text ("not used").
  EXPECT_EQ(scripts, (std::map<std::string, std::string>{{"u0", "echo ok"}, {"u5", "echo from dir"}}));
  qv_pd::_pd_cmds_free(s);
  for (const char *name : {"u1", "u2", "u3", "u4", "u6"}) {
    EXPECT_TRUE(logged(std::string("2 _config_parse_url_and_script: error: script and url missing, name: ") + name))
        << all_logs();
  }
  EXPECT_TRUE(logged("2 (polled data script " + collector_->url("/s/404.sh") +
                     ") Unexpected status returned from server : 404 ()"))
      << all_logs();
  // A truncated body is no reply at all.
  EXPECT_NE(all_logs().find("(polled data script " + collector_->url("/s/trunc.sh") +
                            ") Unexpected status returned from server : 0 ("),
            std::string::npos)
      << all_logs();

  // Without certificate checks no script is fetched.
  HttpSettings off = HttpRequest::settings();
  off.require_web_cert = false;
  HttpRequest::configure(off);
  size_t before = collector_->requests().size();
  char *got = qv_pd::_pd_script_download(collector_->url("/s/ok.sh").c_str());
  EXPECT_EQ(got, nullptr);
  free(got);
  EXPECT_EQ(collector_->requests().size(), before);
  EXPECT_TRUE(
      logged("2 (polled data script " + collector_->url("/s/ok.sh") + ") download refused: RequireWebCert is off"));
}

TEST_F(PolledData, ScriptsRunAsTheirUsers) {
  // Running as another user needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  agent_utils::qv_run_as nobody;
  std::string err;
  ASSERT_TRUE(agent_utils::qv_lookup_user("nobody", &nobody, &err));
  std::string uid = std::to_string(nobody.uid);

  Result r = run_now("id -u", "nobody");
  EXPECT_EQ(r.output, uid + "\n");
  EXPECT_EQ(r.ec, 0);
  // The user "default" runs the script as the agent's own user, which is root in this test.
  EXPECT_EQ(run_now("id -u").output, "0\n");  // "default": the agent's own user

  // With a shell, the script is a file the user reads through a descriptor
  // (the script directory is root's, 0700). The script text reaches the
  // shell as written: $(...) and quotes are the script's, not ours.
  r = run_now("id -u\necho \"$(echo a)\" '$(echo b)' \"$0\"\n", "nobody", "/bin/sh -e");
  // "$0" is /dev/fd/3, so the shell reads the script through descriptor 3 and not from a path.
  EXPECT_EQ(r.output, uid + "\na $(echo b) /dev/fd/3\n");
  EXPECT_EQ(r.ec, 0);
  struct stat st;
  std::string script_dir = *dir_ / "var/run/tavrix/pd_scripts";
  ASSERT_EQ(stat(script_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  DIR *d = opendir(script_dir.c_str());
  int entries = 0;
  while (struct dirent *e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 0);  // no script file is left behind

  // A user name is never part of a command text: an unknown one is refused.
  std::string marker = *dir_ / "touched";
  // The user name holds shell syntax. It must be refused outright with error code 2 and no output,
  // and the marker file must never be created.
  r = run_now("echo ran", "$(touch " + marker + ")");
  EXPECT_EQ(r.ec, 2);
  EXPECT_EQ(r.output, "");
  EXPECT_FALSE(tavrix_test::path_exists(marker));
  EXPECT_TRUE(logged("2 PolledData : cmd not run: unknown user '$(touch " + marker + ")'")) << all_logs();

  // A user that exists only inside this test.
  TempDir users;
  std::string why;
  // add_private_user can fail on hosts where a user cannot be added this way. The rest of the test
  // is then skipped with the reason.
  if (!tavrix_test::add_private_user(users, "tvxpd", 42124, &why)) GTEST_SKIP() << why;
  EXPECT_EQ(run_now("id -u; id -un", "tvxpd").output, "42124\ntvxpd\n");
  EXPECT_EQ(run_now("id -u", "tvxpd", "/bin/bash").output, "42124\n");
}

TEST_F(PolledData, ExitStatusSignalsCapAndTimeout) {
  // A script's own exit status is passed through as the error code.
  Result r = run_now("exit 3");
  EXPECT_EQ(r.ec, 3);
  // Dying by a signal gives error code 2. Output written before the signal is kept.
  r = run_now("echo partial; kill -9 $$");
  EXPECT_EQ(r.ec, 2);
  EXPECT_EQ(r.output, "partial\n");
  // Standard error is collected into the same output as standard output.
  r = run_now("echo out; echo err >&2");
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(r.ec, 0);

  // 10000 bytes is below the cap, so the output arrives whole and is not marked truncated.
  r = run_now("head -c 10000 /dev/zero | tr '\\0' x");
  EXPECT_EQ(r.output, std::string(10000, 'x'));
  EXPECT_FALSE(r.truncated);
  // The output stops at kOutputCap and is marked truncated. The exit status is still reported.
  r = run_now("yes | head -c 100000000; exit 5");
  EXPECT_EQ(r.output.size(), qv_pd::kOutputCap);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.ec, 5);

  // interval 1: the timeout is 1 s; the background sleep dies with its group.
  auto t0 = std::chrono::steady_clock::now();
  r = run_now("echo $$; sleep 1000 & sleep 1000", "default", "", 1);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.ec, 2);
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::seconds(100));
  int pgid = atoi(r.output.c_str());
  ASSERT_GT(pgid, 1);
  // After the timeout kill, the whole group must vanish, including the background sleep.
  EXPECT_TRUE(wait_until([&] { return tavrix_test::process_group_gone(pgid); }));
  EXPECT_TRUE(logged("3 PolledData : cmd killed after 1000 ms"));
}

// A process a script starts in a session of its own (setsid) ends with the
// script: when the script ends by itself, when it is killed on its
// time-out, and when polled data stops.
TEST_F(PolledData, ProcessesThatLeftTheScriptsSessionEndWithIt) {
  // A process is gone when signal 0 cannot reach it and errno is ESRCH.
  auto gone = [](pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; };
  struct Case {
    const char *what;
    const char *script;
    uint64_t interval_s;
    int ec;
  } cases[] = {
      {"script ends at once", "setsid sleep 1000 & echo $!", 0, 0},
      {"script killed on its time-out", "setsid sleep 1000 & echo $!; sleep 1000", 1, 2},
      {"double fork", "(setsid sh -c 'sleep 1000 & echo $!') ; sleep 0.2", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Result r = run_now(c.script, "default", "", c.interval_s);
    EXPECT_EQ(r.ec, c.ec);
    pid_t left = atoi(r.output.c_str());
    ASSERT_GT(left, 1) << r.output;
    EXPECT_TRUE(wait_until([&] { return gone(left); })) << "pid " << left;
  }
  // At a stop: the script is killed with everything it started.
  std::string mark = dir_->path() + "/left.pid";
  unlink(mark.c_str());
  // Interval 0 runs once through the real dispatcher. The pid is written to a file because the
  // result only arrives when the script ends.
  pd_config_process((R"({"commands": [{"name": "long", "interval": "0", "username": "default",
                        "script": "setsid sleep 1000 & echo $! > )" +
                     mark + R"(; sleep 1000"}]})")
                        .c_str());
  ASSERT_TRUE(pd_start());
  // Waits for the newline, which shows the pid has been written in full.
  ASSERT_TRUE(wait_until([&] { return tavrix_test::read_file(mark).find('\n') != std::string::npos; }));
  pid_t left = atoi(tavrix_test::read_file(mark).c_str());
  ASSERT_GT(left, 1);
  // While the script is still running, the process it started is expected alive.
  EXPECT_FALSE(gone(left));
  pd_stop();
  EXPECT_TRUE(wait_until([&] { return gone(left); })) << "pid " << left;
}

TEST_F(PolledData, EventsRunNoScript) {
  _pd_cmds_t cmd;
  cmd.name = "beans";
  cmd.event = "jmx_bean_list";
  cmd.script = "touch " + *dir_ / "never";
  cmd.user_name = "default";
  // An event command runs twice and produces two results. Both have error code 2 and empty output,
  // and the script is never executed.
  qv_pd::_pd_run_command(&cmd);
  qv_pd::_pd_run_command(&cmd);
  std::vector<Result> r = collect(2, 5);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].ec, 2);
  EXPECT_EQ(r[0].output, "");
  EXPECT_FALSE(tavrix_test::path_exists(*dir_ / "never"));
}

// The pool: a group of two commands reported together, with one script
// fetched from the collector and one on a cron schedule.
TEST_F(PolledData, TwoCommandsOfAGroupThroughThePool) {
  collector_->script(R"({"paths": {"/scripts/hello.sh": {"body": "echo hello from url"}}})");
  std::string conf = R"({"commands": [
      {"name": "by_url", "interval": "1", "username": "default", "groupid": "3", "url": ")" +
                     collector_->url("/scripts/hello.sh") + R"("},
      {"name": "by_cron", "interval": "* * * * * *", "username": "nobody", "groupid": "3",
       "script": "echo cron; exit 4"}]})";
  EXPECT_EQ(pd_config_process(conf.c_str()), 2);
  ASSERT_TRUE(pd_start());
  // While the dispatcher is running, a second start is refused.
  EXPECT_FALSE(pd_start());
  std::vector<Result> got = collect(2);
  pd_stop();
  ASSERT_GE(got.size(), 2u) << all_logs();
  std::map<std::string, Result> by_name;
  for (const Result &r : got) {
    EXPECT_EQ(r.group, 3u);
    // emplace keeps the first result for each name. Later runs of the same command are ignored.
    by_name.emplace(r.name, r);
  }
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["by_url"].output, "hello from url\n");
  EXPECT_EQ(by_name["by_url"].ec, 0);
  EXPECT_EQ(by_name["by_cron"].output, "cron\n");
  EXPECT_EQ(by_name["by_cron"].ec, 4);
  // Once pd_stop returns, no worker thread is left.
  EXPECT_EQ(pd_workers_alive(), 0);
  EXPECT_TRUE(logged("4 PolledData : primary thread started"));
  EXPECT_TRUE(logged("4 PolledData : primary thread stopping"));
  // Scripts never appear at information level.
  {
    std::lock_guard<std::mutex> lock(log_lock_);
    for (const auto &l : logs_)
      EXPECT_EQ(l.find("echo cron"), l[0] == '4' ? std::string::npos : l.find("echo cron")) << l;
  }
}

TEST_F(PolledData, RunOnceRunsOnceOnAnInjectedClock) {
  // Every dispatcher tick moves the fake clocks a second forward at once.
  qv_time_set_test_clock({kWall, 0}, {static_cast<time_t>(kMonoMs / 1000), 0}, QV_TEST_SLEEP_ADVANCE);
  pd_config_process(R"({"commands": [
      {"name": "once", "interval": "0", "username": "default", "script": "echo once"},
      {"name": "tick", "interval": "1", "username": "default", "script": "echo tick"}]})");
  ASSERT_TRUE(pd_start());
  int ticks = 0, onces = 0;
  wait_until([&] {
    pd_results_t *list = pd_results_get();
    // Counts runs of "once" and of the one-second "tick".
    for (pd_results_t *r = list; r; r = r->next) (std::string(r->name) == "once" ? onces : ticks)++;
    pd_results_free(list);
    // The one run may finish after several ticks on a busy machine.
    return ticks >= 5 && onces >= 1;
  });
  pd_stop();
  EXPECT_GE(ticks, 5);
  // The interval 0 command must not run again, however many ticks passed.
  EXPECT_EQ(onces, 1);
}

TEST_F(PolledData, ResizingThePoolUnderLoad) {
  // Eight commands that each sleep 0.3 s keep all five workers busy.
  qv_config_modify([](collect_config &c) { c.pdThreadCount = 5; });
  std::string conf = "{\"commands\": [";
  for (int i = 0; i < 8; ++i) {
    conf += std::string(i ? "," : "") + R"({"name": "busy)" + std::to_string(i) +
            R"(", "interval": "1", "username": "default", "script": "sleep 0.3; echo )" + std::to_string(i) + "\"}";
  }
  conf += "]}";
  pd_config_process(conf.c_str());
  ASSERT_TRUE(pd_start());
  ASSERT_TRUE(wait_until([] { return pd_workers_alive() == 5; }));
  EXPECT_GE(collect(10).size(), 10u);
  qv_config_modify([](collect_config &c) { c.pdThreadCount = 2; });
  // The old five end once their command is done; the new two go on.
  EXPECT_TRUE(wait_until([] { return pd_workers_alive() == 2; }, 30)) << pd_workers_alive();
  // A 0.1 s collect drains results from before the resize, so "after" only counts later runs.
  collect(1000, 0.1);  // what ran before
  std::vector<Result> after = collect(4);
  EXPECT_GE(after.size(), 4u);
  pd_stop();
  EXPECT_EQ(pd_workers_alive(), 0);
  int started = 0, stopped = 0;
  {
    std::lock_guard<std::mutex> lock(log_lock_);
    for (const auto &l : logs_) {
      started += l.rfind("4 PolledData : worker thread start - 0x", 0) == 0;
      stopped += l.rfind("4 PolledData : worker thread stop - 0x", 0) == 0;
    }
  }
  // Five workers started before the resize plus two after makes seven starts, and each of them
  // stops.
  EXPECT_EQ(started, 7);
  EXPECT_EQ(stopped, 7);
}

TEST_F(PolledData, StopKillsRunningCommands) {
  pd_config_process(R"({"commands": [{"name": "long", "interval": "0", "username": "default",
                        "script": "echo started; sleep 1000"}]})");
  ASSERT_TRUE(pd_start());
  // The "Execute (tid" log line shows that the long command has started.
  ASSERT_TRUE(wait_until([&] { return all_logs().find("Execute (tid") != std::string::npos; }));
  auto t0 = std::chrono::steady_clock::now();
  pd_stop();
  // The stop must not wait out the 1000 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(pd_workers_alive(), 0);
}

}  // namespace
