// The program's account of a refused text. The parser itself stays the only
// judge: every cause named here is either what it reported or confirmed by
// parsing again (the element a mismatched end tag should have closed).
#include "tools/diagnosis.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "tools/cli.h"

namespace {

// A name ends where the parser's ScanName ends it.
bool EndsName(unsigned char c) {
  return c == 0 || c == '/' || c == '=' || c == '>' || static_cast<signed char>(c) <= 0x20;
}

// A byte-order mark, or ASCII text with every other byte zero, as UTF-16
// holds it in either byte order.
bool LooksUtf16(const std::string& text) {
  if (text.size() < 2) return false;
  unsigned char first = static_cast<unsigned char>(text[0]);
  unsigned char second = static_cast<unsigned char>(text[1]);
  if ((first == 0xFF && second == 0xFE) || (first == 0xFE && second == 0xFF)) return true;
  size_t length = text.size() < 64 ? text.size() & ~size_t{1} : 64;
  bool zeroEven = true, zeroOdd = true, otherEven = true, otherOdd = true;
  for (size_t i = 0; i < length; ++i) {
    bool zero = text[i] == '\0';
    if (i % 2 == 0) {
      zeroEven = zeroEven && zero;
      otherEven = otherEven && !zero;
    } else {
      zeroOdd = zeroOdd && zero;
      otherOdd = otherOdd && !zero;
    }
  }
  return (zeroOdd && otherEven) || (zeroEven && otherOdd);
}

// Where the start tag of the element still open at the end of text begins,
// by a scan that reads tags, comments, CDATA sections, processing
// instructions and quoted attribute values as the parser does. The caller
// checks the name against the parser's own verdict, so a scan that went
// astray gives no note rather than a wrong one.
bool FindOpenStartTag(const std::string& text, std::string* name, size_t* offset) {
  std::vector<std::pair<std::string, size_t>> open;
  auto skipPast = [&](size_t from, const char* end) {
    size_t found = text.find(end, from);
    return found == std::string::npos ? text.size() : found + strlen(end);
  };
  for (size_t at = text.find('<'); at != std::string::npos && at < text.size();
       at = text.find('<', at)) {
    if (text.compare(at, 4, "<!--") == 0) {
      at = skipPast(at + 4, "-->");
    } else if (text.compare(at, 9, "<![CDATA[") == 0) {
      at = skipPast(at + 9, "]]>");
    } else if (text.compare(at, 2, "<?") == 0) {
      at = skipPast(at + 2, "?>");
    } else if (text.compare(at, 2, "<!") == 0) {
      at = skipPast(at + 2, ">");
    } else {
      bool closing = text.compare(at, 2, "</") == 0;
      size_t start = at;
      size_t end = at + (closing ? 2 : 1);
      while (end < text.size() && !EndsName(static_cast<unsigned char>(text[end]))) ++end;
      std::string tagName = text.substr(start + (closing ? 2 : 1), end - start - (closing ? 2 : 1));
      // To the tag's '>', over quoted values, which may hold one.
      char quote = 0;
      for (at = end; at < text.size(); ++at) {
        char c = text[at];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (at >= text.size()) break;
      bool empty = !closing && text[at - 1] == '/';
      ++at;
      if (closing) {
        if (!open.empty()) open.pop_back();
      } else if (!empty) {
        open.emplace_back(tagName, start);
      }
    }
  }
  if (open.empty()) return false;
  *name = open.back().first;
  *offset = open.back().second;
  return true;
}

// The innermost open element at a mismatched end tag, which ends at
// endOffset. The parser keeps no tree after a failure, so each start-tag
// name before the end tag is tried as its closer, latest first: only the
// element that is really open lets the parse get past that point.
bool FindExpectedCloser(const std::string& text, size_t endOffset, std::string* open) {
  size_t tagStart = text.rfind("</", endOffset == 0 ? 0 : endOffset - 1);
  if (tagStart == std::string::npos) return false;
  std::string before = text.substr(0, tagStart);
  std::vector<std::string> candidates;
  std::set<std::string> seen;
  for (size_t i = before.size(); i-- > 0;) {
    if (before[i] != '<' || i + 1 >= before.size()) continue;
    char next = before[i + 1];
    if (next == '/' || next == '!' || next == '?') continue;
    size_t end = i + 1;
    while (end < before.size() && !EndsName(static_cast<unsigned char>(before[end]))) ++end;
    std::string candidate = before.substr(i + 1, end - i - 1);
    if (seen.insert(candidate).second) candidates.push_back(candidate);
  }
  // Enough for any real nesting, within about 64 MB of parsing in all; a
  // file with more names gets no hint.
  constexpr size_t kMostTries = 256;
  constexpr size_t kMostBytes = size_t{64} << 20;
  size_t tries = kMostBytes / (before.size() + 1) + 1;
  if (tries > kMostTries) tries = kMostTries;
  for (size_t k = 0; k < candidates.size() && k < tries; ++k) {
    std::string trial = before + "</" + candidates[k] + ">";
    XmlDocument probe;
    bool passed = probe.ParseText(trial.c_str()) ||
                  !(probe.lastError == ParseErrorMismatchedEndTag && probe.textOffset == trial.size());
    if (probe.lastError == ParseErrorOutOfMemory) return false;
    if (passed) {
      *open = candidates[k];
      return true;
    }
  }
  return false;
}

std::string EndTagName(const std::string& text, size_t endOffset) {
  size_t tagStart = text.rfind("</", endOffset == 0 ? 0 : endOffset - 1);
  if (tagStart == std::string::npos) return std::string();
  size_t end = tagStart + 2;
  while (end < text.size() && !EndsName(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(tagStart + 2, end - tagStart - 2);
}

}  // namespace

bool Diagnose(const std::string& text, XmlDocument* document, Diagnosis* diagnosis) {
  *diagnosis = Diagnosis();
  // The parser measures texts and offsets in 32 bits.
  if (text.size() >= UINT32_MAX - 1) {
    diagnosis->message = "the file is too large for a request (" + std::to_string(text.size()) + " bytes)";
    return false;
  }
  auto place = [&](size_t offset) {
    diagnosis->positioned = true;
    diagnosis->offset = offset;
    LineAndColumn(text, offset, &diagnosis->line, &diagnosis->column);
  };
  size_t zero = text.find('\0');
  if (zero != std::string::npos) {
    if (LooksUtf16(text)) {
      place(0);
      diagnosis->message =
          "the file is UTF-16 text, and a request ends at its first zero byte: convert it to "
          "UTF-8 (iconv -f UTF-16 -t UTF-8)";
    } else {
      place(zero);
      diagnosis->message = "zero byte";
      diagnosis->detail = "a request ends at its first zero byte";
    }
    return false;
  }
  if (document->ParseText(text.c_str())) return true;

  size_t offset = document->textOffset;
  diagnosis->code = document->lastError;
  diagnosis->message = document->GetErrorText();
  if (diagnosis->code == ParseErrorUnterminatedCData) {
    diagnosis->message = "Unterminated CDATA section";
    diagnosis->detail = "no \"]]>\" after \"<![CDATA[\"";
  } else if (diagnosis->code == ParseErrorMismatchedEndTag) {
    std::string open;
    if (FindExpectedCloser(text, offset, &open)) {
      diagnosis->detail = "</" + OneLine(EndTagName(text, offset).c_str()) + "> found where </" +
                          OneLine(open.c_str()) + "> was expected";
      size_t tagStart = text.rfind("</", offset == 0 ? 0 : offset - 1);
      std::string scanned;
      size_t opened = 0;
      if (tagStart != std::string::npos && FindOpenStartTag(text.substr(0, tagStart), &scanned, &opened) &&
          scanned == open) {
        diagnosis->hasNote = true;
        diagnosis->noteOffset = opened;
        LineAndColumn(text, opened, &diagnosis->noteLine, &diagnosis->noteColumn);
        diagnosis->note = "<" + OneLine(open.c_str()) + "> opened here";
      }
    }
  } else if (diagnosis->code == ParseErrorUnterminatedAttribute) {
    // The parser reads "<!DOCTYPE name ...>" as a start tag whose second word
    // is an attribute without '='.
    size_t tagStart = text.rfind('<', offset == 0 ? 0 : offset - 1);
    if (tagStart != std::string::npos && text.compare(tagStart, 9, "<!DOCTYPE") == 0) {
      diagnosis->message = "Document type declaration";
      diagnosis->detail = "a request cannot carry a <!DOCTYPE>; remove it";
      offset = tagStart;
    }
  }
  place(offset);
  return false;
}

void PrintDiagnosis(const std::string& name, const std::string& text, const Diagnosis& diagnosis) {
  if (!diagnosis.positioned) {
    PrintFileError(name, diagnosis.message);
    return;
  }
  std::string message = diagnosis.message;
  if (diagnosis.code != 0) message += " (code " + std::to_string(diagnosis.code) + ")";
  if (!diagnosis.detail.empty()) message += ": " + diagnosis.detail;
  fflush(stdout);
  fprintf(stderr, "%s:%zu:%zu: error: %s\n", name.c_str(), diagnosis.line, diagnosis.column,
          message.c_str());
  // A UTF-16 file has no line to show.
  if (diagnosis.code != 0 || text.find('\0') == std::string::npos || !LooksUtf16(text))
    fputs(CaretLines(text, diagnosis.offset).c_str(), stderr);
  if (diagnosis.hasNote) {
    fprintf(stderr, "note: %s:%zu:%zu: %s\n%s", name.c_str(), diagnosis.noteLine, diagnosis.noteColumn,
            diagnosis.note.c_str(), CaretLines(text, diagnosis.noteOffset).c_str());
  }
}

bool ParseOrDiagnose(const std::string& name, const std::string& text, XmlDocument* document) {
  Diagnosis diagnosis;
  if (Diagnose(text, document, &diagnosis)) return true;
  PrintDiagnosis(name, text, diagnosis);
  return false;
}

void PrintFileError(const std::string& name, const std::string& message) {
  fflush(stdout);
  fprintf(stderr, "%s: error: %s\n", name.c_str(), message.c_str());
}

LoadOutcome LoadDiagnosed(const char* operand, XmlDocument* document, std::string* text,
                          Diagnosis* diagnosis, std::string* reason) {
  text->clear();
  *diagnosis = Diagnosis();
  if (strcmp(operand, "-") != 0 && IsRegularFile(operand)) {
    FileResult loaded = document->LoadFile(operand);
    if (loaded) return LoadDone;
    if (loaded.status == FileOpenFailed || loaded.status == FileReadFailed) {
      *reason = strerror(loaded.systemError);
      return LoadUnreadable;
    }
  }
  // Standard input, a pipe, or a file the library refused: its text, read
  // (again), gets the full account. A file changed in between is judged as
  // it now is.
  if (!ReadInput(operand, text, reason)) return LoadUnreadable;
  return Diagnose(*text, document, diagnosis) ? LoadDone : LoadRefused;
}

LoadOutcome LoadOrDiagnose(const char* operand, XmlDocument* document, std::string* text,
                           std::string* reason) {
  Diagnosis diagnosis;
  LoadOutcome outcome = LoadDiagnosed(operand, document, text, &diagnosis, reason);
  if (outcome == LoadRefused) PrintDiagnosis(InputName(operand), *text, diagnosis);
  return outcome;
}
