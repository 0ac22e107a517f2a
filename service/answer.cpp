// Answers: delivering a text into the caller's buffer under the one rule for
// answers that do not fit, and the small document that a request failing as
// a whole answers with, and the warnings an answer carries before its
// content. Every answer is written by the document writer, so values are
// escaped in one place.
#include "service/answer.h"

#include <cstring>

#include "platform/qxapi.h"
#include "service/provisioning.h"
#include "service/text_place.h"
#include "xml/cursor.h"

bool AnswerFits(const AnswerTarget& target, uint32_t length) {
  return static_cast<uint64_t>(length) + 1 <= *target.length;
}

uint32_t DeliverAnswer(const AnswerTarget& target, const char* text, uint32_t length, uint32_t result) {
  if (!AnswerFits(target, length)) {
    *target.length = length + 1;
    return QxResultAnswerTooSmall;
  }
  // The copy first: one that cannot be had leaves the buffer as it was.
  if (target.copy != nullptr) target.copy->assign(text, length);
  memcpy(target.buffer, text, length);
  target.buffer[length] = '\0';
  *target.length = length + 1;
  return result;
}

const char* WriteAnswer(XmlDocument* request, uint32_t* length) {
  request->formatFlags |= FormatNoDeclaration;
  const char* text = request->WriteText(length, 0);
  if (text == nullptr) *length = 0;
  return text;
}

bool AddWarnings(XmlDocument* answer, const std::vector<AnswerWarning>& warnings) {
  // Each goes first in turn, so the last is put in place first.
  for (size_t i = warnings.size(); i-- > 0;) {
    std::string desc = QX_GetResultMessage(warnings[i].code);
    if (!warnings[i].detail.empty()) desc += ": " + warnings[i].detail;
    char code[11];
    FormatResultCode(warnings[i].code, code);
    XmlCursor cursor;
    if (!cursor.AttachToRoot(answer) || !cursor.InsertElement("warning", InsertFirstChild) ||
        cursor.SetAttribute("code", code) == nullptr || cursor.SetAttribute("desc", desc.c_str()) == nullptr)
      return false;
  }
  return true;
}

std::string DescribeParseError(const XmlDocument& document, const char* text) {
  TextPlace place = PlaceInText(text, document.textOffset);
  return std::string(document.GetErrorText()) + " at line " + std::to_string(place.line) + ", column " +
         std::to_string(place.column);
}

uint32_t DeliverFailure(const AnswerTarget& target, uint32_t result, const std::string& detail) {
  XmlDocument answer;
  answer.options = WriteControlReferences;
  std::string desc = QX_GetResultMessage(result);
  if (!detail.empty()) desc += ": " + detail;
  char code[11];
  FormatResultCode(result, code);
  XmlCursor cursor;
  uint32_t length = 0;
  const char* text = nullptr;
  if (answer.CreateRoot(kProvisioningRoot) != nullptr && cursor.AttachToRoot(&answer) &&
      cursor.InsertElement("error", InsertLastChild) && cursor.SetAttribute("code", code) != nullptr &&
      cursor.SetAttribute("desc", desc.c_str()) != nullptr)
    text = WriteAnswer(&answer, &length);
  // Without memory for the answer the code alone must do.
  if (text == nullptr) return result;
  return DeliverAnswer(target, text, length, result);
}
