/* A C program that asks the device for one setting through the module.
 * Built against an installed Kestro with pkg-config:
 *
 *   cc get-setting.c $(pkg-config --cflags --libs kestro) -o get-setting
 *   ./get-setting Network/WiFi SSID
 *
 * The answer comes back as the request document with the query replaced by
 * the setting. An answer larger than the buffer is reported with the size it
 * needs, and the program asks once more with a buffer of that size. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestro_api.h"

int main(int argc, char** argv) {
  const char* group = argc > 1 ? argv[1] : "Network/WiFi";
  const char* name = argc > 2 ? argv[2] : "SSID";

  /* <characteristic type="A"><characteristic type="B">... for "A/B". The
   * names are used as they are: this example does not escape them. */
  char request[2048];
  size_t used = (size_t)snprintf(request, sizeof request, "<wap-provisioningdoc>");
  int depth = 0;
  for (const char* p = group; *p != '\0' && used < sizeof request; ++depth) {
    size_t length = strcspn(p, "/");
    used += (size_t)snprintf(request + used, sizeof request - used,
                             "<characteristic type=\"%.*s\">", (int)length, p);
    p += length;
    if (*p == '/') ++p;
  }
  if (used < sizeof request)
    used += (size_t)snprintf(request + used, sizeof request - used, "<parm-query name=\"%s\"/>",
                             name);
  while (depth-- > 0 && used < sizeof request)
    used += (size_t)snprintf(request + used, sizeof request - used, "</characteristic>");
  if (used < sizeof request)
    used += (size_t)snprintf(request + used, sizeof request - used, "</wap-provisioningdoc>");
  if (used >= sizeof request) {
    fprintf(stderr, "get-setting: the names are too long\n");
    return 2;
  }

  /* Small on purpose, so that a real answer takes the retry. */
  uint32_t capacity = 16;
  char* answer = malloc(capacity);
  uint32_t length = capacity;
  ResultCode result = answer != NULL ? KestroGetA(request, answer, &length, 0) : ResultInvalidArgument;
  if (answer != NULL && result != 0 && length > capacity) {
    capacity = length;
    free(answer);
    answer = malloc(capacity);
    length = capacity;
    result = answer != NULL ? KestroGetA(request, answer, &length, 0) : ResultInvalidArgument;
  }
  if (result != 0) {
    fprintf(stderr, "get-setting: KestroGetA failed with 0x%08X\n", (unsigned)result);
    free(answer);
    Uninit();
    return 1;
  }
  printf("%s\n", answer);
  free(answer);
  Uninit();
  return 0;
}
