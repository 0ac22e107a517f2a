// The built-in schema and the factory defaults beside it, and the schema's
// own checks as tables: every default setting is described, with the
// datatype and default the defaults give it, and the checks that Sets,
// schema files and the store check share say what they should.
#include <gmock/gmock.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/qxapi.h"
#include "service/schema.h"
#include "service/settings_store.h"
#include "xml/document.h"

namespace {

// Returns the value of the first attribute with exactly this name, or null when the node has none.
// CompareDefaults builds strings from the result, so each group of the defaults must carry a type
// and each setting a name.
const char* AttributeOf(const XmlNode* node, const char* name) {
  for (const XmlAttribute* a = node->firstAttribute; a != nullptr; a = a->next)
    if (strcmp(a->name, name) == 0) return a->value;
  return nullptr;
}

// Every setting of the defaults below node against the schema group.
void CompareDefaults(const XmlNode* node, const SchemaGroup& group, const std::string& path,
                     std::set<std::string>* seen) {
  // Walks the two trees in step. A characteristic leads one level down in both, with a slash added
  // to the path; each other child counts as a setting.
  for (const XmlNode* child = node->firstChild; child != nullptr; child = child->nextSibling) {
    if (strcmp(child->name, "characteristic") == 0) {
      const char* type = AttributeOf(child, "type");
      const SchemaGroup* declared = group.FindGroup(type);
      // A failed ASSERT returns from this call only: the rest of this level goes unchecked, while
      // the caller goes on with its next child. It also keeps a null group from being dereferenced
      // below.
      ASSERT_NE(declared, nullptr) << path << type << " is not in the schema";
      CompareDefaults(child, *declared, path + type + "/", seen);
      continue;
    }
    const char* name = AttributeOf(child, "name");
    std::string where = path + name;
    // Noted before the lookup, so that a setting the schema lacks also shows up in the comparison
    // of the two sets.
    seen->insert(where);
    const SchemaSetting* setting = group.FindSetting(name);
    ASSERT_NE(setting, nullptr) << where << " is not in the schema";
    EXPECT_STREQ(AttributeOf(child, "datatype"), SchemaDatatypeName(setting->datatype)) << where;
    EXPECT_TRUE(setting->hasDefault) << where;
    EXPECT_EQ(AttributeOf(child, "value"), setting->defaultValue) << where;
    EXPECT_FALSE(setting->description.empty()) << where;
  }
}

// Gathers the paths of the schema's settings that have a default, spelled as CompareDefaults
// spells them, so that the two sets can be compared directly. Settings without a default are left
// out.
void CollectDefaulted(const SchemaGroup& group, const std::string& path, std::set<std::string>* out) {
  for (const SchemaSetting& setting : group.settings)
    if (setting.hasDefault) out->insert(path + setting.name);
  for (const SchemaGroup& child : group.groups) CollectDefaulted(child, path + child.type + "/", out);
}

TEST(BuiltInSchema, DescribesEveryDefaultAsTheDefaultsHaveIt) {
  Schema schema;
  std::string error;
  ASSERT_TRUE(ReadSchemaText(kBuiltInSchema, "built-in", &schema, &error)) << error;
  XmlDocument defaults;
  defaults.options = ParseCharacterReferences;
  ASSERT_TRUE(defaults.ParseText(kFactoryDefaults));
  std::set<std::string> seen;
  CompareDefaults(defaults.root, schema.root, "", &seen);
  std::set<std::string> defaulted;
  CollectDefaulted(schema.root, "", &defaulted);
  // CompareDefaults only goes from the defaults to the schema. Equal sets cover the way back: a
  // default declared in the schema with no entry in the factory defaults fails here.
  EXPECT_EQ(seen, defaulted);
  // Two empty sets would be equal too. A known path two groups deep shows that the walk found
  // settings and went down.
  EXPECT_TRUE(seen.count("Network/WiFi/Passphrase"));
  EXPECT_TRUE(schema.root.FindGroup("Network")->FindGroup("WiFi")->FindSetting("Passphrase")->secret);
  // An open group takes names the schema does not declare, a closed one refuses them.
  EXPECT_TRUE(schema.root.FindGroup("Applications")->open);
  EXPECT_FALSE(schema.root.FindGroup("Display")->open);
}

// One value checked against one declaration. A code of 0 means the value is taken and stored is
// its normalised text; with another code stored is not looked at.
struct ValueCase {
  const char* declaration;  // a <setting> of group X
  const char* value;
  uint32_t code;
  const char* stored;
};

TEST(SchemaChecks, ValuesAgainstSettings) {
  // The declared range decides the code for a number of twenty digits, too long for 64 bits: with
  // min and max it is out of range, without them it is no integer at all. Choices are compared
  // with case, booleans without. The two accented letters take four bytes and still fit a
  // max-length of 2, since characters are counted.
  const ValueCase kCases[] = {
      {"datatype=\"boolean\"", "YES", 0, "true"},
      {"datatype=\"boolean\"", "0", 0, "false"},
      {"datatype=\"boolean\"", "y", QxResultValueMismatch, ""},
      {"datatype=\"integer\" min=\"-3\" max=\"3\"", "-3", 0, "-3"},
      {"datatype=\"integer\" min=\"-3\" max=\"3\"", "+4", QxResultOutOfRange, ""},
      {"datatype=\"integer\" min=\"-3\" max=\"3\"", "-99999999999999999999", QxResultOutOfRange, ""},
      {"datatype=\"integer\"", "99999999999999999999", QxResultValueMismatch, ""},
      {"datatype=\"integer\"", "1.5", QxResultValueMismatch, ""},
      {"datatype=\"ipv4\"", "10.0.0.255", 0, "10.0.0.255"},
      {"datatype=\"ipv4\"", "10.0.0", QxResultWrongType, ""},
      {"datatype=\"ipv4\"", "10.0.0.01", QxResultWrongType, ""},
      {"datatype=\"ipv4\"", "10.0.0.256", QxResultWrongType, ""},
      {"datatype=\"hostname\"", "a-b.example.", 0, "a-b.example."},
      {"datatype=\"hostname\"", "-a.example", QxResultWrongType, ""},
      {"datatype=\"hostname\"", "a..b", QxResultWrongType, ""},
      {"datatype=\"url\"", "mailto:x@example.org", 0, "mailto:x@example.org"},
      {"datatype=\"url\"", "http://a b", QxResultWrongType, ""},
      {"datatype=\"string\" choices=\"a|b\"", "b", 0, "b"},
      {"datatype=\"string\" choices=\"a|b\"", "B", QxResultNotAChoice, ""},
      {"datatype=\"string\" max-length=\"2\"", "\xC3\xA9\xC3\xA9", 0, "\xC3\xA9\xC3\xA9"},
      {"datatype=\"string\" max-length=\"2\"", "abc", QxResultTooLong, ""},
  };
  for (const ValueCase& c : kCases) {
    Schema schema;
    std::string error;
    // Each case gets a schema of its own with the single setting X/S, made by the real reader, so
    // the declaration's attributes are parsed as they would be from a file.
    std::string text = std::string("<kestro-schema><group type=\"X\"><setting name=\"S\" description=\"d\" ") +
                       c.declaration + "/></group></kestro-schema>";
    ASSERT_TRUE(ReadSchemaText(text.c_str(), "test", &schema, &error)) << c.declaration << ": " << error;
    std::string stored, detail;
    const SchemaSetting& setting = *schema.root.FindGroup("X")->FindSetting("S");
    EXPECT_EQ(CheckSchemaValue(setting, c.value, &stored, &detail), c.code) << c.declaration << " " << c.value;
    if (c.code == 0) EXPECT_EQ(stored, c.stored) << c.declaration << " " << c.value;
    else EXPECT_THAT(detail, ::testing::StartsWith("S ")) << c.declaration << " " << c.value;
  }
}

TEST(SchemaChecks, TextThatXmlCanCarry) {
  // Two kinds of refusal are kept apart. Bytes that decode to a code point XML cannot carry are
  // forbidden characters: F4 90 80 80 gives U+110000, one past the last. Bytes that do not decode
  // are invalid UTF-8: C1 BF spells U+007F in two bytes where one is enough, and C3 alone lacks
  // its second byte. Zero is written C0 80 because a real zero byte would end the C string.
  const struct {
    const char* text;
    uint32_t code;
  } kCases[] = {
      {"plain \t\n\r", 0},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD", 0},
      {"\x01", QxResultForbiddenCharacter},
      {"\x1F", QxResultForbiddenCharacter},
      {"\xC0\x80", QxResultForbiddenCharacter},      // a reference to zero
      {"\xED\xA0\x80", QxResultForbiddenCharacter},  // a surrogate
      {"\xF4\x90\x80\x80", QxResultForbiddenCharacter},
      {"\xEF\xBF\xBF", QxResultForbiddenCharacter},
      {"\xC1\xBF", QxResultInvalidUtf8},  // overlong
      {"\xE0\x80\xAF", QxResultInvalidUtf8},
      {"\xC3", QxResultInvalidUtf8},
      {"\x80", QxResultInvalidUtf8},
      {"\xF8\x88\x80\x80\x80", QxResultInvalidUtf8},
  };
  for (const auto& c : kCases) {
    std::string detail;
    EXPECT_EQ(CheckXmlText(c.text, &detail), c.code) << c.text;
  }
}

TEST(SchemaChecks, SuggestionsAreTheClosestNames) {
  // Whole lists are compared, so a less close name such as AutoBrightness must not come along with
  // Brightness.
  const std::vector<std::string> kNames = {"Brightness", "AutoBrightness", "BacklightTimeout", "Orientation"};
  EXPECT_EQ(ClosestNames("Brigthness", kNames), std::vector<std::string>{"Brightness"});
  EXPECT_EQ(ClosestNames("brightness", kNames), std::vector<std::string>{"Brightness"});
  EXPECT_EQ(ClosestNames("Orientaton", kNames), std::vector<std::string>{"Orientation"});
  EXPECT_TRUE(ClosestNames("Volume", kNames).empty());
  // A name that is in the list itself needs no suggestion.
  EXPECT_TRUE(ClosestNames("Brightness", kNames).empty());
  EXPECT_EQ(SuggestionText({"A", "B", "C"}), "did you mean A, B or C?");
}

}  // namespace
