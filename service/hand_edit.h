// Edits by hand: the store file may be changed by a person or a script while
// the journal holds Sets that are not in it yet. Those Sets were
// acknowledged, so they are applied again, in order, onto the edited store.
// To tell a setting the edit changed from one it left alone, each journal
// record carries the prior of its Set: what the settings it changes held
// just before it. A record whose settings hold their prior values meets no
// hand edit; one whose setting holds something else meets one (a conflict:
// the record's value stands and the setting is reported); one whose group
// the edit removed, or that fails on the edited store, no longer applies
// and is rejected whole.
#pragma once

#include <string>
#include <vector>

#include "service/provisioning.h"
#include "xml/document.h"

// The prior of a Set request (parsed) against the store it is about to be
// applied to, as text: a provisioning document that mirrors the request's
// groups and settings, with <characteristic type> for a group that exists
// and <nocharacteristic type> for one that does not (holding, as missing,
// everything the request names below it), <parm name hash/> for
// a setting that exists (hash: StoreSignature of its value, 16 hex digits)
// and <noparm name/> for one that does not. Throws
// std::bad_alloc when memory runs out.
std::string DescribePrior(const XmlDocument& request, XmlDocument* store, StoreIndex* index);

struct ReplayOutcome {
  std::vector<std::string> conflicts;  // settings paths, Group/Sub/Name, in order
  std::vector<std::string> rejected;   // request texts of the records rejected
  std::vector<std::string> reasons;    // why each was rejected
  size_t applied = 0;                  // records applied
  bool outOfMemory = false;            // store is then unusable
};

// Applies each journal payload (JournalPayload) in order onto store, parsed
// from storeText; a record that is rejected leaves no trace in store.
// schema: as ApplyRequest's, not enforced (the records fitted once).
ReplayOutcome ReplayOntoEditedStore(XmlDocument* store, const char* storeText,
                                    const std::vector<std::string>& payloads, StoreIndex* index,
                                    const Schema* schema = nullptr);
