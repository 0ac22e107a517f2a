// libqxapi.so entry points: the sessions of this process, the checks every
// request passes before it reaches the store, and configuration from a file.
// A session is only a name and a handle: every session of a process shares
// the one store, and every answer is written by the store's request.
//
// The service's own strings and tables throw when memory runs out; every
// entry point that can allocate runs its body through Answered, so the C
// caller gets QxResultOutOfMemory instead. Each change of state is made only
// after what can throw has run, so such a call changes nothing.
#include "platform/qxapi.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "service/answer.h"
#include "service/history.h"
#include "service/history_query.h"
#include "service/provisioning.h"
#include "service/schema_files.h"
#include "service/settings_store.h"
#include "service/schema_check.h"
#include "service/store_file.h"
#include "xml/cursor.h"
#include "xml/document.h"

namespace {

struct SessionTable {
  std::mutex mutex;
  std::map<QxHandle, std::string> open;  // handle -> session name
  // handle -> the remote origin its next Set records (QX_SetRequestOrigin)
  std::map<QxHandle, std::pair<std::string, std::string>> origins;
  QxHandle lastHandle = 0;

  bool IsOpen(QxHandle handle) {
    std::lock_guard<std::mutex> guard(mutex);
    return open.count(handle) != 0;
  }

  // Who a change of this session comes from; consume: the origin given for
  // the next Set is used up by it.
  kestro::detail::ChangeOrigin OriginOf(QxHandle handle, kestro::detail::ChangeKind kind, bool consume) {
    std::lock_guard<std::mutex> guard(mutex);
    kestro::detail::ChangeOrigin origin;
    origin.kind = kind;
    auto named = open.find(handle);
    if (named != open.end()) origin.session = named->second;
    auto given = origins.find(handle);
    if (given != origins.end()) {
      origin.requester = given->second.first;
      origin.requestId = given->second.second;
      if (consume) origins.erase(given);
    }
    return origin;
  }
};

SessionTable sessions;

// Parses a request text into document; the failure says where it broke.
uint32_t ParseRequest(XmlDocument* document, const char* text, uint32_t malformedCode,
                      const std::string& source, std::string* detail) {
  // Read and answered as any XML reader reads them: character references
  // decoded, and tab, line feed and carriage return in values kept.
  document->options = ParseCharacterReferences | WriteControlReferences;
  if (!document->ParseText(text)) {
    if (document->lastError == ParseErrorOutOfMemory) return QxResultOutOfMemory;
    *detail = source + DescribeParseError(*document, text);
    return malformedCode;
  }
  if (strcmp(document->root->name, kProvisioningRoot) != 0) {
    *detail = source + "the root element is <" + document->root->name + ">";
    return QxResultNotProvisioningDocument;
  }
  return 0;
}

uint32_t DoAction(QxHandle sessionHandle, const char* action, const char* request, char* answer,
                  uint32_t* answerLength, uint32_t actionArgument) {
  if (answer == nullptr || answerLength == nullptr || *answerLength == 0) return QxResultInvalidArgument;
  AnswerTarget target = {answer, answerLength, nullptr};
  if (action == nullptr || request == nullptr) return DeliverFailure(target, QxResultInvalidArgument, "");
  if (!sessions.IsOpen(sessionHandle)) return DeliverFailure(target, QxResultSessionNotOpen, "");
  RequestKind kind;
  if (strcmp(action, "Get") == 0) kind = RequestGet;
  else if (strcmp(action, "Set") == 0) kind = RequestSet;
  else return DeliverFailure(target, QxResultUnknownAction, action);
  if ((actionArgument & ~QX_FLAG_DRY_RUN) != 0) {
    return DeliverFailure(target, QxResultUnsupportedFlags, "");
  }
  uint32_t result = 0;
  if (kind == RequestGet && TheSettingsStore().ServeDirectly(request, target, &result)) return result;
  XmlDocument document;
  std::string detail;
  result = ParseRequest(&document, request, QxResultMalformedRequest, "", &detail);
  if (result != 0) return DeliverFailure(target, result, detail);
  if (kind == RequestGet && kestro::detail::IsHistoryQuery(document))
    return kestro::detail::AnswerHistoryQuery(document, target);
  bool dryRun = (actionArgument & QX_FLAG_DRY_RUN) != 0;
  kestro::detail::ChangeOrigin origin =
      sessions.OriginOf(sessionHandle, kestro::detail::ChangeSet, kind == RequestSet && !dryRun);
  return TheSettingsStore().Serve(request, &document, kind, dryRun, target, &origin);
}

uint32_t DoConfigFromFile(QxHandle sessionHandle, const char* configText1, const char* configText2,
                          char* answer, uint32_t* answerLength, uint32_t actionArgument) {
  if (answer == nullptr || answerLength == nullptr || *answerLength == 0) return QxResultInvalidArgument;
  AnswerTarget target = {answer, answerLength, nullptr};
  if (configText1 == nullptr || configText2 == nullptr)
    return DeliverFailure(target, QxResultInvalidArgument, "");
  if (!sessions.IsOpen(sessionHandle)) return DeliverFailure(target, QxResultSessionNotOpen, "");
  if ((actionArgument & ~QX_FLAG_DRY_RUN) != 0) {
    return DeliverFailure(target, QxResultUnsupportedFlags, "");
  }
  std::string text;
  std::string source = configText1;
  int error = ReadWholeFile(source, &text, nullptr);
  if (error != 0) {
    return DeliverFailure(target, QxResultConfigFileUnreadable, source + ": " + strerror(error));
  }
  // A file with a zero byte in it is not a text the parser could read whole.
  if (text.find('\0') != std::string::npos) {
    return DeliverFailure(target, QxResultConfigFileMalformed, source + ": holds a zero byte");
  }
  XmlDocument document;
  std::string detail;
  uint32_t result = ParseRequest(&document, text.c_str(), QxResultConfigFileMalformed, source + ": ", &detail);
  if (result != 0) return DeliverFailure(target, result, detail);

  // The answer file is opened before anything is applied, so a path that
  // cannot be written applies nothing; nor does one that is the store or a
  // file beside it, found after links are followed.
  AnswerOutput answerFile;
  std::string answerText;
  if (configText2[0] != '\0') {
    if ((error = answerFile.Open(configText2)) != 0) {
      return DeliverFailure(target, QxResultAnswerFileFailed,
                            std::string(configText2) + ": " + strerror(error));
    }
    std::string storePath;
    std::string storeTarget;
    if (ResolveStorePath(&storePath) && ResolveStoreTarget(storePath, &storeTarget, nullptr) == 0 &&
        IsStoreOwnFile(storeTarget, answerFile.path, answerFile.identity)) {
      return DeliverFailure(target, QxResultAnswerFileIsStore,
                            std::string(configText2) + " is " + answerFile.path +
                                ", a file of the store " + storeTarget);
    }
    target.copy = &answerText;
  }
  bool dryRun = (actionArgument & QX_FLAG_DRY_RUN) != 0;
  kestro::detail::ChangeOrigin origin = sessions.OriginOf(sessionHandle, kestro::detail::ChangeConfigFile, !dryRun);
  result = TheSettingsStore().Serve(text.c_str(), &document, RequestSet, dryRun, target, &origin);
  // Only a delivered answer goes to the file, which is left as it was
  // otherwise; the Set has happened, so a failure here is reported but
  // cannot undo it.
  if (!answerText.empty()) {
    error = answerFile.Finish(answerText.data(), answerText.size());
    if (error != 0 && result == QxResultOk) result = QxResultAnswerFileFailed;
  }
  return result;
}

}  // namespace

bool kestro::detail::IsSessionOpen(QxHandle handle) { return sessions.IsOpen(handle); }

uint32_t QX_Init(const char*, uint32_t) { return QxResultOk; }

uint32_t QX_ConnectA(QxHandle* sessionHandle, const char* sessionName, uint32_t) {
  if (sessionHandle == nullptr || sessionName == nullptr) return QxResultInvalidArgument;
  return Answered([&]() -> uint32_t {
    std::lock_guard<std::mutex> guard(sessions.mutex);
    for (const auto& session : sessions.open)
      if (session.second == sessionName) return QxResultSessionNameInUse;
    // Handles are never 0 and never reused while the counter has not wrapped.
    QxHandle handle = sessions.lastHandle;
    do handle++;
    while (handle == 0 || sessions.open.count(handle) != 0);
    sessions.open.emplace(handle, sessionName);
    sessions.lastHandle = handle;
    *sessionHandle = handle;
    return QxResultOk;
  });
}

uint32_t QX_Disconnect(QxHandle sessionHandle) {
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(sessions.mutex);
    if (sessions.open.erase(sessionHandle) == 0) return QxResultSessionNotOpen;
    sessions.origins.erase(sessionHandle);
    last = sessions.open.empty();
  }
  // The process is done with the store for now: its journal goes into the
  // store file, so the file alone shows every setting. A fold that cannot be
  // made, for want of memory as for any other reason, leaves the records in
  // the journal, and the session is closed all the same.
  if (last) Answered([] {
    TheSettingsStore().Fold();
    return QxResultOk;
  });
  return QxResultOk;
}

uint32_t QX_ResetStore(QxHandle sessionHandle) {
  return Answered([&]() -> uint32_t {
    if (!sessions.IsOpen(sessionHandle)) return QxResultSessionNotOpen;
    std::string detail;
    kestro::detail::ChangeOrigin origin = sessions.OriginOf(sessionHandle, kestro::detail::ChangeReset, true);
    return TheSettingsStore().ResetToDefaults(&detail, &origin);
  });
}

uint32_t QX_SetRequestOrigin(QxHandle sessionHandle, const char* requester, const char* requestId) {
  if (requester == nullptr || requestId == nullptr) return QxResultInvalidArgument;
  size_t requesterLength = strlen(requester);
  size_t idLength = strlen(requestId);
  if (requesterLength > QX_ORIGIN_MAX_LENGTH || idLength > QX_ORIGIN_MAX_LENGTH ||
      (requesterLength == 0) != (idLength == 0))
    return QxResultInvalidArgument;
  // Both are written into the history as attribute values: text the
  // store's documents can carry, nothing else.
  for (const char* text : {requester, requestId})
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c)
      if (*c < 0x20) return QxResultInvalidArgument;
  return Answered([&]() -> uint32_t {
    std::lock_guard<std::mutex> guard(sessions.mutex);
    if (sessions.open.count(sessionHandle) == 0) return QxResultSessionNotOpen;
    if (requesterLength == 0) sessions.origins.erase(sessionHandle);
    else sessions.origins[sessionHandle] = {requester, requestId};
    return QxResultOk;
  });
}

uint32_t QX_GetStoreNotice(char* text, uint32_t* textLength) {
  if (text == nullptr || textLength == nullptr || *textLength == 0) return QxResultInvalidArgument;
  return Answered([&]() -> uint32_t {
    std::string storePath;
    std::string storeTarget;
    std::string notice;
    if (ResolveStorePath(&storePath) && ResolveStoreTarget(storePath, &storeTarget, nullptr) == 0)
      notice = DescribeExposure(storeTarget);
    AnswerTarget target = {text, textLength, nullptr};
    return DeliverAnswer(target, notice.c_str(), static_cast<uint32_t>(notice.size()), QxResultOk);
  });
}

uint32_t QX_CheckStore(QxHandle sessionHandle, char* answer, uint32_t* answerLength) {
  if (answer == nullptr || answerLength == nullptr || *answerLength == 0) return QxResultInvalidArgument;
  return Answered([&]() -> uint32_t {
    AnswerTarget target = {answer, answerLength, nullptr};
    if (!sessions.IsOpen(sessionHandle)) return DeliverFailure(target, QxResultSessionNotOpen, "");
    std::string path;
    if (!ResolveStorePath(&path)) return DeliverFailure(target, QxResultStorePathUnavailable, "");
    std::string text;
    // The store as a request reads it: through its link, and checked first.
    std::string storeTarget;
    FileCheck check;
    int error = ResolveStoreTarget(path, &storeTarget, &check);
    if (error == 0) error = ReadStoreFile(storeTarget, FileRoleStore, &text, nullptr, &check);
    if (error == kStoreFileUntrusted) return DeliverFailure(target, CheckResult(check), DescribeCheck(check, path));
    if (error != 0 && error != ENOENT)
      return DeliverFailure(target, QxResultStoreReadFailed, path + ": " + strerror(error));
    std::shared_ptr<const Schema> schema = CurrentSchema();
    std::vector<SchemaFinding> findings;
    std::string detail;
    if (error == 0 && text.find('\0') != std::string::npos)
      return DeliverFailure(target, QxResultStoreMalformed, path + ": holds a zero byte");
    if (error == 0 && !CheckStoreSchema(text.c_str(), *schema, &findings, &detail)) {
      // No account of the text: the parse ran out of memory.
      if (detail.empty()) return static_cast<uint32_t>(QxResultOutOfMemory);
      return DeliverFailure(target, QxResultStoreMalformed, path + ":" + detail);
    }
    XmlDocument report;
    report.options = WriteControlReferences;
    report.formatFlags = FormatNoDeclaration;
    XmlCursor root;
    bool ok = report.CreateRoot("store-check") != nullptr && root.AttachToRoot(&report) &&
              root.SetAttribute("file", path.c_str()) != nullptr;
    XmlCursor at = root;
    bool first = true;
    auto add = [&](const char* element) {
      ok = ok && (first ? at.InsertElement(element, InsertLastChild) : at.InsertElement(element, InsertAfter));
      first = false;
    };
    if (!schema->broken.empty()) {
      add("schema-error");
      ok = ok && at.SetAttribute("desc", schema->broken.c_str()) != nullptr;
    }
    for (const SchemaFinding& finding : findings) {
      add("finding");
      size_t colon = finding.where.find(':');
      char code[11];
      FormatResultCode(finding.code, code);
      std::string desc = std::string(QX_GetResultMessage(finding.code)) + ": " + finding.detail;
      ok = ok && at.SetAttribute("line", finding.where.substr(0, colon).c_str()) != nullptr &&
           at.SetAttribute("column", finding.where.substr(colon + 1).c_str()) != nullptr &&
           at.SetAttribute("path", finding.path.c_str()) != nullptr && at.SetAttribute("code", code) != nullptr &&
           at.SetAttribute("desc", desc.c_str()) != nullptr;
    }
    uint32_t length = 0;
    const char* written = ok ? report.WriteText(&length, 0) : nullptr;
    if (written == nullptr) return static_cast<uint32_t>(QxResultOutOfMemory);
    return DeliverAnswer(target, written, length, QxResultOk);
  });
}

uint32_t QX_RepairStore(QxHandle sessionHandle, uint32_t choice, char* answer, uint32_t* answerLength) {
  if (answer == nullptr || answerLength == nullptr || *answerLength == 0) return QxResultInvalidArgument;
  return Answered([&]() -> uint32_t {
    AnswerTarget target = {answer, answerLength, nullptr};
    if (!sessions.IsOpen(sessionHandle)) return DeliverFailure(target, QxResultSessionNotOpen, "");
    return TheSettingsStore().Repair(choice, target);
  });
}

uint32_t QX_DoActionA(QxHandle sessionHandle, const void*, const char* action, const char* request,
                      char* answer, uint32_t* answerLength, uint32_t, uint32_t actionArgument,
                      uint32_t) {
  return Answered([&] { return DoAction(sessionHandle, action, request, answer, answerLength, actionArgument); });
}

uint32_t QX_DoConfigFromFileA(QxHandle sessionHandle, const char* configText1,
                              const char* configText2, char* answer, uint32_t* answerLength,
                              uint32_t actionArgument) {
  return Answered([&] {
    return DoConfigFromFile(sessionHandle, configText1, configText2, answer, answerLength, actionArgument);
  });
}
