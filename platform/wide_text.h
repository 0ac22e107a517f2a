// Wide text at the module's edges: 16-bit UTF-16 text (char16_t, as on the
// device and in Java) to and from narrow text in the current C locale, the way
// wcstombs and mbstowcs convert it. A surrogate pair travels as one character,
// so a UTF-8 locale carries any character and the "C" locale only ASCII. A text
// that cannot be converted whole is refused, never cut short. Nothing here
// calls setlocale: the locale belongs to the process that loaded the module.
#pragma once

#include <cstddef>

// One UTF-16 unit: the type of the module's wide text (KestroWideChar), which
// on Windows is the system's own wchar_t.
#ifdef _WIN32
using WideChar = wchar_t;
#else
using WideChar = char16_t;
#endif

// Units before the terminator.
size_t WideTextLength(const WideChar* text);

// Bytes that hold the narrow form of any wide text of `length` units and its
// terminator in the current locale; 0 when that count does not fit a size_t.
size_t NarrowBytesFor(size_t length);

// Writes the narrow form of `wide` and its terminator into `narrow`, which has
// `capacity` bytes. False when a character (or a lone surrogate) has no narrow
// form in the locale or the text does not fit; `narrow` then holds an empty
// text when capacity is not 0.
bool WideToNarrow(const WideChar* wide, char* narrow, size_t capacity);

// Units the wide form of `narrow` takes, terminator excluded. False when the
// text is not valid in the current locale.
bool MeasureNarrow(const char* narrow, size_t* units);

// Writes the wide form of `narrow` and its terminator into `wide`, which has
// `capacity` units. False when the text is not valid in the locale or does not
// fit; `wide` then holds an empty text when capacity is not 0.
bool NarrowToWide(const char* narrow, WideChar* wide, size_t capacity);
