// Captures what a piece of code writes to standard output and standard error, at the
// file-descriptor level, so printf and write(2) are both seen byte for byte.
#ifndef PEMO_TESTS_CAPTURE_H
#define PEMO_TESTS_CAPTURE_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

struct Captured {
  std::string out;
  std::string err;
};

namespace capture_detail {
inline std::string slurp(FILE* f) {
  std::string s;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}
}  // namespace capture_detail

template <typename F>
Captured captureOutput(F&& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* outFile = std::tmpfile();
  FILE* errFile = std::tmpfile();
  int savedOut = dup(1), savedErr = dup(2);
  dup2(fileno(outFile), 1);
  dup2(fileno(errFile), 2);
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  Captured c{capture_detail::slurp(outFile), capture_detail::slurp(errFile)};
  std::fclose(outFile);
  std::fclose(errFile);
  return c;
}

#endif
