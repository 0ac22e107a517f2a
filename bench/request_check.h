// The request check as the benchmark calls it: one KestroGetA on a request,
// against a management-library double that answers at once. Builds without
// the module report it as unavailable and the table says so.
#pragma once

bool RequestCheckAvailable();
// True when KestroGetA accepted the request and the double answered.
bool RequestCheckCall(const char* request);
