// Direct answers: the Get that a program makes most, answered from the
// store's tables without parsing the request into a document, editing it
// into its answer and writing that out. Only a request text in the one
// compact shape below is taken, and only when every group and setting it
// names is in the store; the answer is then the text the general walk
// (ApplyRequest, WriteAnswer) gives, byte for byte. Everything else - other
// elements or attributes, white space, references, names or values the
// writer would escape, DeviceInfo, anything not found - is left to the walk.
//
//   <wap-provisioningdoc>ITEM+</wap-provisioningdoc>
//   ITEM: <characteristic type="KEY">ITEM+</characteristic>
//       | <parm-query name="KEY"/>
//   KEY:  one or more bytes from 0x20 to 0x7E, none of " & ' < >
#pragma once

#include <string>

#include "service/provisioning.h"
#include "xml/document.h"

// True with *answer set when text has the shape above and store (through
// index) holds all it names; false, *answer unspecified, otherwise.
bool AnswerDirectly(const char* text, const XmlDocument& store, StoreIndex* index, std::string* answer);

// Where the same answer finds the store's groups and settings when the
// store is not a document (the snapshot beside the store file,
// service/store_snapshot.h). A group is whatever group returns for a type
// under its parent (root, or a group it returned before), null when there
// is none; setting gives a setting's value and datatype, each null when the
// setting has none, or false when there is no such setting. The strings
// stay valid until the next call.
struct DirectLookup {
  void* context;
  const void* root;
  const void* (*group)(void* context, const void* parent, const char* type);
  bool (*setting)(void* context, const void* parent, const char* name, const char** value,
                  const char** datatype);
};
bool AnswerDirectlyFrom(const char* text, const DirectLookup& lookup, std::string* answer);
