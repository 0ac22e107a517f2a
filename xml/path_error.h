// Path query codes and their texts. A query leaves its code in the
// document's lastPathError; XmlDocument::GetPathErrorText gives the text.
// The texts also make up the path part of the document's one message table
// (xml/parser.cpp), after the parser's messages. The code belongs to the
// document (its lastPathError), so it lives here beside that table: nothing
// in xml/ includes or calls anything of xpath/, which is built on top.
#pragma once

#include <cstdint>

enum PathError : uint32_t {
  PathErrorNone = 0,              // valid, at least one element selected
  PathErrorInvalidCharacter = 1,  // a name or number holds a character outside its class
  PathErrorReservedWord = 2,      // never raised; the code and its text exist only
  PathErrorMalformed = 3,         // a syntax error, or memory ran out
  PathErrorNoMatch = 4,           // valid, nothing selected
  PathErrorUnsupported = 5,       // "following::", "preceding::", [n], and/or in a predicate, a second predicate
};

constexpr uint32_t kPathErrorCount = 6;

// By code; any code from kPathErrorCount on reads "Unknown error".
constexpr const char* kPathErrorTexts[kPathErrorCount] = {
    "",
    "Invalid Character in xpath",
    "Reserved word in xpath",
    "Malformed xpath expression",
    "No match found",
    "Unsupported xpath exression",
};
