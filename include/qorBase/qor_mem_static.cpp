#include "qor_mem_static.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kHeaderBytes = 16;
constexpr int32_t kGuardBytes = 16;
constexpr int32_t kOverheadBytes = kHeaderBytes + 2 * kGuardBytes;  // 48
constexpr const char* kPoolLibraryName = "libpemo.mempool.so";

inline uint8_t guardValue(int i) { return static_cast<uint8_t>(2 * (i + 1)); }

void writeGuard(uint8_t* at) {
  for (int i = 0; i < kGuardBytes; ++i) at[i] = guardValue(i);
}

}  // namespace

void* guardedAlloc(int32_t size) {
  if (size < 1) return nullptr;
  // size + 48 must stay a signed 32-bit count; beyond it the request is impossible.
  if (size > INT32_MAX - kOverheadBytes) return nullptr;
  auto* base = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size + kOverheadBytes)));
  if (!base) return nullptr;
  const int32_t count = 1;
  std::memcpy(base, &size, sizeof size);
  std::memcpy(base + 4, &count, sizeof count);
  uint8_t* payload = base + kHeaderBytes + kGuardBytes;
  writeGuard(base + kHeaderBytes);
  writeGuard(payload + size);
  return payload;
}

void guardedFree(void* ptr) {
  if (!ptr) return;
  auto* payload = static_cast<uint8_t*>(ptr);
  uint8_t* base = payload - kHeaderBytes - kGuardBytes;
  int32_t size;
  std::memcpy(&size, base, sizeof size);
  const uint8_t* head = base + kHeaderBytes;
  const uint8_t* tail = payload + size;
  // Head and tail byte i are checked together, so reports interleave head 0, tail 0, head 1, ...
  for (int i = 0; i < kGuardBytes; ++i) {
    const int expected = guardValue(i);
    if (head[i] != expected)
      QOR_LOG(kLogError, "error, memory out of head bounds  %d to %d\n", expected, int{head[i]});
    if (tail[i] != expected)
      QOR_LOG(kLogError, "error, memory out of tail bounds  %d to %d\n", expected, int{tail[i]});
  }
  std::free(base);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"  // the dlopen message's "% s" is the platform's text
MemPoolLibrary::MemPoolLibrary(const char* libraryName) {
  handle = dlopen(libraryName, RTLD_NOW);
  if (!handle) {
    QOR_LOG(kLogDebug, "Failed to dlopen % s", libraryName);
    return;
  }
  // Looked up in this order; the first one missing stops the load.
  static const char* const kNames[9] = {
      "qorLegacyMemMgrCreate",       "qorLegacyMemMgrCreateV1", "qorLegacyMemMgrCreateV2",
      "qorLegacyMemAlloc",           "qorLegacyMemFree",        "qorLegacyMemMgrDestroy",
      "qorLegacyGetMaxAllocMemSize", "qorLegacyMemGetUsedSize", "qorLegacyMemDumpMemMgrStack"};
  for (int i = 0; i < 9; ++i) {
    void* address = dlsym(handle, kNames[i]);
    store(i, address);
    if (!address) {
      QOR_LOG(kLogDebug, "Failed to load symbol  %s", kNames[i]);
      dlclose(handle);
      handle = nullptr;
      return;
    }
  }
  loaded = 1;
}
#pragma GCC diagnostic pop

void MemPoolLibrary::store(int index, void* address) {
  auto entry = reinterpret_cast<QorLegacyEntryFn>(address);
  switch (index) {
    case 0: qorLegacyMemMgrCreate = entry; break;
    case 1: qorLegacyMemMgrCreateV1 = entry; break;
    case 2: qorLegacyMemMgrCreateV2 = entry; break;
    case 3: qorLegacyMemAlloc = reinterpret_cast<QorLegacyMemAllocFn>(address); break;
    case 4: qorLegacyMemFree = reinterpret_cast<QorLegacyMemFreeFn>(address); break;
    case 5: qorLegacyMemMgrDestroy = entry; break;
    case 6: qorLegacyGetMaxAllocMemSize = entry; break;
    case 7: qorLegacyMemGetUsedSize = entry; break;
    default: qorLegacyMemDumpMemMgrStack = entry; break;
  }
}

MemPoolLibrary::~MemPoolLibrary() {
  if (handle) dlclose(handle);
}

MemPoolLibrary* getMemPoolLibrary() {
  // Thread-safe one-time load; the destructor is registered at exit whether the load succeeded.
  static MemPoolLibrary library(kPoolLibraryName);
  return library.loaded == 1 ? &library : nullptr;
}

void* poolAlloc(void* pool, int32_t size, uint64_t a, uint64_t b, const char* file, int32_t line) {
  if (MemPoolLibrary* lib = getMemPoolLibrary())
    return lib->qorLegacyMemAlloc(pool, size, a, b, file, line);
  return guardedAlloc(size);
}

void poolFree(void* pool, void* block) {
  if (MemPoolLibrary* lib = getMemPoolLibrary()) {
    lib->qorLegacyMemFree(pool, block);
    return;
  }
  guardedFree(block);
}

void makeLogTag(char (&tag)[32]) { std::snprintf(tag, sizeof tag, "QPX_%s", "LOG_DBG"); }
