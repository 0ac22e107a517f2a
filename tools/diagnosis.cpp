// The program's account of a refused text. The parser itself stays the only
// judge: every cause named here is either what it reported or confirmed by
// parsing again (the element a mismatched end tag should have closed).
#include "tools/diagnosis.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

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

void Report(const std::string& name, const std::string& text, size_t offset, const char* what,
            const std::string& detail) {
  size_t line, column;
  LineAndColumn(text, offset, &line, &column);
  fflush(stdout);
  fprintf(stderr, "%s: error %s at byte %zu (line %zu, column %zu)%s%s\n%s", name.c_str(), what,
          offset, line, column, detail.empty() ? "" : ": ", detail.c_str(),
          CaretLines(text, offset).c_str());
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

bool ParseOrDiagnose(const std::string& name, const std::string& text, XmlDocument* document) {
  // The parser measures texts and offsets in 32 bits.
  if (text.size() >= UINT32_MAX - 1) {
    fflush(stdout);
    fprintf(stderr, "%s: error the file is too large for a request (%zu bytes)\n", name.c_str(),
            text.size());
    return false;
  }
  size_t zero = text.find('\0');
  if (zero != std::string::npos) {
    if (LooksUtf16(text)) {
      fflush(stdout);
      fprintf(stderr,
              "%s: error the file is UTF-16 text, and a request ends at its first zero byte: "
              "convert it to UTF-8 (iconv -f UTF-16 -t UTF-8)\n",
              name.c_str());
    } else {
      Report(name, text, zero, "zero byte", "a request ends at its first zero byte");
    }
    return false;
  }
  if (document->ParseText(text.c_str())) return true;

  size_t offset = document->textOffset;
  uint32_t code = document->lastError;
  char what[96];
  snprintf(what, sizeof what, "%u %s", static_cast<unsigned>(code), document->GetErrorText());
  std::string detail;
  if (code == ParseErrorUnterminatedCData) {
    snprintf(what, sizeof what, "%u Unterminated CDATA section", static_cast<unsigned>(code));
    detail = "no \"]]>\" after \"<![CDATA[\"";
  } else if (code == ParseErrorMismatchedEndTag) {
    std::string open;
    if (FindExpectedCloser(text, offset, &open)) {
      detail = "</" + OneLine(EndTagName(text, offset).c_str()) + "> found where </" +
               OneLine(open.c_str()) + "> was expected";
    }
  } else if (code == ParseErrorUnterminatedAttribute) {
    // The parser reads "<!DOCTYPE name ...>" as a start tag whose second word
    // is an attribute without '='.
    size_t tagStart = text.rfind('<', offset == 0 ? 0 : offset - 1);
    if (tagStart != std::string::npos && text.compare(tagStart, 9, "<!DOCTYPE") == 0) {
      snprintf(what, sizeof what, "%u Document type declaration", static_cast<unsigned>(code));
      detail = "a request cannot carry a <!DOCTYPE>; remove it";
      offset = tagStart;
    }
  }
  Report(name, text, offset, what, detail);
  return false;
}

LoadOutcome LoadOrDiagnose(const char* operand, XmlDocument* document, std::string* reason) {
  if (strcmp(operand, "-") != 0) {
    FileResult loaded = document->LoadFile(operand);
    if (loaded) return LoadDone;
    if (loaded.status == FileOpenFailed || loaded.status == FileReadFailed) {
      *reason = strerror(loaded.systemError);
      return LoadUnreadable;
    }
    if (loaded.status == FileTooLarge) {
      fflush(stdout);
      fprintf(stderr, "%s: error the file is too large for a request\n", operand);
      return LoadRefused;
    }
  }
  std::string text;
  if (!ReadInput(operand, &text, reason)) return LoadUnreadable;
  return ParseOrDiagnose(InputName(operand), text, document) ? LoadDone : LoadRefused;
}
