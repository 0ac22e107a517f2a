// The Get tables against the plain scan they replace: on generated stores,
// with duplicate keys and nested groups, every generated Get answers the
// same through the tables (kept across requests, as the store keeps them)
// as through the walk without them.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "service/provisioning.h"
#include "xml/document.h"

namespace {

std::string Key(std::mt19937& random, const char* prefix) {
  // Few distinct keys, so that duplicates and misses are common.
  return prefix + std::to_string(random() % 6);
}

void AddGroup(std::mt19937& random, std::string* text, int depth) {
  *text += "<characteristic type=\"" + Key(random, "T") + "\">";
  int children = static_cast<int>(random() % 6);
  for (int i = 0; i < children; ++i) {
    if (depth < 3 && random() % 3 == 0) {
      AddGroup(random, text, depth + 1);
    } else {
      *text += "<parm name=\"" + Key(random, "n") + "\" value=\"v" + std::to_string(random() % 1000) +
               "\" datatype=\"string\"/>";
    }
  }
  *text += "</characteristic>";
}

void AddQuery(std::mt19937& random, std::string* text, int depth) {
  switch (random() % 4) {
    case 0:
      *text += "<parm-query name=\"" + Key(random, "n") + "\"/>";
      break;
    case 1:
      *text += "<characteristic-query type=\"" + Key(random, "T") + "\"" +
               (random() % 2 ? " recursive=\"false\"" : "") + "/>";
      break;
    default: {
      *text += "<characteristic type=\"" + Key(random, "T") + "\">";
      int children = static_cast<int>(random() % 4);
      for (int i = 0; i < children && depth < 4; ++i) AddQuery(random, text, depth + 1);
      *text += "</characteristic>";
    }
  }
}

std::string Answer(const std::string& request, XmlDocument* store, StoreIndex* index) {
  XmlDocument document;
  if (!document.ParseText(request.c_str())) return "unparsed";
  ApplyRequest(&document, store, RequestGet, index);
  uint32_t length = 0;
  const char* text = document.WriteText(&length, 0);
  return text != nullptr ? std::string(text, length) : "unwritten";
}

TEST(ProvisioningOracle, TablesAnswerAsThePlainScan) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string storeText = "<wap-provisioningdoc>";
    int groups = static_cast<int>(random() % 8);
    for (int i = 0; i < groups; ++i) AddGroup(random, &storeText, 0);
    storeText += "</wap-provisioningdoc>";
    XmlDocument store;
    ASSERT_TRUE(store.ParseText(storeText.c_str())) << storeText;
    StoreIndex index;
    for (int query = 0; query < 10; ++query) {
      std::string request = "<wap-provisioningdoc>";
      int parts = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < parts; ++i) AddQuery(random, &request, 0);
      request += "</wap-provisioningdoc>";
      ASSERT_EQ(Answer(request, &store, &index), Answer(request, &store, nullptr))
          << "store: " << storeText << "\nrequest: " << request;
    }
  }
}

}  // namespace
