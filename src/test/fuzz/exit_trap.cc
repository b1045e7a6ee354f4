#include "src/test/fuzz/exit_trap.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" {

[[noreturn]] void __real_exit(int status);
[[noreturn]] void __wrap_exit(int status);

// Provided by the sanitizer runtimes; absent from an uninstrumented build.
int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t),
    void (*free_hook)(const volatile void*)) __attribute__((weak));
void __sanitizer_report_error_summary(const char* error_summary)
    __attribute__((weak));

}  // extern "C"

namespace velto_fuzz {

namespace {

thread_local bool t_trapping = false;
thread_local bool t_tracking = false;

// The allocations of the running body that are still live: an open-addressing
// set of addresses that allocates nothing itself (it is filled from inside
// malloc). A slot belongs to the set only while its generation is the current
// one, so starting a body empties the set at no cost.
constexpr int kSlotBits = 16;
constexpr size_t kSlots = size_t{1} << kSlotBits;
constexpr size_t kMask = kSlots - 1;

struct Slot {
  uintptr_t address;
  uint32_t generation;
};

Slot g_slots[kSlots];
uint32_t g_generation = 0;
size_t g_live = 0;
bool g_overflowed = false;
bool g_release_orphans = false;

size_t HomeSlot(uintptr_t address) {
  return static_cast<size_t>(((address >> 4) * 0x9E3779B97F4A7C15ull) >>
                             (64 - kSlotBits));
}

bool Occupied(size_t i) { return g_slots[i].generation == g_generation; }

void Insert(uintptr_t address) {
  if (g_live >= kSlots / 4 * 3) {
    g_overflowed = true;
    return;
  }
  size_t i = HomeSlot(address);
  while (Occupied(i)) i = (i + 1) & kMask;
  g_slots[i] = {address, g_generation};
  ++g_live;
}

void Erase(uintptr_t address) {
  size_t i = HomeSlot(address);
  while (Occupied(i) && g_slots[i].address != address) i = (i + 1) & kMask;
  if (!Occupied(i)) return;  // allocated before the body began
  // Backward-shift deletion keeps every probe chain unbroken.
  size_t hole = i;
  for (size_t j = (i + 1) & kMask; Occupied(j); j = (j + 1) & kMask) {
    size_t home = HomeSlot(g_slots[j].address);
    bool stays =
        hole < j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      g_slots[hole] = g_slots[j];
      hole = j;
    }
  }
  g_slots[hole].generation = 0;
  --g_live;
}

void MallocHook(const volatile void* pointer, size_t /*size*/) {
  if (t_tracking && pointer != nullptr) {
    Insert(reinterpret_cast<uintptr_t>(pointer));
  }
}

void FreeHook(const volatile void* pointer) {
  if (t_tracking && pointer != nullptr) {
    Erase(reinterpret_cast<uintptr_t>(pointer));
  }
}

// What is still live once the body has unwound was held by raw pointers in
// the frames exit() ended; nothing can reach it any more.
void ReleaseOrphans() {
  if (g_overflowed) {
    fprintf(stderr,
            "velto_fuzz: too many live allocations to track; orphans of this "
            "exit are kept\n");
    return;
  }
  for (size_t i = 0; i < kSlots && g_live > 0; ++i) {
    if (Occupied(i)) {
      g_slots[i].generation = 0;
      --g_live;
      free(reinterpret_cast<void*>(g_slots[i].address));
    }
  }
}

}  // namespace

namespace internal {

void BeginTrap() {
  if (t_trapping) Fail("velto_fuzz: RunTrappingExit does not nest");
  t_trapping = true;
  ++g_generation;
  g_live = 0;
  g_overflowed = false;
  t_tracking = g_release_orphans;
}

void EndTrap(bool exited, int status) {
  t_tracking = false;
  t_trapping = false;
  if (!exited) return;
  if (status == 0) {
    Fail(
        "velto_fuzz: exit(0) inside the code under test: a failure that "
        "reports success");
  }
  if (g_release_orphans) ReleaseOrphans();
}

}  // namespace internal

void ReleaseOrphansOfExit() {
  if (__sanitizer_install_malloc_and_free_hooks == nullptr) return;
  if (__sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook) == 0) {
    Fail("velto_fuzz: cannot install the allocation hooks");
  }
  g_release_orphans = true;
}

void Fail(const char* format, ...) {
  char message[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof(message), format, ap);
  va_end(ap);
  fprintf(stderr, "%s\n", message);
  // libFuzzer may have closed stderr; its reports go elsewhere.
  if (__sanitizer_report_error_summary != nullptr) {
    __sanitizer_report_error_summary(message);
  }
  abort();
}

}  // namespace velto_fuzz

extern "C" void __wrap_exit(int status) {
  if (velto_fuzz::t_trapping) throw velto_fuzz::internal::ExitTrapped{status};
  __real_exit(status);
}
