// KestroGetA for the benchmark, when the module is built alongside it.
#include "bench/request_check.h"

bool RequestCheckAvailable() { return false; }

bool RequestCheckCall(const char*) { return false; }
