/* KestroApi, the public interface of libkestroapi.so, for C and C++ callers.
 *
 * A Get or Set request is a zero-terminated XML text. The module checks that it
 * is well-formed, opens one session with the device-management library
 * (libqxapi) on the first request that needs it, and hands the text unchanged
 * to that library, which writes its answer into the caller's buffer. Every
 * outcome is a ResultCode; nothing is thrown and nothing is logged.
 *
 * On Windows the module is KestroApi.dll, its functions use the system's
 * standard calling convention (WINAPI) and its wide text is wchar_t; the
 * management library is QXAPI.DLL.
 *
 * The request check is the document library's parser and accepts exactly what
 * it accepts: anything after the root element has closed is ignored (so a
 * second top-level element passes), and an '&' that starts none of the five
 * predefined entity references is an ordinary character. Bytes 0x80 to 0xFF
 * are ordinary in texts and attribute values but end an element name, so a
 * request whose element names hold such bytes is refused.
 *
 * The exported functions may be called from any thread. The session is opened
 * once however many threads make their first request together, and Uninit
 * waits for the requests in flight on the session before closing it.
 */
#ifndef KESTRO_API_H
#define KESTRO_API_H

#include <stdint.h>

/* KESTRO_CALL is WINAPI (__stdcall, which only 32-bit x86 tells apart), so
 * that the header needs no windows.h. The DLL's export list is its
 * module-definition file, which keeps the names undecorated. */
#if defined(_WIN32)
#define KESTRO_EXPORT
#define KESTRO_CALL __stdcall
#elif defined(__GNUC__)
#define KESTRO_EXPORT __attribute__((visibility("default")))
#define KESTRO_CALL
#else
#define KESTRO_EXPORT
#define KESTRO_CALL
#endif

/* A wide character: a UTF-16 unit, the platform's own wide text where it has
 * one (wchar_t on Windows). */
#if defined(_WIN32)
#include <wchar.h>
typedef wchar_t KestroWideChar;
#else
#ifndef __cplusplus
#include <uchar.h>
#endif
typedef char16_t KestroWideChar;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every exported function. 0 is success; the three codes below are
 * the module's own; any other value comes from the management library,
 * passed through unchanged. */
typedef uint32_t ResultCode;

/* A required pointer is null (answerLength included), or *answerLength is 0. */
#define ResultInvalidArgument ((ResultCode)0xC16E002Eu)
/* Get/Set: the request is not well-formed XML (see above); no session is
 * opened for it. ConfigFromFile: the session could not be opened. */
#define ResultRequestFailed ((ResultCode)0xC16E0031u)
/* Wide and Java entry points only: the answer does not fit the caller's
 * buffer; the size it needs has been written back. */
#define ResultBufferTooSmall ((ResultCode)0xC16E0026u)

/* --- Narrow text --- */

/* Sends request as a "Get" action. answer receives the library's answer;
 * *answerLength is its capacity on entry and whatever the library writes back
 * on return. actionArgument is handed to the library unchanged. A failure to
 * open the session returns the library's own code. Argument errors and a
 * malformed request leave answer and *answerLength untouched. */
KESTRO_EXPORT ResultCode KESTRO_CALL KestroGetA(const char* request, char* answer,
                                                uint32_t* answerLength, uint32_t actionArgument);
/* The same as KestroGetA with the action "Set". */
KESTRO_EXPORT ResultCode KESTRO_CALL KestroSetA(const char* request, char* answer,
                                                uint32_t* answerLength, uint32_t actionArgument);
/* Hands the two texts, unexamined, to the library's configuration-from-file
 * request. A failure to open the session is ResultRequestFailed. */
KESTRO_EXPORT ResultCode KESTRO_CALL KestroConfigFromFileA(const char* configText1,
                                                           const char* configText2, char* answer,
                                                           uint32_t* answerLength,
                                                           uint32_t actionArgument);
/* Closes the session, once the requests in flight on it have returned. The
 * next request opens a new one under a new name. Does nothing when no session
 * is open. */
KESTRO_EXPORT void KESTRO_CALL Uninit(void);

/* --- Wide (UTF-16) text --- */

/* The wide twins of the three request functions. Their texts are converted
 * to the narrow text of the process's current C locale (LC_CTYPE; the module
 * never sets it), so a UTF-8 locale carries any character and the "C" locale
 * only ASCII. On Windows that is the C runtime's wcstombs and mbstowcs in the
 * locale's code page, whose own rules decide what converts. A text that
 * cannot be converted whole is refused with ResultInvalidArgument before
 * anything is sent, since a request cut short could still be well-formed and
 * mean something else.
 *
 * *answerLength is the capacity of answer in characters, terminator included.
 * When the answer needs more, the result is ResultBufferTooSmall, *answerLength
 * holds the size to try again with and answer is untouched. Otherwise the
 * whole buffer is cleared and receives the answer as a zero-terminated text,
 * whatever the result: after a refused request that text is empty. An answer
 * that has no wide form in the locale leaves the empty text, and its result is
 * ResultInvalidArgument unless the library already reported a failure.
 * ResultInvalidArgument also reports a working buffer that could not be
 * allocated; nothing is sent or written then. */
KESTRO_EXPORT ResultCode KESTRO_CALL KestroGetW(const KestroWideChar* request,
                                                KestroWideChar* answer, uint32_t* answerLength,
                                                uint32_t actionArgument);
KESTRO_EXPORT ResultCode KESTRO_CALL KestroSetW(const KestroWideChar* request,
                                                KestroWideChar* answer, uint32_t* answerLength,
                                                uint32_t actionArgument);
KESTRO_EXPORT ResultCode KESTRO_CALL KestroConfigFromFileW(const KestroWideChar* configText1,
                                                           const KestroWideChar* configText2,
                                                           KestroWideChar* answer,
                                                           uint32_t* answerLength,
                                                           uint32_t actionArgument);

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_API_H */
