// The fuzz build links the cron parser alone; its one log call goes nowhere.
#include "qv_log.h"

void qv_log(int, int, const char *, ...) {}
