#include "output_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace deraw {

namespace {

// Temporary files in flight and the lock under which they are made, renamed and removed. It is
// held for single system calls only, so a signal always gets it at once; frames are committed
// (renamed, counted, reported) under a lock of their own.
struct Temporaries {
  std::mutex mu;
  std::set<std::string> paths;
  std::atomic<bool> stopped{false};
  std::mutex commitMu;
};
Temporaries& temporaries() {
  static Temporaries t;
  return t;
}

std::atomic<bool> g_syncOutputs{true};
thread_local bool t_syncOutputs = true;  // the C interface's callers choose per thread

mode_t processUmask() {
  // Read once: setting the mask to read it would race with files other threads create.
  static const mode_t mask = [] {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return mask;
}

// The descriptor N that "/dev/fd/N", "/proc/self/fd/N" or "/proc/PID/fd/N" (our own) name.
int descriptorPath(const std::string& p) {
  std::string rest;
  const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"})
    if (p.rfind(prefix, 0) == 0) rest = p.substr(std::strlen(prefix));
  if (p.rfind(own, 0) == 0) rest = p.substr(own.size());
  if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoi(rest);
}

std::string joinLink(const std::string& linkPath, const std::string& target) {
  if (!target.empty() && target[0] == '/') return target;
  const std::string folder = folderOf(linkPath);
  return folder == "." ? target : folder + "/" + target;
}

// A FIFO or a device named as an output is opened once and kept open for the process: a reader
// of a FIFO sees its end when the last writer closes, and must get every frame, not the first.
int openStream(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, int> open;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = open.find(path); it != open.end()) return it->second;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) open.emplace(path, fd);
  return fd;
}

}  // namespace

bool renameKeeping(const std::string& from, const std::string& to) {
  // Refuses to replace a name that has appeared since it was planned; where the file system
  // cannot say so atomically, a hard link does the same.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return std::rename(from.c_str(), to.c_str()) == 0;
}

std::string osReason(int err) {
  std::string text = std::strerror(err);
  switch (err) {
    case ENOSPC:
    case EDQUOT: text += " (free some space or write elsewhere)"; break;
    case EACCES:
    case EPERM: text += " (check the folder's permissions)"; break;
    case EROFS: text += " (write elsewhere)"; break;
    default: break;
  }
  return text;
}

OutputTarget resolveOutput(const std::string& name, const ToolDescriptors& tool) {
  OutputTarget t;
  t.name = name;
  auto streamOnto = [&](int fd) {
    t.kind = TargetKind::Stream;
    t.streamFd = fd == 1 ? tool.out : fd == 2 ? tool.err : fd;
    const auto id = descriptorIdentity(t.streamFd);
    if (!id)
      throw std::runtime_error(
          "cannot write " + t.name +
          ": the tool was started without it (redirect it to a file or a pipe)");
    t.identity = *id;
    return t;
  };
  if (name == "-") {
    t.name = "standard output";
    return streamOnto(1);
  }
  std::string p = name;
  for (int depth = 0; depth < 40; ++depth) {
    if (const int fd = descriptorPath(p); fd >= 0) return streamOnto(fd);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT)
        throw std::runtime_error("cannot write " + name + ": " + osReason(errno));
      const std::string folder = folderOf(p), base = nameOf(p);
      if (base.empty() || base == "." || base == "..")
        throw std::runtime_error(name + " is a folder (name a file, or use --out-dir)");
      struct stat dir;
      if (stat(folder.c_str(), &dir) != 0) {
        if (errno == ENOENT)
          throw OutputError(ENOENT, "cannot write " + name + ": the folder " + folder +
                                        " does not exist (make it first, or name another)");
        throw std::runtime_error("cannot write " + name + ": " + folder + ": " + osReason(errno));
      }
      if (!S_ISDIR(dir.st_mode))
        throw std::runtime_error("cannot write " + name + ": " + folder + " is not a folder");
      t.kind = TargetKind::NewFile;
      t.path = p;
      t.identity = FileIdentity{dir.st_dev, dir.st_ino, base};
      return t;
    }
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
      const ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
      if (n < 0 || static_cast<size_t>(n) >= buf.size())
        throw std::runtime_error("cannot follow the link " + p + ": " +
                                 osReason(n < 0 ? errno : ENAMETOOLONG));
      p = joinLink(p, std::string(buf.data(), static_cast<size_t>(n)));
      continue;
    }
    t.path = p;
    t.identity = FileIdentity{st.st_dev, st.st_ino, {}};
    if (S_ISREG(st.st_mode)) {
      t.kind = TargetKind::ExistingFile;
      return t;
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      t.kind = TargetKind::Stream;
      return t;
    }
    if (S_ISDIR(st.st_mode))
      throw std::runtime_error(name + " is a folder (name a file, or use --out-dir)");
    throw std::runtime_error(
        name +
        " is neither a regular file, a FIFO nor a character device; deraw does not write there");
  }
  throw std::runtime_error("cannot write " + name + ": " + osReason(ELOOP));
}

OutputFile::OutputFile(const OutputTarget& target, bool replaceExisting)
    : target_(target), replace_(replaceExisting) {
  if (target_.kind == TargetKind::Stream) {
    fd_ = target_.streamFd >= 0 ? target_.streamFd : openStream(target_.path);
    if (fd_ < 0) throw failure(errno);
    return;
  }
  Temporaries& temps = temporaries();
  // Short, so that any name the file system takes has a temporary name it takes too.
  std::string pattern = folderOf(target_.path) + "/.deraw.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  {
    std::lock_guard<std::mutex> lock(temps.mu);
    if (temps.stopped) throw Interrupted();
    fd_ = mkostemp(buf.data(), O_CLOEXEC);
    if (fd_ < 0) throw failure(errno);
    temps.paths.insert(buf.data());
  }
  temp_ = buf.data();
  ownsFd_ = true;
  // mkstemp makes the file private: give it the mode of the file it replaces, or of a plain create.
  struct stat old;
  mode_t mode = 0666 & ~processUmask();
  if (target_.kind == TargetKind::ExistingFile && stat(target_.path.c_str(), &old) == 0)
    mode = replacedFileMode(old.st_mode);
  fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
  if (ownsFd_ && fd_ >= 0) ::close(fd_);
  if (!temp_.empty() && !committed_) {
    Temporaries& temps = temporaries();
    std::lock_guard<std::mutex> lock(temps.mu);
    if (temps.paths.erase(temp_)) unlink(temp_.c_str());
  }
}

void setSyncOutputs(bool sync) { g_syncOutputs = sync; }

bool setThreadSyncOutputs(bool sync) { return std::exchange(t_syncOutputs, sync); }

namespace {

bool syncing() { return g_syncOutputs && t_syncOutputs; }

// Deferred write errors (network file systems, a full disk) show up here, not at write().
int syncAndRelease(int fd) {
  if (fsync(fd) != 0) return errno;
  // Its pages are on the disk now: given back, they are the next file's, where pages never used
  // cost their first touch (zeroed, and on a virtual machine mapped by the host). A run writing
  // gigabytes does not push the user's own files out of the page cache either.
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  return 0;
}

}  // namespace

void syncFinished(const std::string& path, const std::string& name) {
  if (!syncing()) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  int err = fd < 0 ? errno : syncAndRelease(fd);
  if (fd >= 0 && ::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw OutputError(err, "cannot write " + name + ": " + osReason(err));
}

OutputError OutputFile::failure(int err) const {
  return OutputError(err, "cannot write " + target_.name + ": " + osReason(err));
}

bool recursForEveryOutput(int err) {
  return err == ENOSPC || err == EDQUOT || err == EROFS || err == ENOENT;
}

void OutputFile::writeAll(const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd_, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      throw failure(errno);
    }
    data += done;
    n -= static_cast<size_t>(done);
  }
}

void OutputFile::flush() {
  if (buffer_.empty()) return;
  writeAll(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void OutputFile::write(const void* data, size_t n) {
  constexpr size_t kBuffer = size_t{1} << 18;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (buffer_.size() + n > kBuffer) flush();
  if (n >= kBuffer) {
    writeAll(bytes, n);
    return;
  }
  buffer_.insert(buffer_.end(), bytes, bytes + n);
}

void OutputFile::writeAt(int64_t offset, const void* data, size_t n) {
  flush();
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t done = ::pwrite(fd_, bytes, n, static_cast<off_t>(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      throw failure(errno);
    }
    bytes += done;
    offset += done;
    n -= static_cast<size_t>(done);
  }
}

void OutputFile::reserve(size_t bytes) {
  // ext4 gives a block to each page a buffered write extends the file by (the reservation, its
  // quota and extent bookkeeping): about 0.25 ms of a 4 MB file's 0.9 ms of system time, which
  // one allocation of the whole size saves. The writes that follow cover every byte reserved.
  // tmpfs would zero each page it allocates, only for the write to fill it again (0.2 ms more).
  if (temp_.empty() || bytes == 0 || bytes > static_cast<size_t>(INT64_MAX)) return;
  struct statfs fs;
  if (fstatfs(fd_, &fs) == 0 && fs.f_type == TMPFS_MAGIC) return;
  (void)::fallocate(fd_, 0, 0, static_cast<off_t>(bytes));
}

void OutputFile::finish() {
  flush();
  if (!temp_.empty()) {
    if (syncing()) {
      if (const int err = syncAndRelease(fd_)) throw failure(err);
    }
  }
  if (ownsFd_) {
    const int rc = ::close(fd_);
    fd_ = -1;
    ownsFd_ = false;
    if (rc != 0) throw failure(errno);
  }
  finished_ = true;
}

namespace {

// How one output of a frame went into place, so that a frame that cannot put all of them there
// can put everything back as it was.
struct Placed {
  OutputFile* file;
  enum { New, Exchanged, SetAside } how;
  std::string aside;  // Exchanged: the temporary name, now the old file; SetAside: its name
};

// Puts the old file back (or removes the new one) for one output already placed. False when the
// old file could not go back: it is then still at the temporary name or the name aside.
bool undo(const Placed& p, const std::string& temp, const std::string& path) {
  switch (p.how) {
    case Placed::New: unlink(path.c_str()); return true;
    case Placed::Exchanged:
      return renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0;
    case Placed::SetAside: return std::rename(p.aside.c_str(), path.c_str()) == 0;
  }
  return true;
}

// "a.dng and a.png", "a.dng, b.png and c.png".
std::string joinNames(const std::vector<OutputFile*>& files) {
  std::string text;
  for (size_t i = 0; i < files.size(); ++i)
    text += (i == 0 ? "" : i + 1 == files.size() ? " and " : ", ") + files[i]->name();
  return text;
}

}  // namespace

void commitFrame(const std::vector<OutputFile*>& files, const std::function<void()>& done) {
  Temporaries& temps = temporaries();
  std::lock_guard<std::mutex> commit(temps.commitMu);
  std::unique_lock<std::mutex> lock(temps.mu);
  if (temps.stopped) throw Interrupted();
  // An old file that is replaced is swapped with the new one (or, where the file system cannot
  // swap, renamed aside first), so that a later output that cannot be placed lets every earlier
  // one be put back: the frame's outputs change together or not at all.
  std::vector<Placed> placed;
  for (OutputFile* f : files) {
    if (f->temp_.empty()) continue;
    const std::string& path = f->target_.path;
    Placed p{f, Placed::New, {}};
    bool ok;
    std::string strandedAside;  // the old file, set aside and not put back
    struct stat st;
    if (f->replace_ && lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      ok = renameat2(AT_FDCWD, f->temp_.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0;
      p.how = Placed::Exchanged;
      if (!ok && (errno == EINVAL || errno == ENOSYS)) {
        std::string aside = folderOf(path) + "/.deraw.XXXXXX";
        std::vector<char> buf(aside.begin(), aside.end());
        buf.push_back('\0');
        const int fd = mkostemp(buf.data(), O_CLOEXEC);
        ok = fd >= 0;
        if (ok) {
          ::close(fd);
          p.aside = buf.data();
          p.how = Placed::SetAside;
          ok = std::rename(path.c_str(), p.aside.c_str()) == 0;
          if (!ok) {
            unlink(p.aside.c_str());
          } else if (std::rename(f->temp_.c_str(), path.c_str()) != 0) {
            const int err = errno;
            if (std::rename(p.aside.c_str(), path.c_str()) != 0) strandedAside = p.aside;
            errno = err;
            ok = false;
          }
        }
      }
    } else {
      ok = f->replace_ ? std::rename(f->temp_.c_str(), path.c_str()) == 0
                       : renameKeeping(f->temp_, path);
    }
    if (!ok) {
      const int err = errno;
      // The frame is incomplete: what it placed already goes back as it was. An old file that
      // cannot go back is kept where it is, and the message says where.
      std::string stranded;
      const auto keptAt = [&](const OutputFile& o, const std::string& at) {
        stranded += "; the old " + o.name() + " is kept as " + at + " (rename it back)";
      };
      if (!strandedAside.empty()) keptAt(*f, strandedAside);
      for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        if (undo(*it, it->file->temp_, it->file->target_.path)) continue;
        if (it->how == Placed::Exchanged) {
          temps.paths.erase(it->file->temp_);
          it->file->committed_ = true;  // the temporary name holds the old file now: kept
          keptAt(*it->file, it->file->temp_);
        } else {
          keptAt(*it->file, it->aside);
        }
      }
      const std::string all = !stranded.empty()  ? stranded
                              : files.size() > 1 ? "; " + joinNames(files) + " are as they were"
                                                 : "";
      if (err == EEXIST && !f->replace_)
        throw std::runtime_error(f->name() +
                                 " appeared while it was being written; kept it (add -y "
                                 "to overwrite)" +
                                 all);
      throw OutputError(err, "cannot rename onto " + f->name() + ": " + osReason(err) + all);
    }
    placed.push_back(p);
  }
  // Every output is in place: the old files swapped out go, the new ones are committed.
  for (const Placed& p : placed) {
    if (p.how == Placed::Exchanged) unlink(p.file->temp_.c_str());
    if (p.how == Placed::SetAside) unlink(p.aside.c_str());
    temps.paths.erase(p.file->temp_);
    p.file->committed_ = true;
  }
  lock.unlock();
  done();
}

bool underOutputLock(const std::function<void()>& f) {
  Temporaries& temps = temporaries();
  std::lock_guard<std::mutex> lock(temps.commitMu);
  if (temps.stopped) return false;
  f();
  return true;
}

size_t stopAndRemoveTemporaries() {
  Temporaries& temps = temporaries();
  std::lock_guard<std::mutex> lock(temps.mu);
  temps.stopped = true;
  size_t removed = 0;
  for (const std::string& p : temps.paths) removed += unlink(p.c_str()) == 0;
  temps.paths.clear();
  return removed;
}

}  // namespace deraw
