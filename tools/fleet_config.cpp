// Reading agent.conf and fleet.conf. The file is opened first and checked
// through its descriptor (a regular file, owned by root or by us, no access
// for group or others), so that what is checked is what is read. Each line
// is "key = value", "#" starts a comment line, blanks around key and value
// are dropped; an unknown key is an error, since a misspelt "ca-file" would
// otherwise leave the default standing unnoticed.
#include "tools/fleet_config.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns a text of keys and values into a FleetConfig, and supplies the default paths and the
// device id around it. ReadFleetConfig takes the whole text from ReadFileChecked, cuts it into
// lines and stores values as it goes, so a failure can leave the config partly filled.
// CheckFleetConfig then judges the values together, and has to run again when one is changed
// later. Both go through ParseBrokerUrl, which fills the address from the broker's URL.
// DeviceIdFromMachine stands apart from the file: it hashes the machine id for a device without a
// configured id.
std::string ConfigHome() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config";
}

// Carriage returns count as blanks, so a file with CRLF line ends reads the same. The line feed
// does not, which DeviceIdFromMachine has to allow for.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool ReadFileChecked(const std::string& path, bool mayBeMissing, std::string* text, bool* missing,
                     std::string* error) {
  *missing = false;
  // O_NONBLOCK lets the open of a FIFO return at once, so that it is refused as no regular file
  // instead of waiting for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT && mayBeMissing) {
      *missing = true;
      return true;
    }
    *error = path + ": cannot open the file: " + strerror(errno);
    return false;
  }
  struct stat info;
  bool ok = fstat(fd, &info) == 0;
  if (ok && !S_ISREG(info.st_mode)) {
    *error = path + ": not a regular file";
    ok = false;
  } else if (ok && info.st_uid != 0 && info.st_uid != geteuid()) {
    *error = path + ": owned by user " + std::to_string(info.st_uid) +
             ", neither root nor the user who runs kestro; it is not read";
    ok = false;
  } else if (ok && (info.st_mode & 077) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    *error = path + ": mode " + mode +
             " lets others read or change it, and it may hold a password; it is not read "
             "(chmod 600 " + path + ")";
    ok = false;
  }
  while (ok) {
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = path + ": cannot read the file: " + strerror(errno);
      ok = false;
    }
    if (got <= 0) break;
    text->append(buffer, static_cast<size_t>(got));
    if (text->size() > (1u << 20)) {
      *error = path + ": longer than 1 MiB; not an agent configuration";
      ok = false;
    }
  }
  close(fd);
  return ok;
}

bool ParseBool(const std::string& value, bool* out) {
  if (value == "yes" || value == "true" || value == "1") *out = true;
  else if (value == "no" || value == "false" || value == "0") *out = false;
  else return false;
  return true;
}

}  // namespace

std::string DefaultAgentConfigPath() {
  const char* named = getenv("KESTRO_AGENT_CONFIG");
  if (named != nullptr && named[0] != '\0') return named;
  if (geteuid() == 0) return "/etc/kestro/agent.conf";
  return ConfigHome() + "/kestro/agent.conf";
}

std::string DefaultAdminConfigPath() {
  const char* named = getenv("KESTRO_FLEET_CONFIG");
  if (named != nullptr && named[0] != '\0') return named;
  return ConfigHome() + "/kestro/fleet.conf";
}

// The slash separates topic levels and + and # are MQTT wildcards, so a word holding one of them
// would reach other topics than the one it names. Bytes from 0x7F up are refused too, which rules
// out letters beyond ASCII.
bool IsTopicWord(const std::string& word) {
  if (word.empty() || word.size() > 64) return false;
  for (unsigned char c : word)
    if (c <= ' ' || c >= 0x7F || c == '/' || c == '+' || c == '#') return false;
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as four numbers.
  unsigned a, b, c, d;
  char tail;
  return sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 &&
         b < 256 && c < 256 && d < 256;
}

// The scheme sets tls and the default port, which a port in the URL replaces at the end. With
// mqtts, "[::1]:8884" gives host ::1 and port 8884, and "box/" gives host box and port 8883. On
// failure the address may already hold parts of the refused URL.
bool ParseBrokerUrl(const std::string& url, BrokerAddress* address, std::string* error) {
  std::string rest;
  if (url.compare(0, 8, "mqtts://") == 0) {
    address->tls = true;
    address->port = 8883;
    rest = url.substr(8);
  } else if (url.compare(0, 7, "mqtt://") == 0) {
    address->tls = false;
    address->port = 1883;
    rest = url.substr(7);
  } else {
    *error = "the broker is named mqtts://HOST[:PORT] (or mqtt:// on this machine), not \"" + url + "\"";
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) {
      *error = "an IPv6 address in the broker's URL needs its closing \"]\"";
      return false;
    }
    address->host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        *error = "\"" + url + "\" is not HOST[:PORT]";
        return false;
      }
      port = rest.substr(close + 2);
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets fails: fe80::1 becomes
    // host fe80 and port ":1", which is no number.
    size_t colon = rest.find(':');
    address->host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (address->host.empty() || address->host.find_first_of("/@?# ") != std::string::npos) {
    *error = "\"" + url + "\" names no broker host (mqtts://HOST[:PORT])";
    return false;
  }
  if (!port.empty() || (rest.find(':') != std::string::npos && rest[0] != '[')) {
    char* end = nullptr;
    long value = strtol(port.c_str(), &end, 10);
    // When other characters follow the digits, end stops short of the NUL. On overflow strtol
    // returns its largest value, so a port of thirty digits fails the range test just as 70000
    // does.
    if (port.empty() || *end != '\0' || value < 1 || value > 65535) {
      *error = "the broker's port \"" + port + "\" is not a number from 1 to 65535";
      return false;
    }
    address->port = static_cast<int>(value);
  }
  return true;
}

bool ReadFleetConfig(const std::string& path, bool mayBeMissing, FleetConfig* config,
                     std::string* error) {
  std::string text;
  bool missing = false;
  if (!ReadFileChecked(path, mayBeMissing, &text, &missing, error)) return false;
  // Without a file the config stays untouched, its file name included, so CheckFleetConfig puts no
  // file in front of its messages.
  if (missing) return true;
  config->file = path;
  size_t lineNumber = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    std::string where = path + ":" + std::to_string(lineNumber) + ":";
    std::string content = Trim(line);
    if (content.empty() || content[0] == '#') continue;
    // The first equals sign splits the line, so a password a=b keeps its own. A # later in the
    // line belongs to the value as well, since it starts a comment only as the first character.
    size_t equals = content.find('=');
    if (equals == std::string::npos) {
      *error = where + "1: expected \"key = value\"";
      return false;
    }
    std::string key = Trim(content.substr(0, equals));
    std::string value = Trim(content.substr(equals + 1));
    where += std::to_string(line.find_first_not_of(" \t") + 1) + ": ";
    if (key == "broker") {
      config->broker = value;
      // Parsed here already, so that a bad URL is reported with its line and column.
      if (!ParseBrokerUrl(value, &config->address, error)) {
        *error = where + *error;
        return false;
      }
    } else if (key == "device-id") {
      if (!IsTopicWord(value)) {
        *error = where + "a device id is 1 to 64 printable characters without \"/\", \"+\", \"#\" or blanks";
        return false;
      }
      config->deviceId = value;
    } else if (key == "groups") {
      config->groups.clear();
      // For "lab, door" the pieces are lab at 0, an empty one between the comma and the blank,
      // which is skipped, and door at 5. A name given twice is kept twice.
      for (size_t at = 0; at < value.size();) {
        size_t next = value.find_first_of(", \t", at);
        if (next == std::string::npos) next = value.size();
        std::string group = value.substr(at, next - at);
        at = next + 1;
        if (group.empty()) continue;
        if (!IsTopicWord(group)) {
          *error = where + "the group \"" + group +
                   "\" is not 1 to 64 printable characters without \"/\", \"+\", \"#\"";
          return false;
        }
        config->groups.push_back(group);
      }
    } else if (key == "topic-prefix") {
      if (!IsTopicWord(value)) {
        *error = where + "the topic prefix is one topic level: no \"/\", \"+\", \"#\" or blanks";
        return false;
      }
      config->topicPrefix = value;
    } else if (key == "ca-file") {
      config->caFile = value;
    } else if (key == "cert") {
      config->certFile = value;
    } else if (key == "key") {
      config->keyFile = value;
    } else if (key == "username") {
      config->username = value;
    } else if (key == "password") {
      config->password = value;
    } else if (key == "insecure") {
      if (!ParseBool(value, &config->insecure)) {
        *error = where + "insecure is yes or no";
        return false;
      }
    } else if (key == "answers-file") {
      config->answersFile = value;
    } else {
      *error = where + "unknown key \"" + key +
               "\" (broker, device-id, groups, topic-prefix, ca-file, cert, key, username, "
               "password, insecure, answers-file)";
      return false;
    }
  }
  return true;
}

bool CheckFleetConfig(FleetConfig* config, std::string* error) {
  std::string where = config->file.empty() ? std::string() : config->file + ": ";
  if (config->broker.empty()) {
    *error = where + "no broker is named (broker = mqtts://HOST:PORT)";
    return false;
  }
  // Options may have replaced broker since the file was read. Parsing it again brings address into
  // line, so that the tls and host tests below judge the URL now in force.
  if (!ParseBrokerUrl(config->broker, &config->address, error)) {
    *error = where + *error;
    return false;
  }
  if (!config->address.tls) {
    // The host is judged before insecure is looked at, so mqtt to another machine is refused even
    // with insecure = yes.
    if (!IsLoopbackHost(config->address.host)) {
      *error = where + config->broker +
               ": mqtt:// would carry requests and passwords in the clear; use mqtts:// "
               "(plain mqtt:// is allowed only to a broker on this machine's loopback, with "
               "insecure = yes)";
      return false;
    }
    if (!config->insecure) {
      *error = where + config->broker +
               ": mqtt:// is without TLS; for a broker on this machine's loopback say so with "
               "insecure = yes (or --insecure), otherwise use mqtts://";
      return false;
    }
  }
  if (config->certFile.empty() != config->keyFile.empty()) {
    *error = where + "a client certificate (cert) needs its key (key), and a key its certificate";
    return false;
  }
  if (!config->password.empty() && config->username.empty()) {
    *error = where + "a password needs its user name (username)";
    return false;
  }
  return true;
}

// The 16 bytes of the machine id are the HMAC key and kApplication is the message; the first 16 of
// the 32 digest bytes become the id. Upper and lower case digits give the same bytes and so the
// same id. A change to key, message or length would rename the devices that have no device-id of
// their own, and move their topics with them.
bool DeviceIdFromMachineId(const std::string& machineId, std::string* id) {
  if (machineId.size() != 32) return false;
  unsigned char key[16];
  for (size_t i = 0; i < 16; ++i) {
    unsigned value;
    // %2x alone would also take a blank or a sign before one digit, as in "+5", so both characters
    // are tested as digits too. The pair "1f" gives 31.
    if (sscanf(machineId.c_str() + 2 * i, "%2x", &value) != 1 ||
        !isxdigit(static_cast<unsigned char>(machineId[2 * i])) ||
        !isxdigit(static_cast<unsigned char>(machineId[2 * i + 1])))
      return false;
    key[i] = static_cast<unsigned char>(value);
  }
  // The application's own 128 bits: the hash differs from any other
  // program's hash of the same machine id.
  static const unsigned char kApplication[16] = {0x6b, 0x65, 0x73, 0x74, 0x72, 0x6f, 0x2d, 0x66,
                                                 0x6c, 0x65, 0x65, 0x74, 0x9c, 0x31, 0x5e, 0x07};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key, sizeof key, kApplication, sizeof kApplication, digest, &length) ==
          nullptr ||
      length < 16)
    return false;
  id->clear();
  char hex[3];
  for (size_t i = 0; i < 16; ++i) {
    snprintf(hex, sizeof hex, "%02x", digest[i]);
    *id += hex;
  }
  return true;
}

bool DeviceIdFromMachine(std::string* id, std::string* error) {
  const char* file = getenv("KESTRO_MACHINE_ID_FILE");
  if (file == nullptr || file[0] == '\0') file = "/etc/machine-id";
  FILE* in = fopen(file, "re");
  if (in == nullptr) {
    *error = std::string(file) + ": " + strerror(errno) + "; name the device with device-id";
    return false;
  }
  char text[64] = {0};
  bool read = fgets(text, sizeof text, in) != nullptr;
  fclose(in);
  // This Trim stops at the line feed that fgets leaves in, which is then removed by hand; the
  // second Trim takes the blanks or carriage return that stood before it. When nothing could be
  // read, machineId is empty and fails the length test.
  std::string machineId = read ? Trim(text) : std::string();
  if (!machineId.empty() && machineId.back() == '\n') machineId.pop_back();
  if (!DeviceIdFromMachineId(Trim(machineId), id)) {
    *error = std::string(file) + ": holds no machine id (32 hexadecimal digits); name the device with device-id";
    return false;
  }
  return true;
}
