// Digest of the writer's output: every file named on the command line is
// parsed once and written with WriteText under each of the 64 formatFlags
// values, and one line per file gives the length and an FNV-1a digest of all
// 64 texts. Two builds that print the same lines write the same bytes, so a
// change to the writer is checked by running this before and after it.
//
//   write_digest FILE...
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "xml/document.h"

namespace {

uint64_t Fnv1a(uint64_t hash, const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

bool ReadFile(const char* path, std::string& text) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string text;
    if (!ReadFile(argv[i], text)) {
      std::fprintf(stderr, "write_digest: cannot read %s\n", argv[i]);
      status = 2;
      continue;
    }
    XmlDocument doc;
    if (!doc.ParseText(text.c_str())) {
      std::printf("%s: parse error %u\n", argv[i], static_cast<unsigned>(doc.lastError));
      continue;
    }
    uint64_t hash = 0xCBF29CE484222325ull;
    uint64_t total = 0;
    for (uint16_t flags = 0; flags < 64; ++flags) {
      doc.formatFlags = flags;
      uint32_t length = 0;
      const char* written = doc.WriteText(&length, 0);
      if (written == nullptr) {
        std::fprintf(stderr, "write_digest: %s: no output under flags %u\n", argv[i], flags);
        status = 1;
        break;
      }
      hash = Fnv1a(hash, written, length);
      total += length;
    }
    std::printf("%s: %" PRIu64 " bytes, %016" PRIx64 "\n", argv[i], total, hash);
  }
  return status;
}
