// The requests of the tests that count one setting up from many processes:
// a Set of Load/Counter to a value, its Get, and the value read back out of
// an answer (-1 when the answer has none).
#pragma once

#include <stdlib.h>

#include <string>

inline std::string SetCounter(int value) {
  return "<wap-provisioningdoc><characteristic type=\"Load\"><parm name=\"Counter\" value=\"" +
         std::to_string(value) + "\" datatype=\"integer\"/></characteristic></wap-provisioningdoc>";
}

constexpr char kGetCounter[] =
    "<wap-provisioningdoc><characteristic type=\"Load\"><parm-query name=\"Counter\"/></characteristic>"
    "</wap-provisioningdoc>";

inline int CounterIn(const std::string& answer) {
  size_t at = answer.find("name=\"Counter\" value=\"");
  return at == std::string::npos ? -1 : atoi(answer.c_str() + at + 22);
}
