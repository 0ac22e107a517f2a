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
