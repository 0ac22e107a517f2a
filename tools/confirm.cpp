// Confirm: a "[y/N]" question on standard error, answered on a terminal.
#include "tools/confirm.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define STDIN_FILENO 0
#else
#include <unistd.h>
#endif

ConfirmAnswer Confirm(const char* question, bool yes) {
  if (yes) return ConfirmYes;
  if (!isatty(STDIN_FILENO)) return ConfirmNoTerminal;
  fprintf(stderr, "%s [y/N] ", question);
  fflush(stderr);
  char reply[16] = "";
  if (fgets(reply, sizeof reply, stdin) == nullptr) return ConfirmNo;
  return reply[0] == 'y' || reply[0] == 'Y' ? ConfirmYes : ConfirmNo;
}
