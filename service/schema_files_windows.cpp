// Schema files on Windows: only the folders of KESTRO_SCHEMA_PATH
// (semicolon-separated), whose files are read in the order of their names.
// The system has no owner and mode bits to check them by; the folders are
// the caller's own choice.
#include "service/schema_files.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "service/store_file.h"

std::shared_ptr<const Schema> CurrentSchema() {
  // Never destroyed: see schema_files_posix.cpp.
  static std::mutex* mutex = new std::mutex;
  std::lock_guard<std::mutex> guard(*mutex);
  auto schema = std::make_shared<Schema>(BuiltInSchema());
  const char* list = getenv("KESTRO_SCHEMA_PATH");
  std::string paths = list != nullptr ? list : "";
  size_t start = 0;
  while (start < paths.size()) {
    size_t end = paths.find(';', start);
    if (end == std::string::npos) end = paths.size();
    std::string folder = paths.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((folder + "\\*.xml").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(entry.cFileName);
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = folder + "\\" + name;
      std::string text, error;
      if (ReadWholeFile(path, &text, nullptr) != 0) error = path + ": cannot be read";
      else if (!ReadSchemaText(text.c_str(), path, schema.get(), &error)) error = path + ":" + error;
      if (!error.empty() && schema->broken.empty()) schema->broken = error;
    }
  }
  return schema;
}
