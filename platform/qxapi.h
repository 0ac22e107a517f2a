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

// The library's result codes: the value a call returns, and the code="..."
// attribute of an error element in an answer (written as 0x and eight hex
// digits). None equals one of the module's own three (0xC16E00xx). Each row:
// name, value, message.
//
// The QxWarning codes never come back from a call: an answer carries each as
// <warning code="0x..." desc="message: detail"/>, a child of its root
// wap-provisioningdoc placed before the answered content, whatever the
// request and whatever its result.
#define QX_RESULT_TABLE(X)                                                                         \
  X(QxResultOk, 0x00000000u, "The request succeeded")                                             \
  /* Whole-request results */                                                                      \
  X(QxResultPartFailed, 0xC1710001u,                                                               \
    "Some part of the request failed; the answer shows each failing element in place")            \
  X(QxResultInvalidArgument, 0xC1710002u, "A required pointer is null")                            \
  X(QxResultSessionNotOpen, 0xC1710003u, "The handle names no open session")                       \
  X(QxResultSessionNameInUse, 0xC1710004u,                                                         \
    "An open session of this process already has that name")                                       \
  X(QxResultUnknownAction, 0xC1710005u, "The action is neither \"Get\" nor \"Set\"")               \
  X(QxResultUnsupportedFlags, 0xC1710006u,                                                         \
    "The action argument sets a flag other than bit 0 (dry run)")                                  \
  X(QxResultMalformedRequest, 0xC1710007u, "The request is not well-formed XML")                   \
  X(QxResultNotProvisioningDocument, 0xC1710008u,                                                  \
    "The root element of the request is not wap-provisioningdoc")                                       \
  X(QxResultAnswerTooSmall, 0xC1710009u,                                                           \
    "The answer does not fit the buffer; the size needed has been written back and nothing was "  \
    "applied")                                                                                     \
  X(QxResultOutOfMemory, 0xC171000Au, "Memory ran out")                                            \
  X(QxResultStorePathUnavailable, 0xC171000Bu,                                                     \
    "No settings store path: QXAPI_STORE, XDG_STATE_HOME and HOME are unset or not usable")        \
  X(QxResultStoreFolderFailed, 0xC171000Cu, "The folder of the settings store cannot be created")      \
  X(QxResultStoreMalformed, 0xC171000Du,                                                           \
    "The settings store does not parse; it is left untouched until it is repaired or removed")     \
  X(QxResultStoreReadFailed, 0xC171000Eu, "The settings store cannot be read")                     \
  X(QxResultStoreLockFailed, 0xC171000Fu, "The settings store cannot be locked")                   \
  X(QxResultStoreWriteFailed, 0xC1710010u,                                                         \
    "The new settings store cannot be written; the store is unchanged")                           \
  X(QxResultStoreFlushFailed, 0xC1710011u,                                                         \
    "The settings store cannot be flushed to disk; the change is not acknowledged, though it "     \
    "may stand when the flush that failed was the folder's, after the new store took its place")  \
  X(QxResultStoreRenameFailed, 0xC1710012u,                                                        \
    "The new settings store cannot replace the old one; the store is unchanged")             \
  X(QxResultConfigFileUnreadable, 0xC1710013u, "The configuration file cannot be read")            \
  X(QxResultConfigFileMalformed, 0xC1710014u, "The configuration file is not well-formed XML")     \
  X(QxResultAnswerFileFailed, 0xC1710015u,                                                         \
    "The answer file cannot be written")                                      \
  X(QxResultStoreFileNotRegular, 0xC1710016u,                                                      \
    "A file of the settings store is not a regular file (a folder, a pipe, a device or a link "    \
    "where none may be); it is not used")                                                          \
  X(QxResultStoreFileForeign, 0xC1710017u,                                                         \
    "A file of the settings store belongs to another user; it is not used")                        \
  X(QxResultStoreFileWritableByOthers, 0xC1710018u,                                                \
    "A file of the settings store can be written by other users; it is not used")                  \
  X(QxResultStoreFileLinked, 0xC1710019u,                                                          \
    "A file beside the settings store has a second name (a hard link); it is not used")            \
  X(QxResultStoreFolderShared, 0xC171001Au,                                                        \
    "The folder of the settings store can be written by other users and is not sticky; the "       \
    "store is not used")                                                                           \
  X(QxResultStoreBusy, 0xC171001Bu,                                                                \
    "The settings store is busy: another process held its lock for longer than "                   \
    "KESTRO_LOCK_TIMEOUT seconds (10 unless set)")                                                  \
  X(QxResultAnswerFileIsStore, 0xC171001Cu,                                                        \
    "The answer file is the settings store or a file beside it; nothing was applied")              \
  /* Codes of error elements in an answer */                                                       \
  X(QxResultNotFound, 0xC1710020u, "No such setting or characteristic")                            \
  X(QxResultValueMismatch, 0xC1710021u, "The value does not fit the datatype of the setting")           \
  X(QxResultDatatypeChange, 0xC1710022u, "A setting keeps the datatype it was created with")       \
  X(QxResultUnknownDatatype, 0xC1710023u,                                                          \
    "Unknown datatype: string, integer and boolean are known")                                     \
  X(QxResultReadOnly, 0xC1710024u, "The setting is read-only")                                     \
  X(QxResultNotAllowed, 0xC1710025u, "The element does not belong in this kind of request")        \
  X(QxResultUnknownAttribute, 0xC1710026u, "The element has an attribute this library does not know") \
  X(QxResultMissingAttribute, 0xC1710027u, "The element lacks a required attribute")        \
  /* Codes of the schema's checks, in error elements; the desc says what fits */                  \
  X(QxResultOutOfRange, 0xC1710028u, "The value is outside the range of the setting")            \
  X(QxResultNotAChoice, 0xC1710029u, "The value is not one of the choices of the setting")       \
  X(QxResultUnknownName, 0xC171002Au,                                                              \
    "The group is closed and declares no setting or group of that name")                          \
  X(QxResultWrongType, 0xC171002Bu,                                                                \
    "The value is not of the kind of the setting: an IPv4 address, a host name or a URL")         \
  X(QxResultTooLong, 0xC171002Cu, "The value is longer than the setting allows")                 \
  X(QxResultInvalidUtf8, 0xC171002Du, "The text is not valid UTF-8")                               \
  X(QxResultForbiddenCharacter, 0xC171002Eu,                                                       \
    "The text holds a character that XML 1.0 does not allow, or a reference to one")              \
  X(QxResultSchemaBroken, 0xC171002Fu,                                                             \
    "A schema file cannot be read; no Set is accepted until it is repaired or removed")           \
  /* Codes of warning elements: the request went on */                                             \
  X(QxWarningNearGroupName, 0xC1710040u, "A new group is named much like a known group") \
  /* The journal beside the store, and edits of the store by hand */                             \
  X(QxResultJournalDamaged, 0xC1710030u,                                                          \
    "The journal beside the settings store is damaged; Sets are refused until \"kestro repair\" " \
    "keeps its good records or discards it")                                                     \
  X(QxWarningJournalDamaged, 0xC1710031u,                                                         \
    "The journal beside the settings store is damaged; this answer comes from the store and the " \
    "journal's records before the damage")                                                       \
  X(QxWarningHandEditReplayed, 0xC1710032u,                                                       \
    "The settings store was edited by hand while the journal held Sets not in it; they were "     \
    "applied to the edited store")                                                               \
  X(QxWarningHandEditConflict, 0xC1710033u,                                                       \
    "A Set in the journal and the edit by hand changed the same settings; the Set's values stand") \
  X(QxWarningSetRejected, 0xC1710034u,                                                            \
    "A Set in the journal no longer applies to the store as edited by hand; it was kept in the "  \
    "rejects file beside the store")                                                             \
  X(QxResultRejectsFileFailed, 0xC1710035u,                                                       \
    "The rejects file beside the settings store cannot be written; the edit by hand and the "     \
    "journal are left as they are")                                                           \
  /* The change history beside the store */                                                      \
  X(QxWarningHistoryDamaged, 0xC1710058u,                                                         \
    "The change history beside the settings store was damaged or could not be trusted; it was "   \
    "set aside and begun again")                                                                 \
  X(QxWarningHistoryNotWritten, 0xC1710059u,                                                      \
    "The change history beside the settings store cannot be written; the change stands, and its " \
    "entry stays in the journal until the history can be written or the journal is folded")      \
  X(QxResultHistoryQueryMalformed, 0xC171005Au,                                                   \
    "The history query has an attribute or value this library does not know")  \
  /* Requests that reach a device through the fleet's broker */                                  \
  X(QxResultFleetResponseTopic, 0xC1710070u,                                                      \
    "The request names a response topic other than the device's own answer topic; it was not "   \
    "applied")                                                                                   \
  X(QxResultFleetRequestMalformed, 0xC1710071u,                                                   \
    "The fleet request lacks its action (Get or Set) or its request id, or is no text document; " \
    "it was not applied")                                                                        \
  X(QxResultFleetNoAnswer, 0xC1710072u, "The device did not answer the request in time")         \
  X(QxResultFleetNotRecorded, 0xC1710073u,                                                        \
    "The device cannot keep its record of the requests it applied; the request was not applied") \
  /* Watches of the store (platform/qxwatch.h) */                                               \
  X(QxResultWatchIdle, 0xC1710060u,                                                             \
    "No change is pending for the watch; wait on its descriptor")                               \
  X(QxResultWatchNotOpen, 0xC1710061u, "The handle names no open watch")                        \
  X(QxResultWatchBadPath, 0xC1710062u,                                                          \
    "A watched path is not a settings path: it has an empty name or a control character")       \
  X(QxResultWatchUnavailable, 0xC1710063u,                                                      \
    "The folder of the settings store cannot be watched for changes")

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t QxHandle;  // 0 is never an open session

#define QX_RESULT_ENUM_ROW(name, value, message) name = value,
enum QxResult { QX_RESULT_TABLE(QX_RESULT_ENUM_ROW) };
#undef QX_RESULT_ENUM_ROW

// Replaces every setting of the store with the factory defaults, durably,
// as one Set would. Not one of the module's calls: for management tools.
QXAPI_EXPORT uint32_t QX_ResetStore(QxHandle sessionHandle);

// What a user of the store should know that no request refuses: a store or
// journal that other users can read (it holds the settings, passphrases
// among them), which the next change makes private. Writes the zero-
// terminated text ("" when there is nothing to say) as QX_DoActionA writes
// an answer. Not one of the module's calls: for management tools.
QXAPI_EXPORT uint32_t QX_GetStoreNotice(char* text, uint32_t* textLength);
// Checks the store file against the schema, as it stands on disk (Sets in
// the journal were checked when they were made), and writes a report into
// answer as QX_DoActionA writes answers: <store-check file="PATH"> holding
// a <finding line="L" column="C" path="Group/Name" code="0x..." desc="..."/>
// for each value outside its schema or name a closed group does not
// declare, and a <schema-error desc="..."/> for a schema file that cannot be
// read. A store that does not exist yet holds the factory defaults, which
// fit. Not one of the module's calls: for management tools.
QXAPI_EXPORT uint32_t QX_CheckStore(QxHandle sessionHandle, char* answer, uint32_t* answerLength);

// What QX_RepairStore does about a damaged journal beside the store.
#define QX_REPAIR_CHECK 0u               // nothing: the answer says what is damaged
#define QX_REPAIR_KEEP_GOOD_RECORDS 1u   // keep the records before the damage
#define QX_REPAIR_DISCARD_JOURNAL 2u     // keep none of the journal's records
// Carries out the user's decision on a damaged journal: the damaged file is
// first kept aside (its name + ".damaged-" and the UTC time), then the
// journal is written anew. The answer, as QX_DoActionA's, is
// <wap-provisioningdoc> holding the warnings, then <repair action="..."
// kept="N" copy="PATH"/>. QX_REPAIR_CHECK answers QxResultJournalDamaged
// when there is damage, and every choice answers 0 when there is none. A
// store that does not parse is left as it is (QxResultStoreMalformed). Not
// one of the module's calls: for management tools.
QXAPI_EXPORT uint32_t QX_RepairStore(QxHandle sessionHandle, uint32_t choice, char* answer,
                                     uint32_t* answerLength);

// Says that the next Set of the session (QX_DoActionA "Set" or a
// configuration file, not a dry run) comes from a remote requester with a
// request id: the change's history entry records them as its origin, in the
// same durable write as the Set, and the history can then be searched by
// request id, so that a request delivered twice is applied once. Each is at
// most QX_ORIGIN_MAX_LENGTH bytes of text without control characters; two
// empty strings take back an origin not used yet. The Set uses the origin
// up, whatever its result. Not one of the module's calls: for the fleet
// agent and other local programs that relay requests.
#define QX_ORIGIN_MAX_LENGTH 256u
QXAPI_EXPORT uint32_t QX_SetRequestOrigin(QxHandle sessionHandle, const char* requester,
                                          const char* requestId);

// The message of a result code, or "Unknown result code" for a value outside
// the table. Never null; the text is static.
QXAPI_EXPORT const char* QX_GetResultMessage(uint32_t result);
// The code's name as in the table above ("QxResultNotFound"), or null.
QXAPI_EXPORT const char* QX_GetResultName(uint32_t result);

// The bits of actionArgument. Any other bit set is refused with
// QxResultUnsupportedFlags.
#define QX_FLAG_DRY_RUN 0x00000001u  // a Set is checked and answered, nothing stored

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
// libqxapi.so writes the answer's size with its terminator through
// answerLength; when that exceeds the capacity nothing is written to answer,
// nothing is applied, and the result is QxResultAnswerTooSmall.
QXAPI_EXPORT uint32_t QX_DoActionA(QxHandle sessionHandle, const void* reserved1,
                                   const char* action, const char* request, char* answer,
                                   uint32_t* answerLength, uint32_t reserved2,
                                   uint32_t actionArgument, uint32_t reserved3);
// Carries out a configuration-from-file request; the answer as above.
// libqxapi.so reads a Set document from the file named by configText1 and
// applies it; configText2 names a file that receives the answer as well, or
// is empty.
QXAPI_EXPORT uint32_t QX_DoConfigFromFileA(QxHandle sessionHandle, const char* configText1,
                                           const char* configText2, char* answer,
                                           uint32_t* answerLength, uint32_t actionArgument);

#ifdef __cplusplus
}
#endif
