// The log configuration: sources taken from an array or an object, skipped
// when a required key is missing or not a text, filters compiled
// newline-sensitive and case-significant, a filter too long to hold refused
// whole, and the JSON back end selected by a valid text.
#include <poll.h>
#include <string.h>

#include <iterator>
#include <string>

#include "log_fixture.h"

namespace {

// Adds one helper that passes a std::string to the JSON parser with its exact byte count, so a
// text holding a NUL reaches the parser whole.
class LogConfig : public LogFixture {
 protected:
  // The tests read a result of 1 as an accepted configuration and 0 as a rejected one.
  int parse_text(const std::string &text) { return get_log_config_info_json(text.data(), text.size()); }
};

TEST_F(LogConfig, SourcesFromAnArray) {
  // Set to 0 first, so the check below shows that an accepted JSON text itself selects the JSON
  // back end.
  setLogOutputFormat(0);
  // Of these eleven entries, three are skipped: id 10 has a numeric limit, id 11 has no limit, and
  // the last entry is not an object. Id 12 is kept: its filter of 5 is not a text and is treated
  // as no filter.
  ASSERT_EQ(parse_text(R"([
    {"type": "syslog", "limit": "10", "id": "3", "source": "514"},
    {"type": "VxSQL", "limit": "0", "id": "4", "source": "sql", "filter": "^select"},
    {"type": "QVURL", "limit": "-2", "id": "5", "source": "url", "filter": "."},
    {"type": "VXEVENT", "limit": "1", "id": "6", "source": "events", "filter": ""},
    {"type": "FILE", "limit": "5", "id": "7", "source": "/var/log/x.log"},
    {"type": "QVEVENT", "limit": "1", "id": "8", "source": "e2"},
    {"type": "something", "limit": "1", "id": "9", "source": "s"},
    {"type": "syslog", "limit": 10, "id": "10", "source": "514"},
    {"type": "syslog", "id": "11", "source": "514"},
    {"type": "syslog", "limit": "1", "id": "12", "source": "", "filter": 5},
    "not an object"
  ])"),
            1);
  EXPECT_EQ(qv_config.get()->log_output_format, QV_LOG_OUTPUT_JSON);
  struct Want {
    int32_t id, type, limit;
    const char *source, *filter;
    int present;
  };
  // Expected sources in input order. A missing or empty filter is stored as "." with
  // filter_present 0, only id 4 has a filter of its own, the limit "-2" stays negative, and the
  // unknown type "something" becomes the eventlog type.
  const Want want[] = {
      {3, QV_LOG_SOURCE_SYSLOG, 10, "514", ".", 0},         {4, QV_LOG_SOURCE_SQL_DETAILS, 0, "sql", "^select", 1},
      {5, QV_LOG_SOURCE_URL_DETAILS, -2, "url", ".", 0},    {6, QV_LOG_SOURCE_EVENT_DETAILS, 1, "events", ".", 0},
      {7, QV_LOG_SOURCE_FILE, 5, "/var/log/x.log", ".", 0}, {8, QV_LOG_SOURCE_EVENT_DETAILS, 1, "e2", ".", 0},
      {9, QV_LOG_SOURCE_EVENTLOG, 1, "s", ".", 0},          {12, QV_LOG_SOURCE_SYSLOG, 1, "", ".", 0},
  };
  // The count must be exactly eight, so any entry taken by mistake fails here before the per-field
  // checks.
  ASSERT_EQ(qv_log_source_count(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    // Tags each failure with the index of the source being compared.
    SCOPED_TRACE(i);
    const log_data *d = qv_log_source(i);
    EXPECT_EQ(d->id, want[i].id);
    EXPECT_EQ(d->type, want[i].type);
    EXPECT_EQ(d->limit, want[i].limit);
    EXPECT_STREQ(d->source, want[i].source);
    EXPECT_STREQ(d->filter, want[i].filter);
    EXPECT_EQ(d->filter_present, want[i].present);
  }
  EXPECT_TRUE(logged("WARNING: no log source file supplied"));
  // The index one past the last source yields nullptr.
  EXPECT_EQ(qv_log_source(std::size(want)), nullptr);
}

// A configuration with more sources than the daemon takes: the first ones
// are taken, the rest skipped with one line.
TEST_F(LogConfig, SourcesBeyondTheCapAreSkipped) {
  // Builds QV_LOG_SOURCES_MAX + 40 syslog entries whose ids equal their positions, so the id in
  // the last slot shows which entries were kept.
  std::string text = "[";
  for (size_t i = 0; i < QV_LOG_SOURCES_MAX + 40; ++i) {
    if (i) text += ",";
    text += "{\"type\":\"SYSLOG\",\"id\":\"" + std::to_string(i) + "\",\"limit\":\"0\",\"source\":\"" +
            std::to_string(20000 + i) + "\"}";
  }
  ASSERT_EQ(parse_text(text + "]"), 1);
  ASSERT_EQ(qv_log_source_count(), QV_LOG_SOURCES_MAX);
  // The last slot holding id QV_LOG_SOURCES_MAX - 1 proves that the first entries were kept, in
  // order.
  EXPECT_EQ(qv_log_source(QV_LOG_SOURCES_MAX - 1)->id, static_cast<int32_t>(QV_LOG_SOURCES_MAX - 1));
  size_t lines = 0;
  // The 40 extra entries must give a single log line, not one line per skipped entry.
  for (const auto &l : logs_) lines += l.find("the rest are skipped") != std::string::npos;
  EXPECT_EQ(lines, 1u) << all_logs();
}

TEST_F(LogConfig, ObjectMembersAreSourcesToo) {
  // The member values become sources in member order. The keys "a" and "b" are not stored.
  ASSERT_EQ(parse_text(R"({"a": {"type": "SYSLOG", "limit": "1", "id": "1", "source": "5140"},
                           "b": {"type": "VXURL", "limit": "1", "id": "2", "source": "u"}})"),
            1);
  ASSERT_EQ(qv_log_source_count(), 2u);
  EXPECT_EQ(qv_log_source(0)->type, QV_LOG_SOURCE_SYSLOG);
  // "VXURL" maps to the URL details type.
  EXPECT_EQ(qv_log_source(1)->type, QV_LOG_SOURCE_URL_DETAILS);
}

TEST_F(LogConfig, InvalidTextsDisableLogData) {
  // One source is loaded first, so each rejection below can be seen to clear the list.
  ASSERT_EQ(parse_text(R"([{"type": "SYSLOG", "limit": "1", "id": "1", "source": "5140"}])"), 1);
  ASSERT_EQ(qv_log_source_count(), 1u);
  // A valid array followed by a NUL and more bytes. It fails only because parse_text passes the
  // full length.
  const std::string with_nul = std::string("[]") + '\0' + "x";
  // An unclosed array, two top-level values, an empty text and the embedded NUL: each returns 0
  // and leaves no sources.
  for (const std::string &bad : {std::string("[{"), std::string("[] []"), std::string(""), with_nul}) {
    EXPECT_EQ(parse_text(bad), 0);
    EXPECT_EQ(qv_log_source_count(), 0u);
  }
  EXPECT_TRUE(logged("Json log config file can not be validated: log data collection is disabled"));
  // The protobuf entry point returns 0 even for an empty array.
  EXPECT_EQ(get_log_config_info_protobuf("[]", 2), 0);
}

// An id a 32-bit number cannot hold is refused with its source, never
// brought into the range, where it would be another source's id.
TEST_F(LogConfig, IdsBeyondThe32BitRangeAreRefused) {
  // Each case gives the id text, whether its source is kept, and the value it must parse to.
  struct Case {
    const char *id;
    bool taken;
    int32_t value;
  } const cases[] = {
      {"2147483647", true, INT32_MAX}, {"2147483648", false, 0},           {"-2147483648", true, INT32_MIN},
      {"-2147483649", false, 0},       {"99999999999999999999", false, 0}, {"4294967297", false, 0},
      {"17 trailing", true, 17},
  };
  // Joins the cases into one array. A comma is added once the text holds more than the opening
  // "[".
  std::string text = "[";
  for (const Case &c : cases) {
    text += std::string(text.size() > 1 ? "," : "") + R"({"type": "FILE", "limit": "1", "id": ")" + c.id +
            R"(", "source": "/var/log/)" + c.id + R"("})";
  }
  ASSERT_EQ(parse_text(text + "]"), 1);
  // Walks the stored sources, which hold only the kept cases, in input order.
  size_t next = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    std::string refusal = std::string("log id \"") + c.id + "\" of source \"/var/log/" + c.id +
                          "\" is outside the 32-bit range: source skipped";
    // The refusal line must appear for exactly the refused ids, and it names both the id and its
    // source. "17 trailing" is kept as 17, so text after the digits is ignored.
    EXPECT_EQ(logged(refusal.c_str()), !c.taken) << all_logs();
    if (!c.taken) continue;
    ASSERT_LT(next, qv_log_source_count());
    EXPECT_EQ(qv_log_source(next)->id, c.value);
    EXPECT_EQ(std::string(qv_log_source(next)->source), std::string("/var/log/") + c.id);
    ++next;
  }
  // No source is stored beyond the kept cases.
  EXPECT_EQ(qv_log_source_count(), next);
}

TEST_F(LogConfig, BadAndOverlongFiltersSkipOnlyTheirSource) {
  std::string long_filter(7168, 'a');  // one more than a filter holds
  // The longest filter accepted, one character shorter than long_filter.
  std::string longest(7167, 'a');
  std::string text = R"([{"type": "SYSLOG", "limit": "1", "id": "1", "source": "1", "filter": "("},
                         {"type": "SYSLOG", "limit": "1", "id": "2", "source": "2", "filter": ")" +
                     long_filter + R"("},
                         {"type": "SYSLOG", "limit": "1", "id": "3", "source": "3", "filter": ")" +
                     longest + R"("},
                         {"type": "SYSLOG", "limit": "1", "id": "4", "source": "4"}])";
  ASSERT_EQ(parse_text(text), 1);
  // Only ids 3 and 4 remain. The unbalanced "(" and the overlong filter each skip only their own
  // source.
  ASSERT_EQ(qv_log_source_count(), 2u);
  EXPECT_EQ(qv_log_source(0)->id, 3);
  // The longest filter is stored without truncation.
  EXPECT_EQ(strlen(qv_log_source(0)->filter), 7167u);
  EXPECT_EQ(qv_log_source(1)->id, 4);
  EXPECT_TRUE(logged("invalid regular expression \"(\": "));
  EXPECT_TRUE(logged("longer than 7167 characters"));
}

// A back-reference lets one short line keep the matcher busy without end,
// and a filter past the size bounds would take seconds and hundreds of MiB
// to compile: such a filter is refused and its source skipped, the others
// stay.
TEST_F(LogConfig, BackReferenceAndOversizedFiltersAreRefused) {
  // The JSON "\\1" reaches the compiler as \1. Id 3 is kept because inside brackets \1 is just a
  // list of characters, and {1,255} stays within the bound.
  std::string text = R"([{"type": "SYSLOG", "limit": "1", "id": "1", "source": "1", "filter": "(a*)*\\1b"},
                         {"type": "FILE", "limit": "1", "id": "2", "source": "/x", "filter": "^(ab)\\1$"},
                         {"type": "FILE", "limit": "1", "id": "4", "source": "/z", "filter": "a{1,32767}"},
                         {"type": "FILE", "limit": "1", "id": "5", "source": "/w", "filter": "(.{0,255}){0,255}"},
                         {"type": "FILE", "limit": "1", "id": "3", "source": "/y", "filter": "[\\1]x\\.y{1,255}"}])";
  ASSERT_EQ(parse_text(text), 1);
  // Only one of the five sources is kept. Id 2's back-reference is refused as well, though its log
  // line is not checked.
  ASSERT_EQ(qv_log_source_count(), 1u);
  EXPECT_EQ(qv_log_source(0)->id, 3);
  // "1x.y" matches: '1' is in the bracket, then x, a literal dot and one y.
  EXPECT_TRUE(filter_allows_contents(qv_log_source(0), "1x.y"));
  EXPECT_TRUE(logged("invalid regular expression \"(a*)*\\1b\": back-references are not accepted"));
  EXPECT_TRUE(logged("invalid regular expression \"a{1,32767}\": repetition bounds above 255 are not accepted"));
  EXPECT_TRUE(logged("invalid regular expression \"(.{0,255}){0,255}\": written out it holds 65281 items"));
}

// Extended syntax, match anywhere, newline-sensitive, case significant.
TEST_F(LogConfig, FilterMatching) {
  struct Case {
    const char *filter, *text;
    bool pass;
  };
  // "^" matches after a newline and "$" before one. "." and a negated bracket do not match a
  // newline, and matching is case-sensitive.
  const Case cases[] = {
      {"error", "an error here", true},
      {"error", "an ERROR here", false},
      {"^b", "a\nb", true},
      {"a$", "a\nb", true},
      {"a.b", "a\nb", false},
      {"a[^x]b", "a\nb", false},
      {"(ab)+c", "xxababc", true},
      {"a{2}", "a", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.text);
    log_data d{};
    // parse_filter returns 1 on success. The test sets filter_present itself before matching.
    ASSERT_EQ(parse_filter(&d.compiled, c.filter), 1);
    d.filter_present = 1;
    EXPECT_EQ(filter_allows_contents(&d, c.text), c.pass);
    // Frees each compiled pattern before the next case reuses d.
    regfree(&d.compiled);
  }
  log_data none{};
  // A zeroed source with no filter passes any text, but a null source passes none.
  EXPECT_TRUE(filter_allows_contents(&none, "anything"));
  EXPECT_FALSE(filter_allows_contents(nullptr, "anything"));
  regex_t r;
  // An unclosed bracket makes parse_filter return 0.
  EXPECT_EQ(parse_filter(&r, "a[b"), 0);
}

// Setting the stop flag also makes the stop event fd readable, and clearing the flag makes it
// unreadable again.
TEST_F(LogConfig, StopFlag) {
  EXPECT_FALSE(qv_log_should_thread_stop());
  qv_log_set_thread_stop(true);
  EXPECT_TRUE(qv_log_should_thread_stop());
  int fd = qv_log_stop_event_fd();
  ASSERT_GE(fd, 0);
  // With a zero timeout, poll only reports whether the fd is readable now and never waits.
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);
  qv_log_set_thread_stop(false);
  EXPECT_FALSE(qv_log_should_thread_stop());
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

}  // namespace
