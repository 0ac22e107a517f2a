// Schema check of a store: what a store text holds that its schema does not allow -
// values outside their setting's type, range, choices or length, and
// settings or groups that a closed group does not declare - each with the
// line and column of its element. Such values are served as they stand;
// this is how a user learns of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/schema.h"

struct SchemaFinding {
  std::string where;  // "LINE:COLUMN"
  std::string path;   // "Display/Brightness"
  uint32_t code;      // the code a Set of it would be refused with
  std::string detail;
};

// Parses text (the store file's) and checks it against schema. False with
// *error when it does not parse ("LINE:COLUMN: message"), and with *error
// empty when memory ran out for the parse.
bool CheckStoreSchema(const char* text, const Schema& schema, std::vector<SchemaFinding>* findings,
                    std::string* error);
