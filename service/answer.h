// Answers: how an answer text reaches the caller's buffer, and the answer of
// a request that failed as a whole. One rule for every answer: when it does
// not fit, nothing is written, the size needed (terminator included) goes
// back through answerLength and the result is QxResultAnswerTooSmall.
#pragma once

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/qxapi.h"
#include "service/provisioning.h"
#include "xml/document.h"

// Where an answer goes: the caller's buffer, and optionally a copy for an
// answer file.
struct AnswerTarget {
  char* buffer;
  uint32_t* length;      // in: capacity; out: size written or needed
  std::string* copy;     // null: no answer file
};

// True when text of length bytes (without terminator) fits the target.
bool AnswerFits(const AnswerTarget& target, uint32_t length);
// Copies the text when it fits and returns result; otherwise
// QxResultAnswerTooSmall with the size needed.
uint32_t DeliverAnswer(const AnswerTarget& target, const char* text, uint32_t length, uint32_t result);
// The answer of a request document: written without the declaration.
// Null (and *length 0) when memory ran out.
const char* WriteAnswer(XmlDocument* request, uint32_t* length);
// What a failed parse of text left in document, for a person: the parser's
// message and where, "Mismatched end tag at line 3, column 10" (both from 1).
std::string DescribeParseError(const XmlDocument& document, const char* text);
// A request that failed as a whole answers
// <wap-provisioningdoc><error code="0x..." desc="message: detail"/></wap-provisioningdoc>.
uint32_t DeliverFailure(const AnswerTarget& target, uint32_t result, const std::string& detail);

// A warning an answer carries: one of the QxWarning codes of platform/qxapi.h
// and what follows its message in desc.
struct AnswerWarning {
  uint32_t code;
  std::string detail;
};
// Puts <warning code="0x..." desc="message: detail"/> for each warning, in
// order, before everything else the answer's root holds. False when memory
// ran out (some may be in place).
bool AddWarnings(XmlDocument* answer, const std::vector<AnswerWarning>& warnings);

// An exception must not cross into a C caller, which it would end: the
// shortage becomes the result code (a container asked to outgrow its largest
// size is a shortage too). Nothing else is thrown by the service.
template <typename Body>
uint32_t Answered(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return QxResultOutOfMemory;
  } catch (const std::length_error&) {
    return QxResultOutOfMemory;
  }
}

namespace kestro {
namespace detail {
// Whether handle names an open session of this process (service/qxapi.cpp).
bool IsSessionOpen(uint32_t handle);
}  // namespace detail
}  // namespace kestro
