// The document library in one program: load a file, walk it with a cursor,
// run path queries, insert at each of the five positions, remove and copy
// from the parent, write it back.
// docs/library.md goes through it step by step.
//
//   walkthrough [FILE]      (FILE defaults to settings.xml)
#include <cstdio>
#include <cstring>

#include "xml/cursor.h"
#include "xml/document.h"
#include "xml/nodelist.h"
#include "xpath/query.h"

// Where a cursor stands: the element's name, its "type" or "name"
// attribute, and its depth below the element the cursor was placed on.
static void Where(const char* what, const XmlCursor& cursor) {
  const char* key = cursor.GetAttributeValue("type");
  if (key == nullptr) key = cursor.GetAttributeValue("name");
  printf("%-28s <%s%s%s%s> depth %d\n", what, cursor.GetName(), key != nullptr ? " \"" : "",
         key != nullptr ? key : "", key != nullptr ? "\"" : "", cursor.GetDepth());
}

// A new <parm name=... value=...> at position, relative to where the cursor
// stands; the cursor then stands on the new element.
static bool InsertParm(XmlCursor& cursor, InsertPosition position, const char* name, const char* value) {
  return cursor.InsertElement("parm", position) && cursor.SetAttribute("name", name) != nullptr &&
         cursor.SetAttribute("value", value) != nullptr;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "settings.xml";

  // 1. Load. A file that cannot be read says why (errno); a text that does
  // not parse says what and where (line, column; lastError, textOffset).
  XmlDocument document;
  FileResult loaded = document.LoadFile(path);
  if (!loaded) {
    fprintf(stderr, "%s:%u:%u: %s%s%s\n", path, loaded.line, loaded.column, loaded.Message(document),
            loaded.systemError != 0 ? ": " : "", loaded.systemError != 0 ? strerror(loaded.systemError) : "");
    return 1;
  }

  // 2. Walk. A cursor made on the document stands on the root element, at
  // depth 0; the walk visits the subtree below it in document order.
  XmlCursor cursor(&document);
  Where("new cursor:", cursor);
  XmlCursor walker = cursor;
  if (walker.BeginWalk()) {
    WalkStep step = WalkEnter;
    while (step != WalkDone) {
      if (step == WalkEnter) printf("  %*s%s\n", 2 * (walker.GetDepth() - 1), "", walker.GetName());
      step = walker.WalkNext();
    }
  }
  Where("after the walk:", walker);  // back where BeginWalk was called

  XmlCursor moving = cursor;
  moving.MoveToFirstChild();
  Where("MoveToFirstChild:", moving);
  moving.MoveToNextSibling();
  Where("MoveToNextSibling:", moving);
  moving.MoveToFirstChild();
  Where("MoveToFirstChild:", moving);
  moving.MoveToNextSibling();
  Where("MoveToNextSibling:", moving);
  printf("  its text: %s\n", moving.GetValue() != nullptr ? moving.GetValue() : "(none)");
  printf("  MoveToNextSibling again: %s\n", moving.MoveToNextSibling() ? "moved" : "false, stays");
  moving.MoveToParent();
  Where("MoveToParent:", moving);

  // 3. Query. Paths run from the cursor's element; an absolute path from the
  // root element, which stands for the document ("/characteristic" selects
  // the root's children). SelectNodes returns a list the caller deletes;
  // SelectFirstNode a cursor on the first match, or an empty one.
  XmlNodeList* parms = cursor.SelectNodes("//parm");
  if (parms == nullptr) {
    fprintf(stderr, "path: %s\n", document.GetPathErrorText());
    return 1;
  }
  printf("//parm selects %d elements:\n", parms->GetCount());
  XmlCursor match;
  for (parms->Rewind(); parms->current != nullptr; parms->MoveNext()) {
    parms->GetCurrent(&match);
    printf("  %s\n", match.GetAttributeValue("name"));
  }
  delete parms;  // before the document goes: its cells lie in the document

  XmlCursor ssid = cursor.SelectFirstNode("characteristic/characteristic[@type='WiFi']/parm[@name='SSID']");
  if (ssid.GetNode() == nullptr) {
    fprintf(stderr, "SSID: %s\n", document.GetPathErrorText());
    return 1;
  }
  Where("SelectFirstNode:", ssid);
  XmlCursor none = cursor.SelectFirstNode("//parm[@name='Proxy']");
  printf("no match: node %s, \"%s\"\n", none.GetNode() == nullptr ? "null" : "set",
         document.GetPathErrorText());

  // 4. Edit. Each insertion puts the new element relative to the element E
  // the cursor stands on, and moves the cursor onto the new element, so a
  // copy of the cursor on E serves each time.
  XmlCursor at = ssid;
  InsertParm(at, InsertAfter, "Channel", "6");  // E's next sibling
  Where("InsertAfter:", at);
  at = ssid;
  InsertParm(at, InsertFirstSibling, "Band", "5GHz");  // first child of E's parent
  Where("InsertFirstSibling:", at);
  at = ssid;
  InsertParm(at, InsertLastSibling, "Hidden", "false");  // end of E's sibling chain
  Where("InsertLastSibling:", at);

  XmlCursor wifi = ssid;
  wifi.MoveToParent();
  at = wifi;
  at.InsertElement("characteristic", InsertFirstChild);  // E's first child, one level down
  at.SetAttribute("type", "Proxy");
  Where("InsertFirstChild:", at);
  at = wifi;
  at.InsertElement("characteristic", InsertLastChild);  // E's last child
  at.SetAttribute("type", "EAP");
  Where("InsertLastChild:", at);
  // An element holds a text or children, never both: a first child clears
  // the text.
  InsertParm(at, InsertFirstChild, "Method", "PEAP");
  Where("InsertFirstChild again:", at);

  // A sibling position is refused at depth 0: the element a cursor was
  // placed on (here the root) gets no siblings through it.
  XmlCursor top = cursor;
  printf("InsertAfter at depth 0: %s\n", top.InsertElement("parm", InsertAfter) ? "done" : "refused");

  // From the parent, the cursor staying where it is: remove a child wherever
  // it stands (below the root too), and insert a copy, which comes back.
  XmlCursor hidden = wifi.SelectFirstNode("parm[@name='Hidden']");
  printf("RemoveChild(Hidden): %s\n", wifi.RemoveChild(hidden.GetNode()) ? "removed" : "refused");
  XmlNode* copy = wifi.InsertCopyAfter(ssid, ssid.GetNode());
  XmlCursor second = ssid;
  second.MoveToNextSibling();  // the copy stands right after SSID
  second.SetAttribute("name", "SSID-5GHz");  // changes the first attribute of that name
  Where("InsertCopyAfter(SSID):", second);
  printf("  the node it returned: %s\n", second.GetNode() == copy ? "yes" : "no");
  Where("  the parent stays:", wifi);

  // 5. Write back, in the layout the parser noted: line feeds and one
  // space per level (the input used two), comments dropped.
  uint32_t length = 0;
  char* written = document.WriteText(&length, 0);
  if (written == nullptr) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  printf("%u bytes:\n%s\n", length, written);  // written belongs to the document
  return 0;
}
