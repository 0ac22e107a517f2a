// Store check: what a store file must hold beyond parsing, checked once when
// it is read. Every group (characteristic) has a type no sibling group has,
// and every setting (parm) a name no sibling setting has: with two copies,
// a Get would see the first and a Set change it, and the second would stay
// in the file unseen.
#pragma once

#include <string>

#include "xml/document.h"

// True when store (parsed from text) holds no group or setting twice among
// its siblings. Otherwise false, and *detail names the second copy and the
// first, each by its line and column in text: "the group Network/WiFi at
// line 9, column 3 repeats the one at line 2, column 3".
bool CheckStoreKeys(const XmlDocument& store, const char* text, std::string* detail);
