// The narrow request functions: argument checks, the well-formedness check of
// Get and Set requests, and the hand-over to the management library on the
// process-wide session. Argument errors and malformed requests are answered
// before the session is touched; nothing here writes the caller's buffer.
#include <cstdint>

#include "api/kestro_api.h"
#include "api/service_connection.h"
#include "platform/qxapi.h"
#include "xml/compact_markup.h"
#include "xml/document.h"

namespace {

// True when text parses as XML. The document lives only for this call; its
// tree, error code and error position are not wanted here. A compact text
// (xml/compact_markup.h), the kind programs send, always parses: it is
// taken after one pass over its bytes, without the document's blocks.
bool CheckRequest(const char* text) {
  if (kestro::detail::IsCompactMarkup(text)) return true;
  XmlDocument document;
  return document.ParseText(text);
}

bool ValidAnswer(const char* answer, const uint32_t* answerLength) {
  return answer != nullptr && answerLength != nullptr && *answerLength != 0;
}

ResultCode RequestAction(const char* action, const char* request, char* answer,
                         uint32_t* answerLength, uint32_t actionArgument) {
  if (request == nullptr || !ValidAnswer(answer, answerLength)) return ResultInvalidArgument;
  if (!CheckRequest(request)) return ResultRequestFailed;
  bool connectFailed = false;
  return TheServiceConnection().RunOnSession(
      [&](QxHandle handle) {
        return QX_DoActionA(handle, nullptr, action, request, answer, answerLength, 0,
                            actionArgument, 0);
      },
      &connectFailed);
}

}  // namespace

extern "C" {

ResultCode KESTRO_CALL KestroGetA(const char* request, char* answer, uint32_t* answerLength,
                                  uint32_t actionArgument) {
  return RequestAction("Get", request, answer, answerLength, actionArgument);
}

ResultCode KESTRO_CALL KestroSetA(const char* request, char* answer, uint32_t* answerLength,
                                  uint32_t actionArgument) {
  return RequestAction("Set", request, answer, answerLength, actionArgument);
}

ResultCode KESTRO_CALL KestroConfigFromFileA(const char* configText1, const char* configText2,
                                             char* answer, uint32_t* answerLength,
                                             uint32_t actionArgument) {
  if (configText1 == nullptr || configText2 == nullptr || !ValidAnswer(answer, answerLength))
    return ResultInvalidArgument;
  bool connectFailed = false;
  ResultCode result = TheServiceConnection().RunOnSession(
      [&](QxHandle handle) {
        return QX_DoConfigFromFileA(handle, configText1, configText2, answer, answerLength,
                                    actionArgument);
      },
      &connectFailed);
  // Unlike Get and Set, a failed open is reported as the module's own code.
  return connectFailed ? ResultRequestFailed : result;
}

void KESTRO_CALL Uninit(void) { TheServiceConnection().Disconnect(); }

}  // extern "C"
