#pragma once
// The sample tables of an ISO base media (mp4, mov, 3gp) file, checked against the file before
// its demuxer is let near them: the demuxer sizes its index by the counts the tables declare, so a
// few kilobytes declaring millions of samples would cost gigabytes while the file is opened.

#include <cstdint>
#include <string>

namespace deraw {

// Why the tables of the movie in the regular file open as fd (fileBytes long from its offset
// start: standard input may begin inside a file) declare samples or entries the file cannot hold;
// empty when they are plausible or the file is not one to judge. Reads the boxes with pread, a
// bounded block at a time, allocating nothing sized by the file.
std::string movieTablesProblem(int fd, int64_t fileBytes, int64_t start = 0);

}  // namespace deraw
