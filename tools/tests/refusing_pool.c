/* A memory-pool library that refuses every request, so the library's own scratch requests fail. */
#include <stddef.h>
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT void* qorLegacyMemAlloc(void* pool, int32_t size, uint64_t a, uint64_t b, const char* file,
                               int32_t line) {
  (void)pool, (void)size, (void)a, (void)b, (void)file, (void)line;
  return NULL;
}
EXPORT void qorLegacyMemFree(void* pool, void* block) { (void)pool, (void)block; }
EXPORT void qorLegacyMemMgrCreate(void) {}
EXPORT void qorLegacyMemMgrCreateV1(void) {}
EXPORT void qorLegacyMemMgrCreateV2(void) {}
EXPORT void qorLegacyMemMgrDestroy(void) {}
EXPORT void qorLegacyGetMaxAllocMemSize(void) {}
EXPORT void qorLegacyMemGetUsedSize(void) {}
EXPORT void qorLegacyMemDumpMemMgrStack(void) {}
