// Fuzz target: the library's parser against the reference parser on any byte
// string. The text (the input up to its first zero byte) sits in a buffer of
// exactly its size, so a read past the caller's terminator shows under ASan;
// any difference in the result, codes, offset, layout flags or tree aborts
// with the input and the difference printed, as does a text that compact
// markup takes (xml/compact_markup.h) and the reference parser refuses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/xml/parser_compare.h"
#include "tests/xml/reference_parser.h"
#include "xml/compact_markup.h"
#include "xml/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t length = strnlen(bytes, size);
  std::unique_ptr<char[]> text(new char[length + 1]);
  std::memcpy(text.get(), bytes, length);
  text[length] = 0;
  // Without options and with character references decoded.
  std::string difference = CompareParsers(text.get());
  if (difference.empty()) difference = CompareParsers(text.get(), ParseCharacterReferences);
  // A text taken as compact markup without a parse must be one that parses.
  if (difference.empty() && kestro::detail::IsCompactMarkup(text.get()) &&
      !(ReferenceParseText(text.get()).ok && ReferenceParseText(text.get(), ParseCharacterReferences).ok))
    difference = "taken as compact markup, refused by the reference parser";
  if (!difference.empty()) {
    std::fprintf(stderr, "parsers differ on %s\n%s\n", QuoteBytes(std::string(bytes, length)).c_str(),
                 difference.c_str());
    std::abort();
  }
  return 0;
}
