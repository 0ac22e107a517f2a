// Schema: what each setting of the store may hold, read from schema
// documents (the one compiled in beside the factory defaults, and the
// schema.d files of device builders). A schema is a tree of groups that
// mirrors the store's characteristics; each group holds the settings it
// declares and says whether names it does not declare may be created.
//
// The checks a Set's values pass live here too, so that the provisioning
// walk, the store check and the description of a setting read one rule.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct XmlNode;

// The stored datatype; a kind refines string and is stored as string.
enum SchemaDatatype { SchemaString, SchemaInteger, SchemaBoolean };
enum SchemaKind { SchemaPlain, SchemaIpv4, SchemaHostname, SchemaUrl };

struct SchemaSetting {
  std::string name;
  SchemaDatatype datatype = SchemaString;
  SchemaKind kind = SchemaPlain;
  bool hasDefault = false;
  std::string defaultValue;
  bool hasRange = false;  // integers: minimum and maximum both given
  int64_t minimum = 0;
  int64_t maximum = 0;
  std::string unit;                  // integers: "seconds", "percent", ...
  std::vector<std::string> choices;  // strings: empty, or every value allowed
  uint32_t maxLength = 0;            // strings: in characters; 0 for no limit
  bool readOnly = false;
  bool secret = false;
  std::string description;
  std::string source;  // the document that declared it, for messages
};

struct SchemaGroup {
  std::string type;
  bool open = false;  // new settings and groups may be created in it
  std::string description;
  std::string source;
  std::vector<SchemaSetting> settings;  // in the order declared
  std::vector<SchemaGroup> groups;

  const SchemaSetting* FindSetting(const char* name) const;
  const SchemaGroup* FindGroup(const char* type) const;
};

// Every schema document read, merged: a later document adds groups and
// settings to the groups of earlier ones, and may not declare again what
// they declared. The root stands for the store's root and is open.
struct Schema {
  SchemaGroup root;
  // A schema file that could not be read, as "FILE:LINE:COLUMN: message";
  // empty when every file was read. Its content is in no group.
  std::string broken;

  Schema() { root.open = true; }
};

// Where the elements of a parsed text stand in it, for messages: the
// document library keeps no positions, so the start tags are counted in
// the text, the parser making one element per start tag in text order.
struct ElementPositions {
  const char* text = nullptr;
  std::vector<size_t> offsets;                       // of each start tag
  std::unordered_map<const XmlNode*, size_t> order;  // element -> its start tag

  // text: what root's document was parsed from, kept by the caller.
  void Number(const char* text, const XmlNode* root);
  std::string Of(const XmlNode* node) const;  // "LINE:COLUMN", from 1
};
// "LINE:COLUMN" of a byte offset; lines end at line feeds.
std::string LineColumn(const char* text, size_t offset);

// Name of the datatype as the store and the answers write it, and of a kind.
const char* SchemaDatatypeName(SchemaDatatype datatype);
const char* SchemaKindName(const SchemaSetting& setting);  // "ipv4", or the datatype

// Adds the schema document text (named source in messages) to schema, all
// or nothing. On failure returns false with "LINE:COLUMN: message" in *error.
// Throws std::bad_alloc when memory runs out, as the service's strings do.
bool ReadSchemaText(const char* text, const std::string& source, Schema* schema, std::string* error);

// The compiled-in schema document and its reading: the first call parses it.
extern const char kBuiltInSchema[];
const Schema& BuiltInSchema();

// Checks value against setting. On success returns 0 and the value to
// store in *stored (booleans canonical as "true" or "false"); otherwise a
// result code (QxResultWrongType, QxResultOutOfRange, ...) and, in *detail,
// words that say what fits ("Brightness is from 0 to 100 percent").
uint32_t CheckSchemaValue(const SchemaSetting& setting, const char* value, std::string* stored,
                          std::string* detail);

// A boolean value in any accepted spelling (true/false, 1/0, yes/no, any
// case) as "true" or "false"; null for anything else.
const char* CanonicalBoolean(const char* value);

// Whether text is UTF-8 that XML 1.0 can carry: returns 0, or
// QxResultInvalidUtf8 / QxResultForbiddenCharacter with *detail saying what
// and at which byte. The references the parser could not decode to a
// character (zero, surrogates, beyond U+10FFFF) arrive here as the byte
// forms ReadCharacterReference gives them and count as forbidden characters.
uint32_t CheckXmlText(const char* text, std::string* detail);

// text with each byte sequence that CheckXmlText refuses replaced by U+FFFD,
// so that an answer can name what was refused and stay readable.
std::string SanitizedXmlText(const char* text);

// The names among candidates closest to wanted, as suggestions for a
// mistyped name: those at the smallest edit distance (a swap of two
// neighbours counts one, a change of case alone less than any other edit),
// when that distance is small for the name's length. Empty when none is close.
std::vector<std::string> ClosestNames(const std::string& wanted, const std::vector<std::string>& candidates);
// "did you mean A or B?" for ClosestNames' answer; empty for none.
std::string SuggestionText(const std::vector<std::string>& names);
