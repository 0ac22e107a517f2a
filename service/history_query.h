// The history as a provisioning query, for applications and the Java
// bridge: a Get request whose root holds only history elements,
//
//   <wap-provisioningdoc>
//     <history [after="SEQ"] [limit="N"] [path="Group/Name"]
//              [requester="R" request-id="I"]/>
//   </wap-provisioningdoc>
//
// is answered with each history element filled in:
//
//   <wap-provisioningdoc>
//     <history current="57" oldest="12">
//       [<history-note desc="the history was set aside at ..."/>]
//       <change .../> ...
//     </history>
//   </wap-provisioningdoc>
//
// current is the store's sequence, oldest the oldest entry still kept; the
// changes (service/change_entry.h, oldest first) are those after SEQ (all
// without it), only the ones that touched path or a setting below it, only
// the one of that origin, and of those the last N. A history-note says
// what a reader should know: a history set aside (when, why, where the old
// one is kept) or damage not yet set aside.
#pragma once

#include <cstdint>

#include "service/answer.h"
#include "xml/document.h"

namespace kestro {
namespace detail {

// Whether request is a history query (root checked by the caller).
bool IsHistoryQuery(const XmlDocument& request);
// Answers it into target; a result code as QX_DoActionA returns.
uint32_t AnswerHistoryQuery(const XmlDocument& request, const AnswerTarget& target);

}  // namespace detail
}  // namespace kestro
