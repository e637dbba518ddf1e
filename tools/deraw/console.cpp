#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace deraw {

namespace {

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Opens /dev/null on fd when the process was started without it, so that no file the tool opens
// later takes the number; false in that case.
bool ensureOpen(int fd) {
  if (fcntl(fd, F_GETFD) != -1) return true;
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0 && null != fd) {
    dup2(null, fd);
    ::close(null);
  }
  return false;
}

// A private copy of descriptor fd, or -1 when the process was started without it.
int keepDescriptor(int fd) { return ensureOpen(fd) ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1; }

}  // namespace

Console::Console() {
  ensureOpen(STDIN_FILENO);
  out_ = keepDescriptor(STDOUT_FILENO);
  err_ = keepDescriptor(STDERR_FILENO);
  // One write per printf, so that a line is passed on as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;  // the library's lines then go where they always went
  dup2(p[1], STDOUT_FILENO);
  dup2(p[1], STDERR_FILENO);
  ::close(p[1]);
  pipeRead_ = p[0];
  reader_ = std::thread([this] { readLibraryLines(); });
}

Console::~Console() { endLibraryCapture(); }

void Console::endLibraryCapture() {
  if (captureEnded_) return;
  captureEnded_ = true;
  std::fflush(stdout);
  std::fflush(stderr);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (reader_.joinable()) {
    // The pipe's last writers are 1 and 2: once they point elsewhere the reader sees its end.
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    reader_.join();
    ::close(pipeRead_);
  }
  int dest = null;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (routed_ && where_ == LibraryLines::StandardError) dest = err_ >= 0 ? err_ : null;
    if (routed_ && where_ == LibraryLines::LogFile && logFd_ >= 0) dest = logFd_;
  }
  // Whatever the library prints while the process exits goes where its lines went.
  dup2(dest, STDOUT_FILENO);
  dup2(dest, STDERR_FILENO);
  if (null >= 0) ::close(null);
}

void Console::readLibraryLines() {
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd pfd{pipeRead_, POLLIN, 0};
    const int ready = poll(&pfd, 1, 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // A line printed without its newline is passed on once nothing follows it.
      if (!pending.empty()) libraryLine(std::exchange(pending, {}));
      continue;
    }
    const ssize_t n = ::read(pipeRead_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      libraryLine(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) libraryLine(pending);
  std::lock_guard<std::mutex> lock(mu_);
  // Never routed (the command line was refused): the lines go nowhere, as by default.
  heldLines_.clear();
}

void Console::libraryLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!routed_) {
    heldLines_.push_back(line);
    return;
  }
  switch (where_) {
    case LibraryLines::StandardError: writeErrLocked(line + "\n"); break;
    case LibraryLines::LogFile: writeAll(logFd_, line + "\n"); break;
    case LibraryLines::Drop: break;
  }
}

void Console::routeLibraryLines(LibraryLines where, int logFd) {
  std::vector<std::string> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    routed_ = true;
    where_ = where;
    logFd_ = logFd;
    held.swap(heldLines_);
  }
  for (const std::string& line : held) libraryLine(line);
}

bool Console::isLibraryPipe(int fd) const {
  return pipeRead_ >= 0 && descriptorIdentity(fd) &&
         descriptorIdentity(fd) == descriptorIdentity(pipeRead_);
}

bool Console::stderrIsTerminal() const { return err_ >= 0 && isatty(err_); }

void Console::writeErrLocked(const std::string& text) {
  if (err_ < 0) return;
  if (barShown_) writeAll(err_, "\r\033[K");
  writeAll(err_, text);
  drawLocked();
}

void Console::drawLocked() {
  if (!barShown_) return;
  constexpr size_t kWidth = 30;
  std::string line = "\r[";
  if (total_) {
    const size_t filled = *total_ ? done_ * kWidth / *total_ : kWidth;
    line += std::string(filled, '#') + std::string(kWidth - filled, '.');
    line += "] " + std::to_string(done_) + "/" + std::to_string(*total_) + " frames";
  } else {
    line += std::string(kWidth, '?') + "] " + std::to_string(done_) + " frames";
  }
  writeAll(err_, line);
}

namespace {

// A message is one line: control characters (a file name may hold a newline or a terminal
// escape, and so forge a line of its own) are shown escaped, as `ls -b` shows them.
std::string oneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\%03o", u);
        out += hex;
      }
    }
  }
  return out;
}

}  // namespace

void Console::error(const std::string& text) {
  printError("deraw: error: " + oneLine(text) + "\n");
}
void Console::warning(const std::string& text) {
  printError("deraw: warning: " + oneLine(text) + "\n");
}
void Console::note(const std::string& text) { printError("deraw: " + oneLine(text) + "\n"); }

void Console::printError(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  writeErrLocked(text);
}

bool Console::printOut(const std::string& text) {
  // A lock of its own: a reader that stops reading must not hold up standard error.
  std::lock_guard<std::mutex> lock(outMu_);
  if (out_ < 0) {
    errno = EBADF;
    return false;
  }
  return writeAll(out_, text);
}

void Console::startProgress(std::optional<size_t> total, bool show) {
  std::lock_guard<std::mutex> lock(mu_);
  total_ = total;
  done_ = 0;
  barShown_ = show && err_ >= 0;
  drawLocked();
}

void Console::stepProgress() {
  std::lock_guard<std::mutex> lock(mu_);
  ++done_;
  drawLocked();
}

void Console::endProgress() {
  std::lock_guard<std::mutex> lock(mu_);
  if (barShown_) writeAll(err_, "\r\033[K");
  barShown_ = false;
}

}  // namespace deraw
