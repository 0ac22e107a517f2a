// Text place: the line and column of a byte of a text, for the messages that
// point a person at a store, a schema file or a request.
#pragma once

#include <cstddef>

// Both from 1; lines end at line feeds.
struct TextPlace {
  size_t line;
  size_t column;
};

// Of the byte at offset of a zero-terminated text (its end, when offset
// lies past it).
TextPlace PlaceInText(const char* text, size_t offset);
