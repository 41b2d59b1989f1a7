// The optional test configuration /etc/tavrix/tavrix_test.conf: a JSON file
// naming files that replace the downloaded log and polled-data
// configurations, e.g. {"config":[{"log_config":"/x/log.json",
// "polled_data_config":"/x/pd.json"}]}.
//
// Its file names reach other threads as copies under a mutex; a file holding a
// NUL byte is invalid JSON, not read up to the NUL.
#pragma once

#include <string>

// Reads the test configuration (start-up and signal 17; main thread). A
// missing file changes nothing; a file that is not valid JSON prints
// "json validate failed" on standard output and keeps the old names.
void qv_test_config_init();

// The replacement file names, "" while none is set. Any thread.
std::string qv_test_config_log_get();
std::string qv_test_config_pd_get();

// Test seam: forgets both names.
void qv_test_config_reset_for_tests();
