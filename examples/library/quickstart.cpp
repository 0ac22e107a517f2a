/*
 * Edits one value in settings.xml, returning 1 at the first failure.
 */
#include "xml/cursor.h"

int main() {
  XmlDocument doc;
  if (!doc.LoadFile("settings.xml")) return 1;
  XmlCursor parm = XmlCursor(&doc).SelectFirstNode("//parm[@name='Timeout']");
  if (parm.GetNode() == nullptr) return 1;  // no match
  if (parm.SetValue("600") == nullptr) return 1;
  // Any earlier failure has already returned, leaving the file unwritten.
  if (!doc.SaveFile("settings.xml", SaveAtomic)) return 1;
  return 0;
}
