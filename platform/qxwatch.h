// Watches on the settings store of libqxapi: an application learns of each
// committed change of the settings it cares about without asking again and
// again. A watch names paths; a descriptor (a waitable handle on Windows)
// becomes readable when any thread or process commits a change to the store;
// QX_ReadWatch then gives the changes one committed change at a time, in
// commit order, each exactly once, as a provisioning document:
//
//   <wap-provisioningdoc sequence="42">
//     <characteristic type="Display"><parm name="Brightness" value="40"/></characteristic>
//     <characteristic type="Kiosk"><noparm name="HomePage"/></characteristic>
//   </wap-provisioningdoc>
//
// sequence is the store's sequence number of that change. A removed group is
// a <nocharacteristic type="..."/> in its parent. A secret setting (one the
// schema marks secret) is <parm name="..." secret="true"/>, without its
// value, unless the watch was opened with QX_WATCH_SECRETS.
//
// A watch that fell behind (the change records it needed were folded away,
// or it was not read for a long time) is told so, never left with a silent
// gap: the next document has fell-behind="true" and holds the current value
// of every setting the watch covers, as of its sequence; the changes after
// it follow as usual.
//
// Waiting costs nothing: the descriptor is only readable after a change; a
// change that no watch covers costs its writer nothing. Use: open, then
// loop { wait for the descriptor; read until QxResultWatchIdle }; close.
// The handles are 32 bits wide; the descriptor is the host's (an int file
// descriptor on POSIX systems, a HANDLE on Windows), in an intptr_t.
#pragma once

#include <stdint.h>

#include "platform/qxapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t QxWatch;  // 0 is never an open watch

// The bits of QX_OpenWatch's flags; any other bit is refused with
// QxResultUnsupportedFlags.
#define QX_WATCH_SECRETS 0x00000001u  // secret settings with their values

// Opens a watch of the session's store on pathCount settings paths: a
// setting ("Display/Brightness"), a group and everything below it
// ("Network/WiFi" or "Network/WiFi/"), or everything ("/" or ""). No paths
// (pathCount 0) watches everything. The watch starts at the store's current
// sequence: it sees the changes committed after it was opened. Only a 0
// result means the watch may be used.
QXAPI_EXPORT uint32_t QX_OpenWatch(QxHandle sessionHandle, const char* const* paths, uint32_t pathCount,
                                   uint32_t flags, QxWatch* watch);
// The descriptor to wait on (poll for reading; WaitForSingleObject on
// Windows). It belongs to the watch: do not close it, and do not read it.
QXAPI_EXPORT uint32_t QX_GetWatchDescriptor(QxWatch watch, intptr_t* descriptor);
// The next change of the watch as a document (see above), written as
// QX_DoActionA writes an answer; a document that does not fit is kept for
// the next call. QxResultWatchIdle when no change is pending: wait on the
// descriptor again.
QXAPI_EXPORT uint32_t QX_ReadWatch(QxWatch watch, char* document, uint32_t* documentLength);
// Moves the watch to just after sequence (a value a document carried, kept
// by the caller): its next reading gives the changes committed after it, or
// the fell-behind document when the store no longer holds them. A program
// that applies changes picks up after a restart where it left off.
QXAPI_EXPORT uint32_t QX_SeekWatch(QxWatch watch, uint64_t sequence);
// Closes the watch and its descriptor.
QXAPI_EXPORT uint32_t QX_CloseWatch(QxWatch watch);

#ifdef __cplusplus
}
#endif
