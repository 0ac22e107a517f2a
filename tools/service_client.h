// The program as a client of the module: requests go through the narrow
// functions that libkestroapi.so exports, as any application's would, and
// come back as a result code and an answer text. Here too are the words for
// a result code and for the error elements of an answer, and the exit
// status each outcome gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/cli.h"

enum RequestAction { ActionGet, ActionSet };

// Sends request and fills answer (empty when the module wrote none). An
// answer that does not fit the first buffer is asked for once more, with
// the size the service reported.
uint32_t SendRequest(RequestAction action, const std::string& request, uint32_t flags,
                     std::string* answer);
// Configuration from the file configIn; the answer also goes to configOut
// when it is not empty.
uint32_t SendConfig(const std::string& configIn, const std::string& configOut, uint32_t flags,
                    std::string* answer);
// Closes the module's session.
void CloseSession();
// The store back to the factory defaults: the one call a management tool
// makes of libqxapi.so itself, in a session of its own, since the module
// carries no such request.
uint32_t ResetStore();
// A request of the fleet's device side, in a session of its own: a Set's
// history entry names requester and requestId as its origin, in the same
// durable write (QX_SetRequestOrigin), so that the history tells later
// whether that request was applied. The request is checked as the module
// checks it.
uint32_t SendFleetRequest(RequestAction action, const std::string& request, const std::string& requester,
                          const std::string& requestId, std::string* answer);
// QX_RepairStore with choice (QX_REPAIR_*) in a session of its own, as the
// reset; answer as for SendRequest.
uint32_t RepairStore(uint32_t choice, std::string* answer);

// "QxResultPartFailed 0xC1710001: Some part of the request failed; ...", or
// with desc (the answer's own account) in place of the table's message.
std::string DescribeResult(uint32_t result, const std::string& desc = std::string());
// The desc of the answer's <error> element, which a request that failed as a
// whole carries; false when there is none.
bool WholeError(const std::string& answer, std::string* desc);
// ExitOk, ExitFailed, or ExitUnreachable when the service could not be
// reached or its store could not be read.
int ExitStatusFor(uint32_t result);
// Whether the failure is one an answer shows element by element.
bool IsPartFailure(uint32_t result);

// Prints "kestro VERB: WHERE: ERRORNAME CODE: DESC" on standard error for each
// error element of one part in the answer, WHERE being the element's place as
// a settings path (Group/Sub/Name). Returns how many there were.
int ReportAnswerErrors(const Verb& verb, const std::string& answer);
// Prints "kestro VERB: warning: DESC" on standard error for each warning
// element of the answer. With seen, a warning already in it is not printed
// again, and each printed one joins it. Returns how many were printed.
int ReportAnswerWarnings(const Verb& verb, const std::string& answer, std::vector<std::string>* seen = nullptr);
