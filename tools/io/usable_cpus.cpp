#include "usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

namespace deraw {

namespace {

std::string firstLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

unsigned ceilDiv(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  // Rounded up without quota + period, which overflows for quotas near the largest number.
  return static_cast<unsigned>(
      std::min<long long>(quota / period + (quota % period != 0), 1 << 20));
}

// The cgroup of this process for a controller ("" for v2's unified hierarchy), as
// /proc/self/cgroup names it; nullopt-like empty result when it has none.
bool cgroupPath(const std::string& controller, std::string& path) {
  std::ifstream f("/proc/self/cgroup");
  for (std::string line; std::getline(f, line);) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::stringstream list(controllers);
    bool match = controller.empty() && controllers.empty() && line.compare(0, a, "0") == 0;
    for (std::string c; !match && std::getline(list, c, ',');)
      match = !controller.empty() && c == controller;
    if (match) {
      path = line.substr(b + 1);
      return true;
    }
  }
  return false;
}

// The smallest quota on the cgroup at `base` + `path` and every cgroup above it.
template <typename QuotaAt>
unsigned smallestQuota(const std::string& base, std::string path, QuotaAt quotaAt) {
  unsigned cpus = 0;
  for (;;) {
    const unsigned q = quotaAt(base + path);
    if (q && (!cpus || q < cpus)) cpus = q;
    if (path.empty() || path == "/") break;
    const size_t slash = path.rfind('/');
    path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  }
  return cpus;
}

unsigned cgroupQuota() {
  std::string path;
  if (cgroupPath("", path)) {
    const unsigned q = smallestQuota("/sys/fs/cgroup", path, [](const std::string& dir) {
      return cpusOfQuota(firstLine(dir + "/cpu.max"));
    });
    if (q) return q;
  }
  if (cgroupPath("cpu", path)) {
    for (const char* base : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      const unsigned q = smallestQuota(base, path, [](const std::string& dir) {
        try {
          return ceilDiv(std::stoll(firstLine(dir + "/cpu.cfs_quota_us")),
                         std::stoll(firstLine(dir + "/cpu.cfs_period_us")));
        } catch (const std::exception&) {  // no such file, or no number
          return 0u;
        }
      });
      if (q) return q;
    }
  }
  return 0;
}

}  // namespace

unsigned cpusOfQuota(const std::string& cpuMax) {
  std::istringstream in(cpuMax);
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return 0;
  try {
    return ceilDiv(std::stoll(quota), period);
  } catch (const std::exception&) {
    return 0;
  }
}

unsigned usableCpus() {
  unsigned cpus = 0;
  // The mask may be larger than a cpu_set_t on machines of many CPUs: grow it until it fits.
  for (size_t n = 1024; n <= (size_t{1} << 20) && !cpus; n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(n);
    if (sched_getaffinity(0, bytes, set) == 0)
      cpus = static_cast<unsigned>(CPU_COUNT_S(bytes, set));
    const bool tooSmall = !cpus && errno == EINVAL;
    CPU_FREE(set);
    if (!tooSmall) break;
  }
  if (!cpus) cpus = std::thread::hardware_concurrency();
  if (const unsigned quota = cgroupQuota(); quota && quota < cpus) cpus = quota;
  return std::max(1u, cpus);
}

}  // namespace deraw
