// Fuzz target for the writer: any byte string that parses is written back
// under the formatFlags its first byte selects and compared byte for byte
// with the reference writer of the tests, through WriteText and through
// another sink, then written again into the document that holds the first
// text, at the same size and at others. Runs under libFuzzer with clang, or replays files with
// replay_main.cpp.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/xml/reference_writer.h"
#include "xml/document.h"

namespace {

std::string recorded;
void RecordingSink(XmlDocument*, const char* bytes, uint32_t count) { recorded.append(bytes, count); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // stops at the first zero byte
  XmlDocument doc;
  if (!doc.ParseText(text.c_str())) return 0;
  doc.formatFlags = static_cast<uint16_t>(data[0] & 0x3F);
  doc.options = (data[0] & 0x40) != 0 ? WriteControlReferences : 0;
  const std::string expected = reference::Write(doc);
  uint32_t length = 0;
  const char* written = doc.WriteText(&length, 0);
  if (written == nullptr || std::string(written, length) != expected) __builtin_trap();
  recorded.clear();
  doc.sink = RecordingSink;
  doc.WriteTree();
  if (recorded != expected) __builtin_trap();
  // Written again, with tab and space indentation turned around when the
  // first byte's top bit is set (an indentation of the other kind gives a
  // text of the same length, which goes into the first one's block).
  doc.formatFlags = static_cast<uint16_t>(doc.formatFlags ^ ((data[0] >> 7) * (FormatTabIndent | FormatSpaceIndent)));
  const std::string again = reference::Write(doc);
  written = doc.WriteText(&length, 0);
  if (written == nullptr || std::string(written, length) != again) __builtin_trap();
  // Written again at other sizes: every line break one byte longer or
  // shorter, then the last element's text (at the end of the tree) of a
  // length the input chooses, under a reserve; each goes first into the
  // block of the text before it.
  doc.formatFlags = static_cast<uint16_t>(doc.formatFlags ^ FormatCrLf);
  const std::string resized = reference::Write(doc);
  written = doc.WriteText(&length, 0);
  if (written == nullptr || std::string(written, length) != resized) __builtin_trap();
  XmlNode* last = doc.root;
  while (last->firstChild != nullptr) {
    last = last->firstChild;
    while (last->nextSibling != nullptr) last = last->nextSibling;
  }
  std::string tail(size % 41, 'x');
  if (last->firstChild == nullptr) last->text = &tail[0];
  const std::string ended = reference::Write(doc);
  written = doc.WriteText(&length, 2);
  if (written == nullptr || std::string(written + 2, length) != ended) __builtin_trap();
  return 0;
}
