// Why a text is not a request the module would send, in the program's own
// words: the parser's code and position, the line with a caret under the
// column, and the causes that the parser's message hides - the element a
// mismatched end tag should have closed, an unterminated CDATA section
// (code 13, whose message is "Unknown error"), a document type declaration
// (refused as an unterminated attribute) and a UTF-16 file (which ends at
// its first zero byte).
//
// Each account names its place as FILE:LINE:COLUMN (1-based; the column
// counts bytes), the form editors and CI annotators jump to.
#pragma once

#include <cstdint>
#include <string>

#include "xml/document.h"

// Why a text was refused, and where.
struct Diagnosis {
  bool positioned = false;  // offset, line and column mean something
  size_t offset = 0;
  size_t line = 0, column = 0;
  uint32_t code = 0;        // the parser's code; 0 for a cause of the program's own
  std::string message;      // "Mismatched end tag"
  std::string detail;       // "</c> found where </b> was expected", or empty
  // Where the element that a mismatched end tag should have closed opened.
  bool hasNote = false;
  size_t noteOffset = 0, noteLine = 0, noteColumn = 0;
  std::string note;         // "<b> opened here"
};

// Parses text into document as the module checks a request; false with
// *diagnosis filled when the module would refuse it.
bool Diagnose(const std::string& text, XmlDocument* document, Diagnosis* diagnosis);
// "NAME:LINE:COLUMN: error: MESSAGE (code N): DETAIL", the line with a
// caret, and for a note "note: NAME:LINE:COLUMN: NOTE" with its own caret
// line, on standard error.
void PrintDiagnosis(const std::string& name, const std::string& text, const Diagnosis& diagnosis);
// Diagnose, and PrintDiagnosis on failure.
bool ParseOrDiagnose(const std::string& name, const std::string& text, XmlDocument* document);
// "NAME: error: MESSAGE" on standard error, for a file that has no place to
// point at (it cannot be read, it is too large).
void PrintFileError(const std::string& name, const std::string& message);

enum LoadOutcome { LoadDone, LoadUnreadable, LoadRefused };
// A regular file operand into document through the library's LoadFile;
// standard input ("-") and anything else (a pipe, which cannot be read
// twice) are read once as text and parsed. A text the library refuses is
// read again into *text for Diagnose's account in *diagnosis (LoadRefused);
// a file that cannot be read leaves why in *reason (LoadUnreadable). *text
// stays empty after a LoadFile that succeeded.
LoadOutcome LoadDiagnosed(const char* operand, XmlDocument* document, std::string* text,
                          Diagnosis* diagnosis, std::string* reason);
// LoadDiagnosed that prints the account of a refused text.
LoadOutcome LoadOrDiagnose(const char* operand, XmlDocument* document, std::string* text,
                           std::string* reason);
