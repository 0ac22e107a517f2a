// Fuzz target for the tokenizer: a text, a delimiter set, the two switches
// and a sequence of calls decoded from the input, each result compared with
// the reference tokenizer of the tests. The texts live in exactly sized heap
// buffers, so a read past a terminator shows under ASan.
//
// Input: byte 0 holds the switches (bit 0 keepDelimiter, bit 1
// delimiterTokens, bits 2-3 which constructor); byte 1 the delimiter count
// (low 3 bits), then that many delimiter bytes; then the text up to a zero
// byte; every byte after it is one call, some with an argument byte or two.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tests/xml/reference_tokenizer.h"
#include "xml/tokenizer.h"

namespace {

// A heap copy of exactly the string's bytes and its terminator.
char* ExactCopy(const std::string& s) {
  char* copy = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

void ExpectSame(char* got, const std::optional<std::string>& want) {
  Expect((got == nullptr) == !want.has_value());
  if (got != nullptr) Expect(*want == got);
  delete[] got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  uint8_t switches = data[0];
  size_t delimiterCount = data[1] & 7;
  size_t at = 2;
  if (at + delimiterCount > size) return 0;
  std::string delimiterBytes(bytes + at, delimiterCount);
  at += delimiterCount;
  size_t textEnd = at;
  while (textEnd < size && data[textEnd] != 0) textEnd++;
  std::string text(bytes + at, textEnd - at);
  at = textEnd + 1;

  ReferenceTokenizer reference;
  reference.text = text;
  char* textCopy = ExactCopy(text);
  char* delimiterCopy = ExactCopy(delimiterBytes);
  TextTokenizer* tokenizer;
  switch ((switches >> 2) & 3) {
    case 0:
      tokenizer = new TextTokenizer(textCopy);
      reference.delimiters = " \t\r\n";
      break;
    case 1:
      tokenizer = new TextTokenizer(textCopy, delimiterCopy);
      reference.delimiters = delimiterCopy;
      break;
    default:
      tokenizer = new TextTokenizer(textCopy, delimiterCopy, switches & 1);
      reference.delimiters = delimiterCopy;
      reference.keepDelimiter = (switches & 1) != 0;
      break;
  }
  // The tokenizer keeps copies: the caller's buffers may go at once.
  std::free(textCopy);
  std::free(delimiterCopy);
  if (switches & 2) {
    tokenizer->SetDelimiterTokens(1);
    reference.delimiterTokens = true;
  }

  for (int calls = 0; at < size && calls < 256; ++calls) {
    uint8_t call = data[at++];
    switch (call % 5) {
      case 0:
        Expect(tokenizer->HasMoreTokens() == reference.HasMoreTokens());
        break;
      case 1:
        ExpectSame(tokenizer->NextToken(), reference.NextToken());
        break;
      case 2: {
        size_t count = at < size ? data[at++] & 3 : 0;
        if (at + count > size) count = size - at;
        std::string newSet(bytes + at, count);
        at += count;
        char* setCopy = ExactCopy(newSet);
        reference.delimiters = setCopy;
        char* token = tokenizer->NextToken(setCopy);
        std::free(setCopy);
        ExpectSame(token, reference.NextToken());
        break;
      }
      case 3:
        Expect(tokenizer->CountTokens() == reference.CountTokens());
        break;
      case 4: {
        int32_t n = at < size ? static_cast<int8_t>(data[at++]) : 1;
        ExpectSame(tokenizer->TokenAt(n), reference.TokenAt(n));
        break;
      }
    }
    Expect(tokenizer->readPos == reference.readPos);
  }
  delete tokenizer;
  return 0;
}
