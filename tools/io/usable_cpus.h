// How many CPUs this process may use: the default thread count of the tool and of the batch's
// local cluster, so that a run under taskset or in a container with a CPU quota does not start
// more threads than it can run at once.
#ifndef DERAW_USABLE_CPUS_H
#define DERAW_USABLE_CPUS_H

#include <string>

namespace deraw {

// The CPUs in the process's affinity mask (sched_getaffinity), lowered to a cgroup CPU quota
// where one is set (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us over cpu.cfs_period_us, rounded
// up), on this cgroup or any above it. At least 1.
unsigned usableCpus();

// The quota's CPUs from the text of a cgroup v2 cpu.max file ("max 100000", "150000 100000"),
// rounded up; 0 when there is no quota or the text is not understood.
unsigned cpusOfQuota(const std::string& cpuMax);

}  // namespace deraw

#endif
