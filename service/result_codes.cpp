// Result codes: the name and message of each code of the table in
// platform/qxapi.h, for answers and for every caller that shows a code.
#include "platform/qxapi.h"

namespace {

#define QX_RESULT_MESSAGE_ROW(name, value, message) {value, #name, message},
struct ResultRow {
  uint32_t value;
  const char* name;
  const char* message;
};
const ResultRow kResults[] = {QX_RESULT_TABLE(QX_RESULT_MESSAGE_ROW)};
#undef QX_RESULT_MESSAGE_ROW
const ResultRow* FindResult(uint32_t result) {
  for (const ResultRow& row : kResults)
    if (row.value == result) return &row;
  return nullptr;
}

}  // namespace

const char* QX_GetResultMessage(uint32_t result) {
  const ResultRow* row = FindResult(result);
  return row != nullptr ? row->message : "Unknown result code";
}

const char* QX_GetResultName(uint32_t result) {
  const ResultRow* row = FindResult(result);
  return row != nullptr ? row->name : nullptr;
}
