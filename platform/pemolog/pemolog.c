/* Stand-in for the device's log library: one line per message on standard error.
 * Standard output belongs to the library's own printf mirror, so nothing goes there. */
#include "pemolog.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((visibility("default"))) int __p_android_log_print(int prio, const char* tag,
                                                                 const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;

  char* text = small;
  if ((size_t)n >= sizeof small) {
    text = (char*)malloc((size_t)n + 1);
    if (!text) return -1;
    va_start(ap, fmt);
    vsnprintf(text, (size_t)n + 1, fmt, ap);
    va_end(ap);
  }
  /* One line per message, whether or not the format ended with a newline. */
  size_t len = (size_t)n;
  while (len > 0 && text[len - 1] == '\n') --len;

  const char* t = tag ? tag : "";
  size_t lineLen = len + strlen(t) + 32;
  char* line = (char*)malloc(lineLen);
  int rc = -1;
  if (line) {
    int m = snprintf(line, lineLen, "%d %s: %.*s\n", prio, t, (int)len, text);
    if (m > 0) {
      /* A single write keeps lines of concurrent threads whole. */
      ssize_t w = write(STDERR_FILENO, line, (size_t)m);
      rc = w < 0 ? -1 : (int)w;
    }
    free(line);
  }
  if (text != small) free(text);
  return rc;
}
