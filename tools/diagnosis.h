// Why a text is not a request the module would send, in the program's own
// words: the parser's code and position, the line with a caret under the
// column, and the causes that the parser's message hides - the element a
// mismatched end tag should have closed, an unterminated CDATA section
// (code 13, whose message is "Unknown error"), a document type declaration
// (refused as an unterminated attribute) and a UTF-16 file (which ends at
// its first zero byte).
#pragma once

#include <string>

#include "xml/document.h"

// Parses text into document as the module checks a request. On failure
// prints "NAME: error ..." and the caret lines to standard error and
// returns false.
bool ParseOrDiagnose(const std::string& name, const std::string& text, XmlDocument* document);

enum LoadOutcome { LoadDone, LoadUnreadable, LoadRefused };
// A file operand into document through the library's LoadFile ("-": the
// text of standard input, parsed). A text the library refuses is read again
// for ParseOrDiagnose's account, which is printed (LoadRefused); a file that
// cannot be read prints nothing and leaves why in *reason (LoadUnreadable).
LoadOutcome LoadOrDiagnose(const char* operand, XmlDocument* document, std::string* reason);
