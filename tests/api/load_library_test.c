/* KestroApi.dll as a Windows program in C uses it: loaded with LoadLibraryW,
 * every export found with GetProcAddress, and a Set, a Get and the retry
 * after a too-small buffer made through the wide functions. The answers come
 * from whichever QXAPI.DLL the loader finds beside the program, with its
 * store (QXAPI_STORE) in a folder of its own under the temporary folder,
 * removed at the end.
 *
 *   load_library_test [TEXT-IN-GET-ANSWER]
 *
 * Prints one line per failed check and a closing count; exits 0 only when all
 * passed. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "api/kestro_api.h"

typedef ResultCode(KESTRO_CALL* WideCall)(const KestroWideChar*, KestroWideChar*, uint32_t*,
                                          uint32_t);

static const char* const kExports[] = {
    "KestroGetA",
    "KestroSetA",
    "KestroConfigFromFileA",
    "Uninit",
    "KestroGetW",
    "KestroSetW",
    "KestroConfigFromFileW",
    "Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroGet",
    "Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroSet",
    "Java_com_tavrel_devicemanagement_orvex_KestroApi_KestroConfigFromFile",
};

/* GetProcAddress's answer, to be cast to the export's own type; GCC lets any
 * function pointer pass through void (*)(void). */
typedef void (*AnyFunction)(void);
static AnyFunction Find(HMODULE module, const char* name) {
  return (AnyFunction)GetProcAddress(module, name);
}

static int passed = 0;
static int failed = 0;

static void Check(int condition, int line, const char* what) {
  if (condition) {
    passed++;
  } else {
    failed++;
    printf("load_library_test.c:%d: failed: %s\n", line, what);
  }
}
#define CHECK(condition) Check((condition) != 0, __LINE__, #condition)

/* The argument as wide text; requests are ASCII, so any code page will do. */
static KestroWideChar* Wide(const char* text) {
  size_t length = strlen(text);
  KestroWideChar* wide = (KestroWideChar*)calloc(length + 1, sizeof(KestroWideChar));
  if (wide != NULL) mbstowcs(wide, text, length + 1);
  return wide;
}

static const char kSetRequest[] =
    "<wap-provisioningdoc><characteristic type=\"Display\">"
    "<parm name=\"Brightness\" value=\"7\"/></characteristic></wap-provisioningdoc>";
static const char kGetRequest[] =
    "<wap-provisioningdoc><characteristic type=\"Display\">"
    "<parm-query name=\"Brightness\"/></characteristic></wap-provisioningdoc>";

/* A new folder under the temporary folder for the store, named in QXAPI_STORE
 * (through the C runtime, whose environment the library reads). */
static int MakeStoreFolder(char* folder, size_t size, char* store, size_t storeSize) {
  char temporary[MAX_PATH];
  DWORD length = GetTempPathA(sizeof temporary, temporary);
  if (length == 0 || length >= sizeof temporary) return 0;
  snprintf(folder, size, "%skestro-load-library-%lu-%lu", temporary, GetCurrentProcessId(),
           GetTickCount());
  snprintf(store, storeSize, "%s\\settings.xml", folder);
  return CreateDirectoryA(folder, NULL) && _putenv_s("QXAPI_STORE", store) == 0;
}

/* Everything the store left in its folder, then the folder. */
static int RemoveStoreFolder(const char* folder) {
  char pattern[MAX_PATH + 4];
  snprintf(pattern, sizeof pattern, "%s\\*", folder);
  WIN32_FIND_DATAA entry;
  HANDLE search = FindFirstFileA(pattern, &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      char path[2 * MAX_PATH];
      if (strcmp(entry.cFileName, ".") == 0 || strcmp(entry.cFileName, "..") == 0) continue;
      snprintf(path, sizeof path, "%s\\%s", folder, entry.cFileName);
      if (!DeleteFileA(path)) printf("cannot delete %s: error %lu\n", path, GetLastError());
    } while (FindNextFileA(search, &entry));
    FindClose(search);
  }
  return RemoveDirectoryA(folder);
}

int main(int argc, char** argv) {
  const char* expected = argc > 1 ? argv[1] : NULL;
  char folder[MAX_PATH + 64];
  char store[MAX_PATH + 80];
  if (!MakeStoreFolder(folder, sizeof folder, store, sizeof store)) {
    printf("no folder for the store: error %lu\n", GetLastError());
    printf("0 passed, 1 failed\n");
    return 1;
  }

  HMODULE module = LoadLibraryW(L"KestroApi.dll");
  if (module == NULL) {
    printf("LoadLibraryW(KestroApi.dll) failed: error %lu\n", GetLastError());
    printf("0 passed, 1 failed\n");
    return 1;
  }
  for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {
    AnyFunction function = Find(module, kExports[i]);
    if (function == NULL) printf("no export %s\n", kExports[i]);
    CHECK(function != NULL);
  }
  WideCall get = (WideCall)Find(module, "KestroGetW");
  WideCall set = (WideCall)Find(module, "KestroSetW");
  void(KESTRO_CALL * uninit)(void) = (void(KESTRO_CALL*)(void))Find(module, "Uninit");

  KestroWideChar* setText = Wide(kSetRequest);
  KestroWideChar* getText = Wide(kGetRequest);
  if (get != NULL && set != NULL && uninit != NULL && setText != NULL && getText != NULL) {
    KestroWideChar answer[256];
    uint32_t length = 256;
    ResultCode result = set(setText, answer, &length, 0);
    if (result != 0) printf("KestroSetW: 0x%08X\n", (unsigned)result);
    CHECK(result == 0);

    /* One character holds only the terminator: every answer needs a retry. */
    KestroWideChar tiny[1] = {0x5A5A};
    length = 1;
    result = get(getText, tiny, &length, 0);
    CHECK(result == ResultBufferTooSmall);
    CHECK(length > 1);
    CHECK(tiny[0] == 0x5A5A);

    KestroWideChar* retry = (KestroWideChar*)malloc(length * sizeof(KestroWideChar));
    uint32_t capacity = length;
    if (retry != NULL) {
      result = get(getText, retry, &length, 0);
      if (result != 0) printf("KestroGetW retried: 0x%08X\n", (unsigned)result);
      CHECK(result == 0);
      CHECK(length == capacity);
      CHECK(wcslen(retry) > 0 && wcslen(retry) < capacity);
      if (expected != NULL) {
        KestroWideChar* text = Wide(expected);
        printf("answer: %ls\n", retry);
        CHECK(text != NULL && wcsstr(retry, text) != NULL);
        free(text);
      }
      free(retry);
    }
    uninit();
  } else {
    CHECK(!"the wide functions and Uninit are found and the requests converted");
  }
  free(setText);
  free(getText);
  CHECK(FreeLibrary(module));
  CHECK(RemoveStoreFolder(folder));
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
