// Documents in files: LoadFile reads a whole file straight into the block the
// parser cuts it in, so a load copies the text no more often than ParseText
// of a text in memory does; SaveFile writes what WriteText gives, in place or
// atomically (a new file beside the old, flushed, then renamed over it).
//
// The parser cuts its text where it stands, so after a failed parse the
// bytes before the error no longer say where the lines were: the line and
// column are counted on a second read of the file, on the failure path only.
// Every file call goes through platform/file_system.h and its fault switch.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_system.h"
#include "platform/local_alloc.h"
#include "platform/memory.h"
#include "xml/document.h"
#include "xml/file.h"

namespace {

// A document's text and the two terminators after it fit one block.
constexpr uint64_t kLargestText = 0xFFFFFF00u - 2;

// Bytes read at a time from a file with no size to go by (a pipe).
constexpr uint32_t kReadPiece = 64 * 1024;

const char* const kStatusTexts[] = {
    "",
    "cannot open the file",
    "cannot read the file",
    "the file is too large for a document",
    "the file holds a zero byte, which XML text never does (is it UTF-16?)",
    "the text does not parse",
    "out of memory",
    "the document has no root element",
    "cannot create the file",
    "cannot write the file",
    "cannot flush the file to the device",
    "cannot replace the file",
    "the file was replaced, but its folder could not be flushed to the device",
};
static_assert(sizeof kStatusTexts / sizeof kStatusTexts[0] == FileFolderFlushFailed + 1,
              "every status has its text");

FileResult Result(const char* path, FileStatus status, int systemError) {
  return FileResult{status, systemError, path, 0, 0};
}

// Line and column of offset, counted from 1, in the first bytes of text.
void LineAndColumn(const char* text, uint64_t offset, uint32_t* line, uint32_t* column) {
  uint32_t lines = 1;
  uint64_t lineStart = 0;
  for (uint64_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++lines;
      lineStart = i + 1;
    }
  }
  *line = lines;
  *column = static_cast<uint32_t>(offset - lineStart + 1);
}

// The same, on a fresh read of the file; 0 and 0 when it cannot be read or
// has become shorter than offset.
void CountLinesAgain(const char* path, uint64_t offset, uint32_t* line, uint32_t* column) {
  *line = 0;
  *column = 0;
  FileHandle file;
  if (FileOpenForReading(path, &file) != 0) return;
  char piece[4096];
  uint64_t seen = 0;
  uint64_t lineStart = 0;
  uint32_t lines = 1;
  while (seen < offset) {
    size_t count = 0;
    uint64_t want = offset - seen < sizeof piece ? offset - seen : sizeof piece;
    if (FileRead(file, piece, static_cast<size_t>(want), &count) != 0 || count == 0) break;
    for (size_t i = 0; i < count; ++i) {
      if (piece[i] == '\n') {
        ++lines;
        lineStart = seen + i + 1;
      }
    }
    seen += count;
  }
  FileClose(file);
  if (seen < offset) return;
  *line = lines;
  *column = static_cast<uint32_t>(offset - lineStart + 1);
}

// The whole file into one block, with two bytes kept after it for the
// terminators. A regular file's block is sized to it, with one byte to spare
// so that the end of the file is seen without growing; a file longer than it
// said, or one that says nothing (a pipe), grows the block by doubling.
FileStatus ReadWhole(FileHandle file, XmlBlock** text, uint64_t* length, int* systemError) {
  uint64_t size = 0;
  bool regular = false;
  if ((*systemError = FileMeasure(file, &size, &regular)) != 0) return FileReadFailed;
  if (size > kLargestText) {
    *systemError = EFBIG;
    return FileTooLarge;
  }
  uint64_t want = regular ? size + 3 : kReadPiece;
  XmlBlock* block = nullptr;
  uint64_t room = 0;  // bytes of the block the file may fill
  uint64_t used = 0;
  for (;;) {
    if (used == room) {
      if (block != nullptr) {
        if (room >= kLargestText) {
          LocalFree(block);
          *systemError = EFBIG;
          return FileTooLarge;
        }
        want = room * 2 > kLargestText ? kLargestText + 2 : room * 2 + 2;
      }
      XmlBlock* grown = XmlDocument::NewBlock(static_cast<uint32_t>(want));
      if (grown == nullptr) {
        LocalFree(block);
        *systemError = ENOMEM;
        return FileOutOfMemory;
      }
      if (block != nullptr) {
        std::memcpy(grown + 1, block + 1, static_cast<size_t>(used));
        LocalFree(block);
      }
      block = grown;
      room = uint64_t{block->capacity} - 2;
      if (room > kLargestText + 1) room = kLargestText + 1;
    }
    size_t count = 0;
    char* storage = reinterpret_cast<char*>(block + 1);
    *systemError = FileRead(file, storage + used, static_cast<size_t>(room - used), &count);
    if (*systemError != 0) {
      LocalFree(block);
      return FileReadFailed;
    }
    if (count == 0) break;
    used += count;
  }
  if (used > kLargestText) {
    LocalFree(block);
    *systemError = EFBIG;
    return FileTooLarge;
  }
  *text = block;
  *length = used;
  return FileOk;
}

std::atomic<uint32_t> temporaryNumber{0};

}  // namespace

const char* GetFileStatusText(FileStatus status) {
  return status <= FileFolderFlushFailed ? kStatusTexts[status] : "unknown file status";
}

const char* FileResult::Message(const XmlDocument& document) const {
  return status == FileNotParsed ? document.GetErrorText() : GetFileStatusText(status);
}

// The text goes where ParseText would copy it: the first block of the string
// chain, followed by its terminator and one more zero, with the record chain
// started at the text's size.
FileResult XmlDocument::LoadFile(const char* path) {
  Reset();
  if (path == nullptr) return Result(path, FileOpenFailed, EINVAL);
  FileHandle file;
  if (int error = FileOpenForReading(path, &file)) return Result(path, FileOpenFailed, error);
  XmlBlock* block = nullptr;
  uint64_t length = 0;
  int error = 0;
  FileStatus status = ReadWhole(file, &block, &length, &error);
  int closeError = FileClose(file);
  if (status == FileOk && closeError != 0) {
    LocalFree(block);
    status = FileReadFailed;
    error = closeError;
  }
  if (status != FileOk) return Result(path, status, error);

  char* text = reinterpret_cast<char*>(block + 1);
  if (const void* zero = std::memchr(text, 0, static_cast<size_t>(length))) {
    FileResult result = Result(path, FileZeroByte, 0);
    LineAndColumn(text, static_cast<uint64_t>(static_cast<const char*>(zero) - text), &result.line,
                  &result.column);
    LocalFree(block);
    return result;
  }
  text[length] = 0;
  text[length + 1] = 0;
  block->used = static_cast<uint32_t>(length + 2);
  stringBlocks = block;
  recordBlocks = NewBlock(static_cast<uint32_t>(length + 1), MemoryOptional);
  if (ScanDocument()) return Result(path, FileOk, 0);
  if (lastError == ParseErrorOutOfMemory) return Result(path, FileOutOfMemory, ENOMEM);
  FileResult result = Result(path, FileNotParsed, 0);
  CountLinesAgain(path, textOffset, &result.line, &result.column);
  return result;
}

// Both ways end the text with the layout's line break, as a text file ends.
FileResult XmlDocument::SaveFile(const char* path, SaveMode mode) {
  if (path == nullptr) return Result(path, FileCreateFailed, EINVAL);
  if (root == nullptr) return Result(path, FileNoRoot, 0);
  uint32_t length = 0;
  const char* text = WriteText(&length, 0);
  if (text == nullptr) return Result(path, FileOutOfMemory, ENOMEM);
  const char* lineBreak = (formatFlags & FormatCrLf) != 0 ? "\r\n" : "\n";

  if (mode == SaveInPlace) {
    FileHandle file;
    if (int error = FileCreate(path, FileTruncate, &file)) return Result(path, FileCreateFailed, error);
    int error = FileWrite(file, text, length);
    if (error == 0) error = FileWrite(file, lineBreak, std::strlen(lineBreak));
    int closeError = FileClose(file);
    if (error == 0) error = closeError;
    return Result(path, error == 0 ? FileOk : FileWriteFailed, error);
  }

  // PATH.PID.N.tmp: another process, or another save in this one, takes
  // another name; one left by a crash is stepped over.
  size_t pathLength = std::strlen(path);
  char* temporary = static_cast<char*>(MemoryAllocate(pathLength + 32));
  if (temporary == nullptr) return Result(path, FileOutOfMemory, ENOMEM);
  FileHandle file;
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    std::snprintf(temporary, pathLength + 32, "%s.%u.%u.tmp", path, FileProcessNumber(),
                  temporaryNumber.fetch_add(1));
    error = FileCreate(temporary, FileExclusive, &file);
  }
  if (error != 0) {
    MemoryFree(temporary);
    return Result(path, FileCreateFailed, error);
  }
  FileStatus status = FileOk;
  if ((error = FileTakeModeOf(file, path)) != 0) {
    status = FileCreateFailed;
  } else if ((error = FileWrite(file, text, length)) != 0 ||
             (error = FileWrite(file, lineBreak, std::strlen(lineBreak))) != 0) {
    status = FileWriteFailed;
  } else if ((error = FileFlush(file)) != 0) {
    status = FileFlushFailed;
  }
  int closeError = FileClose(file);
  if (status == FileOk && closeError != 0) {
    status = FileWriteFailed;
    error = closeError;
  }
  if (status == FileOk && (error = FileReplace(temporary, path)) != 0) status = FileRenameFailed;
  if (status != FileOk) {
    FileRemove(temporary);
    MemoryFree(temporary);
    return Result(path, status, error);
  }
  MemoryFree(temporary);
  if ((error = FileFlushFolderOf(path)) != 0) return Result(path, FileFolderFlushFailed, error);
  return Result(path, FileOk, 0);
}
