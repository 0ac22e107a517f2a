// Documents in files: what XmlDocument::LoadFile and XmlDocument::SaveFile
// report. A failure of the file itself (it cannot be opened, read, written,
// flushed or renamed) is a FileStatus with the system's errno value, kept
// apart from the parser's codes: GetErrorText speaks only of a text that
// did not parse. For that case the result names the line and column too.
//
//   XmlDocument doc;
//   FileResult loaded = doc.LoadFile("settings.xml");
//   if (!loaded) fprintf(stderr, "%s:%u:%u: %s\n", loaded.path, loaded.line,
//                        loaded.column, loaded.Message(doc));
//   ...
//   if (!doc.SaveFile("settings.xml", SaveAtomic)) ...
#pragma once

#include <cstdint>

struct XmlDocument;

enum FileStatus : uint32_t {
  FileOk = 0,
  // Loading.
  FileOpenFailed = 1,   // the file cannot be opened for reading
  FileReadFailed = 2,   // reading it failed part way
  FileTooLarge = 3,     // more bytes than a document holds (4 GiB less 258)
  FileZeroByte = 4,     // it holds a zero byte, which no XML text does (UTF-16 text, say)
  FileNotParsed = 5,    // the text does not parse: lastError, GetErrorText, textOffset
  FileOutOfMemory = 6,  // memory ran out (also for a parse, lastError 11)
  // Saving.
  FileNoRoot = 7,             // the document has no root element to write
  FileCreateFailed = 8,       // the file (or the new file beside it) cannot be made
  FileWriteFailed = 9,        // writing or closing it failed
  FileFlushFailed = 10,       // its bytes could not be flushed to the device
  FileRenameFailed = 11,      // the new file could not replace the old one
  FileFolderFlushFailed = 12, // replaced, but the folder could not be flushed:
                              // the new file may not outlast a power cut
};

// How SaveFile writes.
enum SaveMode : uint32_t {
  // Truncates the file and writes into it: a failure part way, or a crash,
  // leaves it cut short. Needs no room beside it.
  SaveInPlace = 0,
  // Writes a new file beside it (PATH.PID.N.tmp, with the old file's
  // permission bits), flushes it to the device, then renames it over the old
  // one: a reader sees the old file or the new one, never a part, and after a
  // failure the old file is as it was and no new file is left.
  SaveAtomic = 1,
};

struct FileResult {
  FileStatus status;
  int systemError;   // errno value of the call that failed; 0 when none did
  const char* path;  // the caller's path, not copied
  // For FileNotParsed and FileZeroByte: where, counted from 1, the column in
  // bytes; both 0 when the file could not be read again to count them.
  uint32_t line;
  uint32_t column;

  explicit operator bool() const { return status == FileOk; }
  // The parser's message for FileNotParsed (document's GetErrorText), the
  // status text otherwise.
  const char* Message(const XmlDocument& document) const;
};

// "" for FileOk; one short line for each other status.
const char* GetFileStatusText(FileStatus status);
