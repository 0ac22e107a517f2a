// The store the device verbs reach: --store FILE, and the failures of the
// store told in the program's words. The settings service finds its store
// through the environment (KESTRO_STORE, then QXAPI_STORE); --store sets
// KESTRO_STORE for this process before the first request, so it overrides
// both.
#pragma once

#include <cstdint>
#include <string>

#include "tools/cli.h"

// The option, for a verb's rule table.
extern const OptionRule kStoreOption;

// Applies --store when given; false after a usage error, with *status set.
bool ChooseStore(const Verb& verb, const CommandLine& line, int* status);

// For a failure of the store itself (it does not parse, cannot be read or
// written, has no folder, cannot be locked): one account on standard error,
// starting with the file ("FILE:LINE:COLUMN: error: ..." and the line with a
// caret for a store that does not parse), then what to run. desc is the desc of the
// answer's <error> element. False when result is no such failure or desc
// names no file, and nothing was printed.
bool ReportStoreFailure(const Verb& verb, uint32_t result, const std::string& desc);

// The failure of a whole request, in one account: the store's own failure
// by its file, or the code in words with the answer's description (after
// "WHERE: " when where is not empty), then each failing element of the
// answer. With elementsSuffice, a part failure is told by its elements
// alone. Returns the exit status it gives.
int ReportRequestFailure(const Verb& verb, const std::string& where, uint32_t result, const std::string& answer,
                         bool elementsSuffice = false);
