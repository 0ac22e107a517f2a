// Reading the history query's answer: <history current oldest> holding
// <history-note desc/> and <change .../> elements, each change's settings
// as <parm path old new datatype [secret created removed]/> and
// <group path created|removed/>.
#include "tools/history_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/qxapi.h"
#include "tools/service_client.h"
#include "xml/document.h"

namespace {

// Null means the attribute is absent, which differs from one that is present and empty;
// ReadHistory relies on that for old and new. The pointer leads into the document's node, so it
// must not outlive the document.
const char* AttributeOf(const XmlNode* node, const char* name) {
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

std::string TextOf(const XmlNode* node, const char* name) {
  const char* value = AttributeOf(node, name);
  return value != nullptr ? value : "";
}

// A missing attribute and one that does not start with a number both read as 0, which the callers
// take for "none", as with reverts.
uint64_t NumberOf(const XmlNode* node, const char* name) {
  const char* value = AttributeOf(node, name);
  return value != nullptr ? strtoull(value, nullptr, 10) : 0;
}

bool Flag(const XmlNode* node, const char* name) { return TextOf(node, name) == "true"; }

// Days from 1970-01-01 to a Gregorian date, counted in 400-year eras of 146097 days. 1970-01-01
// becomes year 1969 of the March calendar: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
// 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the year before, so that a leap day is the last day of its year
  // and shifts no other.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is moved down first: -1 gives era -1 and
  // yoe 399, not era 0 and a negative yoe.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "2026-12-25T10:04:11Z" and the shorter forms ParseSinceTime takes.
bool ParseIso(const std::string& text, int64_t* seconds) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int used = 0;
  // The %n count pins the width: "2026-1-5" yields three numbers too, but ends after 8 characters
  // and is refused.
  if (sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) return false;
  std::string rest = text.substr(10);
  if (!rest.empty()) {
    if (rest[0] != 'T' && rest[0] != ' ') return false;
    int more = 0;
    if (sscanf(rest.c_str() + 1, "%2d:%2d%n", &h, &mi, &more) != 2 || more != 5) return false;
    rest = rest.substr(6);
    if (!rest.empty() && rest[0] == ':') {
      if (sscanf(rest.c_str() + 1, "%2d%n", &s, &more) != 1 || more != 2) return false;
      rest = rest.substr(3);
    }
    // Only UTC is understood: no suffix means UTC as well, and an offset such as "+02:00" stays in
    // rest and is refused.
    if (rest == "Z" || rest == " UTC" || rest == "+00:00") rest.clear();
    if (!rest.empty()) return false;
  }
  // Second 60 is let through for a leap second; it comes out as second 0 of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  *seconds = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

}  // namespace

// Sends one Get and copies what it needs out of the parsed answer, so the view does not depend on
// the document. The view is emptied first, so a failed request leaves no entries from an earlier
// call in it.
uint32_t ReadHistory(const std::string& path, HistoryView* view, std::string* answer) {
  *view = HistoryView();
  std::string request = "<wap-provisioningdoc><history";
  if (!path.empty()) {
    request += " path=\"";
    // The path goes into a quoted attribute, so the characters that would end it or start markup
    // are escaped: a"b is sent as a&quot;b.
    for (char c : path) {
      switch (c) {
        case '&': request += "&amp;"; break;
        case '<': request += "&lt;"; break;
        case '"': request += "&quot;"; break;
        default: request += c;
      }
    }
    request += "\"";
  }
  request += "/></wap-provisioningdoc>";
  uint32_t result = SendRequest(ActionGet, request, 0, answer);
  if (result != 0) return result;
  XmlDocument document;
  document.options = ParseCharacterReferences;
  if (!document.ParseText(answer->c_str()) || document.root == nullptr) return QxResultOutOfMemory;
  for (const XmlNode* history = document.root->firstChild; history != nullptr; history = history->nextSibling) {
    if (strcmp(history->name, "history") != 0) continue;
    view->current = NumberOf(history, "current");
    view->oldest = NumberOf(history, "oldest");
    for (const XmlNode* child = history->firstChild; child != nullptr; child = child->nextSibling) {
      if (strcmp(child->name, "history-note") == 0) {
        view->notes.push_back(TextOf(child, "desc"));
        continue;
      }
      if (strcmp(child->name, "change") != 0) continue;
      LoggedChange change;
      change.sequence = NumberOf(child, "seq");
      std::string time = TextOf(child, "time");
      // ParseIso writes only on success, so a time it cannot read stays 0, the start of 1970.
      ParseIso(time, &change.time);
      change.kind = TextOf(child, "kind");
      change.uid = NumberOf(child, "uid");
      change.user = TextOf(child, "user");
      change.pid = NumberOf(child, "pid");
      change.program = TextOf(child, "program");
      change.session = TextOf(child, "session");
      change.requester = TextOf(child, "requester");
      change.requestId = TextOf(child, "request-id");
      change.reverts = NumberOf(child, "reverts");
      for (const XmlNode* item = child->firstChild; item != nullptr; item = item->nextSibling) {
        LoggedSetting setting;
        setting.group = strcmp(item->name, "group") == 0;
        if (!setting.group && strcmp(item->name, "parm") != 0) continue;
        setting.path = TextOf(item, "path");
        setting.secret = Flag(item, "secret");
        setting.datatype = TextOf(item, "datatype");
        // Groups and secrets carry no values, so the flags tell what existed. For other parameters
        // the presence of the attribute does: old="" is an empty old value, no old attribute means
        // the setting was new.
        if (setting.group || setting.secret) {
          setting.hadOld = !Flag(item, "created");
          setting.hasNew = !Flag(item, "removed");
        } else {
          setting.hadOld = AttributeOf(item, "old") != nullptr;
          setting.hasNew = AttributeOf(item, "new") != nullptr;
          setting.oldValue = TextOf(item, "old");
          setting.newValue = TextOf(item, "new");
        }
        change.settings.push_back(std::move(setting));
      }
      view->changes.push_back(std::move(change));
    }
    break;
  }
  return 0;
}

std::string TimeText(int64_t seconds, bool forPeople) {
  time_t at = static_cast<time_t>(seconds);
  struct tm utc {};
#ifdef _WIN32
  gmtime_s(&utc, &at);
#else
  gmtime_r(&at, &utc);
#endif
  char text[40];
  // ParseIso reads both forms, so a time copied from the log can be given to --since.
  strftime(text, sizeof text, forPeople ? "%Y-%m-%d %H:%M:%S UTC" : "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool ParseSinceTime(const std::string& text, int64_t now, int64_t* seconds) {
  if (text.empty()) return false;
  char unit = text.back();
  std::string number = text.substr(0, text.size() - 1);
  // At most nine digits keep count * scale far inside 64 bits, even in weeks. A date ends in a
  // digit or "Z", neither of which is a unit, so it falls through to ParseIso.
  if (!number.empty() && strchr("smhdw", unit) != nullptr &&
      number.find_first_not_of("0123456789") == std::string::npos && number.size() <= 9) {
    int64_t count = strtoll(number.c_str(), nullptr, 10);
    // "2h" gives 2 * 3600, so with now at 1000000 the result is 992800.
    int64_t scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 604800;
    *seconds = now - count * scale;
    return true;
  }
  return ParseIso(text, seconds);
}
