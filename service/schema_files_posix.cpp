// Schema files on POSIX hosts: each folder and file is opened without
// following links and checked by what was opened (type, owner, mode), and
// the schema is read again only when the list of what was found changed.
#include "service/schema_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Who may own a folder and its files.
enum Owners { OwnedByRoot, OwnedByUser, OwnedByUserOrRoot };

struct SchemaFolder {
  std::string path;
  Owners owners;
};

std::vector<SchemaFolder> SchemaFolders() {
  std::vector<SchemaFolder> folders = {{"/etc/kestro/schema.d", OwnedByRoot}};
  const char* config = getenv("XDG_CONFIG_HOME");
  const char* home = getenv("HOME");
  if (config != nullptr && config[0] == '/') folders.push_back({std::string(config) + "/kestro/schema.d", OwnedByUser});
  else if (home != nullptr && home[0] == '/') folders.push_back({std::string(home) + "/.config/kestro/schema.d", OwnedByUser});
  if (const char* list = getenv("KESTRO_SCHEMA_PATH")) {
    std::string paths = list;
    size_t start = 0;
    while (start <= paths.size()) {
      size_t colon = paths.find(':', start);
      if (colon == std::string::npos) colon = paths.size();
      if (colon > start) folders.push_back({paths.substr(start, colon - start), OwnedByUserOrRoot});
      start = colon + 1;
    }
  }
  return folders;
}

// Why status may not be trusted for owners, or empty.
std::string Distrust(const struct stat& status, Owners owners, const char* what) {
  uid_t user = geteuid();
  bool ownerOk = owners == OwnedByRoot   ? status.st_uid == 0
                 : owners == OwnedByUser ? status.st_uid == user
                                         : status.st_uid == user || status.st_uid == 0;
  if (!ownerOk) {
    return std::string(what) + " is owned by user " + std::to_string(status.st_uid) + ", not by " +
           (owners == OwnedByRoot ? "root" : owners == OwnedByUser ? "the user" : "the user or root");
  }
  if ((status.st_mode & 022) != 0) return std::string(what) + " is writable by group or others";
  return std::string();
}

struct FoundFile {
  std::string path;
  std::string text;
  std::string problem;  // non-empty: not to be trusted or read
  struct stat status;
};

// One folder's files, or its problem as one entry; nothing for a folder
// that does not exist. *signature gets a line for each: what the folder and
// file checks found (the file's identity, size, times, mode and owner), not
// what reading it found, so that a listing made without reading (readTexts
// false: the cheap look every request makes) compares equal to one made
// with reading when nothing changed.
void ListFolder(const SchemaFolder& folder, bool readTexts, std::vector<FoundFile>* found, std::string* signature) {
  int fd = open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    FoundFile file{folder.path, "", std::string("cannot be opened as a folder: ") + strerror(errno), {}};
    *signature += "!" + folder.path + ":" + std::to_string(errno) + "\n";
    found->push_back(file);
    return;
  }
  struct stat status {};
  std::string problem = fstat(fd, &status) != 0 ? std::string("cannot be examined: ") + strerror(errno)
                                                 : Distrust(status, folder.owners, "the folder");
  if (!problem.empty()) {
    close(fd);
    *signature += "!" + folder.path + ":" + problem + "\n";
    found->push_back({folder.path, "", problem, {}});
    return;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name[0] != '.' && name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    FoundFile file{};
    file.path = folder.path + "/" + name;
    int fileFd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fileFd < 0) {
      file.problem = errno == ELOOP ? "is a link" : std::string("cannot be opened: ") + strerror(errno);
    } else if (fstat(fileFd, &file.status) != 0) {
      file.problem = std::string("cannot be examined: ") + strerror(errno);
    } else if (!S_ISREG(file.status.st_mode)) {
      file.problem = "is not a regular file";
    } else {
      file.problem = Distrust(file.status, folder.owners, "the file");
    }
    *signature += file.path + ":" + std::to_string(file.status.st_dev) + ":" + std::to_string(file.status.st_ino) +
                  ":" + std::to_string(file.status.st_size) + ":" + std::to_string(file.status.st_mtim.tv_sec) + "." +
                  std::to_string(file.status.st_mtim.tv_nsec) + ":" + std::to_string(file.status.st_ctim.tv_sec) +
                  "." + std::to_string(file.status.st_ctim.tv_nsec) + ":" + std::to_string(file.status.st_mode) +
                  ":" + std::to_string(file.status.st_uid) + ":" + file.problem + "\n";
    if (readTexts && fileFd >= 0 && file.problem.empty()) {
      char buffer[65536];
      ssize_t got;
      while ((got = read(fileFd, buffer, sizeof buffer)) > 0) {
        file.text.append(buffer, static_cast<size_t>(got));
        if (file.text.size() > (1u << 20)) break;
      }
      if (got < 0) file.problem = std::string("cannot be read: ") + strerror(errno);
      else if (file.text.size() > (1u << 20)) file.problem = "is larger than 1 MiB";
      else if (file.text.find('\0') != std::string::npos) file.problem = "holds a zero byte";
    }
    if (fileFd >= 0) close(fileFd);
    found->push_back(std::move(file));
  }
  closedir(dir);
}

// The schema last read and the listing it was read from. Invariant: when
// schema is set, it is what the files of signature give. Made once and never
// destroyed, so that no thread still serving a request meets it destroyed at
// the process's exit.
struct SchemaCache {
  std::mutex mutex;
  std::string signature;
  std::shared_ptr<const Schema> schema;
};

SchemaCache& TheSchemaCache() {
  static SchemaCache* cache = new SchemaCache;
  return *cache;
}

}  // namespace

// Every request looks at the folders and their files (opened and checked,
// not read); the files are read, and the schema made again, only when that
// listing differs from the one the kept schema was read with.
std::shared_ptr<const Schema> CurrentSchema() {
  std::vector<FoundFile> files;
  std::string signature;
  std::vector<SchemaFolder> folders = SchemaFolders();
  for (const SchemaFolder& folder : folders) ListFolder(folder, false, &files, &signature);
  SchemaCache& cache = TheSchemaCache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  if (cache.schema != nullptr && signature == cache.signature) return cache.schema;
  // Read with the listing taken as they are read: the two agree.
  files.clear();
  signature.clear();
  for (const SchemaFolder& folder : folders) ListFolder(folder, true, &files, &signature);
  auto schema = std::make_shared<Schema>(BuiltInSchema());
  for (const FoundFile& file : files) {
    std::string error;
    if (!file.problem.empty()) {
      error = file.path + ": " + file.problem;
    } else if (!ReadSchemaText(file.text.c_str(), file.path, schema.get(), &error)) {
      error = file.path + ":" + error;
    }
    if (!error.empty() && schema->broken.empty()) schema->broken = error;
  }
  cache.signature = signature;
  cache.schema = schema;
  return schema;
}
