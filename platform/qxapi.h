// The device-management library libqxapi as the module calls it: five C
// functions, each returning 0 on success and a code of the library otherwise.
// Handles and every other value are 32 bits wide; pointers have the host's
// size. The module relies only on what is said here; the rest of each call's
// meaning (the reserved arguments, actionArgument, the answer's content)
// belongs to the library.
#pragma once

#include <stdint.h>

// A Windows DLL takes its exports from its own list, not from this header.
#if defined(__GNUC__) && !defined(_WIN32)
#define QXAPI_EXPORT __attribute__((visibility("default")))
#else
#define QXAPI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t QxHandle;  // 0 is never an open session

// Called before every QX_ConnectA; the module ignores its result.
QXAPI_EXPORT uint32_t QX_Init(const char* initText, uint32_t initTextLength);
// Opens a session named sessionName and writes its handle through
// sessionHandle. Only a 0 result means the handle may be used; on failure the
// library may have written anything there.
QXAPI_EXPORT uint32_t QX_ConnectA(QxHandle* sessionHandle, const char* sessionName,
                                  uint32_t reserved);
// Closes the session; the module ignores the result.
QXAPI_EXPORT uint32_t QX_Disconnect(QxHandle sessionHandle);
// Performs action ("Get" or "Set") with request and writes the zero-terminated
// answer into answer and its length through answerLength (on entry the
// buffer's capacity). The module passes null and zeros as the reserved values.
QXAPI_EXPORT uint32_t QX_DoActionA(QxHandle sessionHandle, const void* reserved1,
                                   const char* action, const char* request, char* answer,
                                   uint32_t* answerLength, uint32_t reserved2,
                                   uint32_t actionArgument, uint32_t reserved3);
// Carries out a configuration-from-file request; the answer as above.
QXAPI_EXPORT uint32_t QX_DoConfigFromFileA(QxHandle sessionHandle, const char* configText1,
                                           const char* configText2, char* answer,
                                           uint32_t* answerLength, uint32_t actionArgument);

#ifdef __cplusplus
}
#endif
