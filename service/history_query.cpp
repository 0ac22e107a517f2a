// The history query: each history element of the request read, the whole
// history read once, and the answer written as text around the entries'
// own lines, which are XML already.
#include "service/history_query.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/qxapi.h"
#include "service/history.h"
#include "service/provisioning.h"

namespace kestro {
namespace detail {

namespace {

bool Named(const XmlNode* node, const char* name) { return strcmp(node->name, name) == 0; }

struct HistoryAsk {
  uint64_t after = 0;
  uint64_t limit = 0;  // 0: no limit
  std::string path;
  // Kept apart from the two strings, so that an ask with an empty requester or request-id still
  // filters on them.
  bool byOrigin = false;
  std::string requester;
  std::string requestId;
};

// The first character must be a digit because strtoull itself would skip leading blanks and take a
// sign, turning "-1" into a huge value; the same test refuses an empty text. A number past 64 bits
// comes back as the largest one and is accepted.
bool ReadNumber(const char* text, uint64_t* value) {
  char* end = nullptr;
  if (*text < '0' || *text > '9') return false;
  *value = strtoull(text, &end, 10);
  return *end == '\0';
}

// Fills ask from the element's attributes, leaving the defaults where one is absent. An attribute
// it does not know fails the element, so a misspelt filter is reported and not silently ignored.
bool ReadAsk(const XmlNode* element, HistoryAsk* ask, std::string* detail) {
  bool hasRequester = false, hasId = false;
  for (const XmlAttribute* a = element->firstAttribute; a != nullptr; a = a->next) {
    if (strcmp(a->name, "after") == 0 || strcmp(a->name, "limit") == 0) {
      if (!ReadNumber(a->value, strcmp(a->name, "after") == 0 ? &ask->after : &ask->limit)) {
        *detail = std::string(a->name) + "=\"" + a->value + "\" is not a number";
        return false;
      }
    } else if (strcmp(a->name, "path") == 0) {
      // Slashes at either end are dropped because Touches compares text exactly: "/Group/Name/"
      // becomes "Group/Name". A path of slashes alone becomes empty, which filters nothing.
      ask->path = a->value;
      while (!ask->path.empty() && ask->path.front() == '/') ask->path.erase(0, 1);
      while (!ask->path.empty() && ask->path.back() == '/') ask->path.pop_back();
    } else if (strcmp(a->name, "requester") == 0) {
      ask->requester = a->value;
      hasRequester = true;
    } else if (strcmp(a->name, "request-id") == 0) {
      ask->requestId = a->value;
      hasId = true;
    } else {
      *detail = std::string(a->name) + " on <history>";
      return false;
    }
  }
  if (hasRequester != hasId) {
    *detail = "requester and request-id go together on <history>";
    return false;
  }
  ask->byOrigin = hasRequester;
  return true;
}

// An empty path matches every entry, so an ask by origin alone gets through here.
bool Touches(const ChangeEntry& entry, const std::string& path) {
  if (path.empty()) return true;
  for (const SettingChange& change : entry.settings) {
    if (change.path == path) return true;
    // The slash after the prefix keeps the match to whole path steps: "Net/Wifi" is touched by a
    // change to "Net/Wifi/Name" but not by one to "Net/WifiOld".
    if (change.path.size() > path.size() && change.path.compare(0, path.size(), path) == 0 &&
        change.path[path.size()] == '/')
      return true;
    // A group removed or made holds the path below it.
    if (change.group && path.size() > change.path.size() && path.compare(0, change.path.size(), change.path) == 0 &&
        path[change.path.size()] == '/')
      return true;
  }
  return false;
}

}  // namespace

bool IsHistoryQuery(const XmlDocument& request) {
  // Without the test for a first child, an empty root would pass the loop below and count as a
  // query.
  if (request.root == nullptr || request.root->firstChild == nullptr) return false;
  for (const XmlNode* child = request.root->firstChild; child != nullptr; child = child->nextSibling)
    if (!Named(child, "history")) return false;
  return true;
}

// Relies on IsHistoryQuery having held, since the root is used unchecked. Every element is read
// before the history is, so one malformed element fails the whole request before the store's lock
// is taken; the single read then gives all elements the same state of the history.
uint32_t AnswerHistoryQuery(const XmlDocument& request, const AnswerTarget& target) {
  std::vector<HistoryAsk> asks;
  for (const XmlNode* child = request.root->firstChild; child != nullptr; child = child->nextSibling) {
    HistoryAsk ask;
    std::string detail;
    if (!ReadAsk(child, &ask, &detail)) return DeliverFailure(target, QxResultHistoryQueryMalformed, detail);
    asks.push_back(std::move(ask));
  }
  std::vector<std::string> lines;
  uint64_t current = 0;
  std::string detail;
  std::vector<std::string> notes;
  uint32_t result = ReadAllChangeLines(&lines, &current, &detail, &notes);
  if (result != 0) return DeliverFailure(target, result, detail);
  // Taken before any filter, so that a reader can tell entries dropped by the bounds from entries
  // its own ask left out.
  uint64_t oldest = lines.empty() ? 0 : ChangeEntrySequence(lines.front().c_str());
  std::string answer = std::string("<") + kProvisioningRoot + ">";
  for (const HistoryAsk& ask : asks) {
    // Points into lines, which must stay unchanged until the answer is built.
    std::vector<const std::string*> chosen;
    for (const std::string& line : lines) {
      if (ChangeEntrySequence(line.c_str()) <= ask.after) continue;
      // Entries are parsed only when a filter needs their contents. A line that does not parse is
      // then skipped, while an ask without these filters passes it on as it stands.
      if (!ask.path.empty() || ask.byOrigin) {
        ChangeEntry entry;
        if (!ReadChangeEntry(line.c_str(), &entry) || !Touches(entry, ask.path)) continue;
        if (ask.byOrigin && (entry.requester != ask.requester || entry.requestId != ask.requestId)) continue;
      }
      chosen.push_back(&line);
    }
    // The limit counts what the filters left: with 10 chosen and a limit of 3, first is 7 and the
    // newest three are written, still oldest first.
    size_t first = ask.limit != 0 && chosen.size() > ask.limit ? chosen.size() - ask.limit : 0;
    answer += "<history current=\"" + std::to_string(current) + "\" oldest=\"" + std::to_string(oldest) + "\">";
    for (const std::string& note : notes) {
      answer += "<history-note";
      AppendXmlAttribute(&answer, "desc", note);
      answer += "/>";
    }
    for (size_t i = first; i < chosen.size(); ++i) answer += *chosen[i];
    answer += "</history>";
  }
  answer += std::string("</") + kProvisioningRoot + ">";
  return DeliverAnswer(target, answer.c_str(), static_cast<uint32_t>(answer.size()), QxResultOk);
}

}  // namespace detail
}  // namespace kestro
