// Text place: lines counted from the start of the text on every call; the
// callers are error paths, each asking once.
#include "service/text_place.h"

TextPlace PlaceInText(const char* text, size_t offset) {
  TextPlace place{1, 1};
  for (size_t i = 0; i < offset && text[i] != '\0'; ++i) {
    if (text[i] == '\n') {
      ++place.line;
      place.column = 1;
    } else {
      ++place.column;
    }
  }
  return place;
}
