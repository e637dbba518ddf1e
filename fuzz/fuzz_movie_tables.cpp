// The check of a movie's sample tables that runs before its demuxer sees the file: any bytes
// either pass or are refused with a reason, reading nothing outside the file and allocating
// nothing sized by what it declares.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "movie_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The check reads a descriptor; an in-memory file keeps the fuzz loop off the disk.
  const int fd = memfd_create("deraw-movie", 0);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  (void)deraw::movieTablesProblem(fd, static_cast<int64_t>(done));
  close(fd);
  return 0;
}
