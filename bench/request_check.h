// The request check as the benchmark calls it: one KestroGetA on a request,
// through the module libkestroapi.so, against the answering management
// library of bench/ (answering_qxapi.cpp).
#pragma once

// True when KestroGetA accepted the request and the library answered.
bool RequestCheckCall(const char* request);
// One call that must reach the answering library (and not some other
// libqxapi.so the module found first); it also opens the session, so that
// no timed call does. False, with the reason on stderr, otherwise.
bool RequestCheckReady(const char* request);
