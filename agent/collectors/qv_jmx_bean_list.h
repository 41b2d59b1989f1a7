// Asks the JMX link for a bean list (the polled-data event "jmx_bean_list").
// Any thread.
#pragma once

void qv_jmx_bean_list_request();
