// Benchmark corpus generator: writes the documents that every benchmark reads,
// the same bytes on every run and machine (one fixed seed per document, no
// clock, no locale). Every document stays inside what all the compared
// libraries accept: nesting of at most 64 levels, no DOCTYPE, no mixed content
// (an element holds text or child elements, never both), so that their trees
// hold the same elements and attributes.
//
//   corpus_gen OUTDIR [--tiny]
//
// --tiny writes small versions of the three large documents, for the test that
// only checks that the benchmarks run.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// SplitMix64: tiny, fast, and its output is fixed by the seed alone.
struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed) {}
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }
};

const char* const kWords[] = {
    "device",  "policy",   "network", "certificate", "update",  "battery", "scanner",
    "profile", "proxy",    "gateway", "timeout",     "display", "locale",  "storage",
    "audio",   "keyboard", "server",  "channel",     "backup",  "radio",   "session",
    "module",  "trigger",  "sensor",  "printer",     "license", "camera",  "volume",
    "route",   "cache",    "buffer",  "signal",      "vendor",  "region",  "service",
    "alpha",   "bravo",    "charlie", "delta",       "echo",    "foxtrot", "golf",
};
constexpr uint32_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

const char* Word(Random& random) { return kWords[random.Below(kWordCount)]; }

void AppendNumber(std::string& out, uint64_t n) { out += std::to_string(n); }

void AppendHex(std::string& out, uint64_t n, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(n >> (4 * i)) & 15];
}

// A sentence of words with, now and then, one of the five entity references
// or a numeric character reference in it.
void AppendSentence(std::string& out, Random& random, uint32_t words) {
  for (uint32_t i = 0; i < words; ++i) {
    if (i != 0) out += ' ';
    switch (random.Below(24)) {
      case 0: out += "&amp; "; break;
      case 1: out += "&lt;"; out += Word(random); out += "&gt; "; break;
      case 2: out += "&quot;"; out += Word(random); out += "&quot; "; break;
      case 3: out += "l&apos;"; break;
      case 4: out += "&#233;t&#233; "; break;
      default: break;
    }
    out += Word(random);
  }
  out += '.';
}

// Attribute-heavy configuration: sections of settings, most of them empty
// elements carrying five or six attributes, both quote characters in use.
std::string ConfigDocument(size_t target) {
  Random random(0x4B455354524F0001ull);
  std::string out;
  out.reserve(target + 4096);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!-- Device configuration export -->\n";
  out += "<configuration version=\"4.2\" device=\"KX-4000\" serial=\"00A1-77F3\">\n";
  uint64_t section = 0;
  while (out.size() < target) {
    ++section;
    out += "\t<section name=\"";
    out += Word(random);
    out += '.';
    out += Word(random);
    out += "\" id=\"s";
    AppendNumber(out, section);
    out += "\" enabled=\"";
    out += random.OneIn(4) ? "false" : "true";
    out += "\" owner='ops &amp; ";
    out += Word(random);
    out += "'>\n";
    uint32_t settings = 8 + random.Below(24);
    for (uint32_t i = 0; i < settings; ++i) {
      bool grouped = random.OneIn(6);
      if (grouped) {
        out += "\t\t<group name=\"";
        out += Word(random);
        out += "\" policy=\"merge\">\n";
      }
      out += grouped ? "\t\t\t" : "\t\t";
      out += "<setting key=\"";
      out += Word(random);
      out += '-';
      AppendNumber(out, random.Below(1000));
      out += "\" type=\"";
      switch (random.Below(4)) {
        case 0:
          out += "int\" value=\"";
          AppendNumber(out, random.Below(100000));
          break;
        case 1:
          out += "hex\" value=\"0x";
          AppendHex(out, random.Next(), 8);
          break;
        case 2:
          out += "bool\" value=\"";
          out += random.OneIn(2) ? "1" : "0";
          break;
        default:
          out += "string\" value=\"";
          out += Word(random);
          out += random.OneIn(5) ? " &amp; " : " ";
          out += Word(random);
          if (random.OneIn(7)) out += " &quot;quoted&quot;";
          break;
      }
      out += "\" access=\"";
      out += random.OneIn(3) ? "ro" : "rw";
      out += "\" default='";
      out += Word(random);
      if (random.OneIn(8)) out += " \"as shipped\"";
      out += "' revision=\"";
      AppendNumber(out, random.Below(50));
      out += "\"/>\n";
      if (grouped) out += "\t\t</group>\n";
    }
    out += "\t</section>\n";
  }
  out += "</configuration>\n";
  return out;
}

// Text-heavy library: paragraphs of prose with entity references, code
// samples in CDATA sections, carriage-return line feeds and space indentation.
std::string TextDocument(size_t target) {
  Random random(0x4B455354524F0002ull);
  std::string out;
  out.reserve(target + 8192);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  out += "<library name=\"field manuals\">\r\n";
  uint64_t book = 0;
  while (out.size() < target) {
    ++book;
    out += "  <book id=\"b";
    AppendNumber(out, book);
    out += "\" lang=\"en\">\r\n    <title>";
    AppendSentence(out, random, 3 + random.Below(5));
    out += "</title>\r\n    <author>";
    out += Word(random);
    out += ' ';
    out += Word(random);
    out += "</author>\r\n";
    uint32_t paragraphs = 3 + random.Below(8);
    for (uint32_t i = 0; i < paragraphs; ++i) {
      if (random.OneIn(5)) {
        out += "    <code lang=\"c\"><![CDATA[if (a < b && c > d) { ";
        out += Word(random);
        out += "(\"";
        out += Word(random);
        out += "\", '&'); }]]></code>\r\n";
        continue;
      }
      out += "    <para>";
      uint32_t sentences = 2 + random.Below(12);
      for (uint32_t s = 0; s < sentences; ++s) {
        if (s != 0) out += ' ';
        AppendSentence(out, random, 6 + random.Below(14));
      }
      out += "</para>\r\n";
    }
    out += "  </book>\r\n";
  }
  out += "</library>\r\n";
  return out;
}

// Element chains 63 levels below the root, each on one line, with now and then
// an empty sibling beside a link and a short text at the bottom.
std::string DeepDocument(size_t target) {
  Random random(0x4B455354524F0003ull);
  std::string out;
  out.reserve(target + 8192);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<chains>\n";
  constexpr int kChainLength = 63;
  uint64_t chain = 0;
  while (out.size() < target) {
    ++chain;
    out += '\t';
    for (int level = 1; level <= kChainLength; ++level) {
      if (level > 1 && random.OneIn(8)) {
        out += "<mark at=\"";
        AppendNumber(out, level);
        out += "\"/>";
      }
      out += "<l";
      AppendNumber(out, level);
      if (random.OneIn(2)) {
        out += " n=\"";
        AppendNumber(out, chain);
        out += '"';
      }
      out += '>';
    }
    out += Word(random);
    out += ' ';
    AppendNumber(out, chain);
    for (int level = kChainLength; level >= 1; --level) {
      out += "</l";
      AppendNumber(out, level);
      out += '>';
    }
    out += '\n';
  }
  out += "</chains>\n";
  return out;
}

// A Get request of the size a device-management client sends.
const char kRequest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<wap-provisioningdoc version=\"1.1\">\n"
    "\t<characteristic-query type=\"DeviceInformation\" recursive=\"false\"/>\n"
    "\t<characteristic type=\"Registry\">\n"
    "\t\t<characteristic-query type=\"HKLM\\Software\\Kestro\\Scanner\"/>\n"
    "\t\t<characteristic-query type=\"HKLM\\Comm\\Tcpip\\Parms\"/>\n"
    "\t\t<characteristic type=\"HKLM\\System\\Power\">\n"
    "\t\t\t<parm-query name=\"BattPowerOff\"/>\n"
    "\t\t\t<parm-query name=\"ExtPowerOff\"/>\n"
    "\t\t\t<parm-query name=\"ScreenPowerOff\"/>\n"
    "\t\t</characteristic>\n"
    "\t</characteristic>\n"
    "\t<characteristic type=\"Wi-Fi\">\n"
    "\t\t<characteristic-query type=\"access-point\" recursive=\"true\"/>\n"
    "\t\t<parm-query name=\"SSID\" datatype=\"string\"/>\n"
    "\t\t<parm-query name=\"Encryption\" datatype=\"string\"/>\n"
    "\t</characteristic>\n"
    "\t<characteristic type=\"CertificateStore\">\n"
    "\t\t<characteristic type=\"ROOT\">\n"
    "\t\t\t<characteristic-query type=\"Thumbprints\" filter='issuer=\"Kestro &amp; Co\"'/>\n"
    "\t\t</characteristic>\n"
    "\t</characteristic>\n"
    "\t<characteristic type=\"SoftwareInventory\">\n"
    "\t\t<parm-query name=\"Installed\" scope=\"all\" order=\"name\"/>\n"
    "\t\t<parm-query name=\"Pending\" scope=\"all\" order=\"date\"/>\n"
    "\t</characteristic>\n"
    "\t<nocharacteristic type=\"Clock\"/>\n"
    "\t<characteristic type=\"Clock\">\n"
    "\t\t<parm-query name=\"TimeZone\"/>\n"
    "\t\t<parm-query name=\"Date\"/>\n"
    "\t</characteristic>\n"
    "</wap-provisioningdoc>\n";

// The MIME database without its DOCTYPE, whose internal subset not every
// compared library reads as markup.
bool MimeDocument(const char* path, std::string& out) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
  std::fclose(file);
  size_t begin = out.find("<!DOCTYPE");
  if (begin == std::string::npos) return true;
  size_t end = out.find("]>", begin);
  if (end == std::string::npos) end = out.find('>', begin);
  if (end == std::string::npos) return false;
  end = out.find('>', end) + 1;
  out.erase(begin, end - begin);
  return true;
}

bool WriteFile(const std::string& directory, const char* name, const std::string& text) {
  std::string path = directory + "/" + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "corpus_gen: cannot write %s\n", path.c_str());
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  ok = std::fclose(file) == 0 && ok;
  if (!ok) std::fprintf(stderr, "corpus_gen: short write to %s\n", path.c_str());
  std::printf("%-12s %10zu bytes\n", name, text.size());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc == 3 && std::strcmp(argv[2], "--tiny") != 0) || argc > 3) {
    std::fprintf(stderr, "usage: corpus_gen OUTDIR [--tiny]\n");
    return 2;
  }
  std::string directory = argv[1];
  bool tiny = argc == 3;
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    std::fprintf(stderr, "corpus_gen: cannot create %s: %s\n", directory.c_str(), error.message().c_str());
    return 1;
  }
  const size_t mb = 1000 * 1000;
  bool ok = WriteFile(directory, "config.xml", ConfigDocument(tiny ? 20000 : 20 * mb));
  ok = WriteFile(directory, "text.xml", TextDocument(tiny ? 20000 : 20 * mb)) && ok;
  ok = WriteFile(directory, "deep.xml", DeepDocument(tiny ? 10000 : 10 * mb)) && ok;
  ok = WriteFile(directory, "request.xml", kRequest) && ok;
  std::string mime;
  const char* mimePath = "/usr/share/mime/packages/freedesktop.org.xml";
  if (MimeDocument(mimePath, mime)) {
    if (tiny) {
      // The first few types and the closing tag: enough to run every benchmark.
      size_t cut = mime.find("</mime-type>", 20000);
      if (cut != std::string::npos) mime = mime.substr(0, cut + 12) + "\n</mime-info>\n";
    }
    ok = WriteFile(directory, "mime.xml", mime) && ok;
  } else {
    std::fprintf(stderr, "corpus_gen: %s is missing (Debian package shared-mime-info)\n", mimePath);
    ok = false;
  }
  return ok ? 0 : 1;
}
