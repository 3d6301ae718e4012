#pragma once
// A budget of time and heap per byte of input, for the targets whose code
// must cost no more than a small multiple of what it reads: an input that
// takes longer than kFixed + kPerByte × size, or holds more heap at once
// than kFixedBytes + kBytesPerByte × size, stops the run as a broken
// property, so the fuzzer keeps it. Include this header in one source file
// of a program only: in a plain build it replaces the global operator new
// and delete to count the heap in use; under AddressSanitizer (the fuzz
// build) the sanitizer's allocation hook reads its own count instead.
//
// The bounds are wide, for a sanitized build on a busy machine: the
// inputs they catch are those whose cost grows with the square of their
// size, which pass them by orders of magnitude once a few kilobytes long.

#include "fuzz_check.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMROW_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAMROW_FUZZ_ASAN 1
#endif

#if defined(TAMROW_FUZZ_ASAN) && __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#elif defined(TAMROW_FUZZ_ASAN)
// g++ ships the sanitizer runtime without this header; the two calls are
// the runtime's own, declared as it exports them.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#else
#include <malloc.h>
#endif

namespace fuzz_budget {

inline constexpr std::chrono::milliseconds kFixed{250};
inline constexpr std::chrono::microseconds kPerByte{25};
inline constexpr std::size_t kFixedBytes = std::size_t{8} << 20;
inline constexpr std::size_t kBytesPerByte = 512;

inline std::atomic<std::size_t> live{0};  // plain build: the heap in use
inline std::atomic<std::size_t> peak{0};  // the most of it since the last reset

inline std::size_t in_use() {
#if defined(TAMROW_FUZZ_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  return live.load(std::memory_order_relaxed);
#endif
}

inline void note(std::size_t now) {
  std::size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

// Measures from its construction to check().
class Budget {
 public:
  explicit Budget(std::size_t size) : size_(size), start_(std::chrono::steady_clock::now()), base_(in_use()) {
    peak.store(base_, std::memory_order_relaxed);
#if defined(TAMROW_FUZZ_ASAN)
    static const bool hooked = [] {
      __sanitizer_install_malloc_and_free_hooks([](const volatile void*, std::size_t) { note(in_use()); }, nullptr);
      return true;
    }();
    (void)hooked;
#endif
  }

  void check() const {
    const auto took = std::chrono::steady_clock::now() - start_;
    const std::size_t most = peak.load(std::memory_order_relaxed);
    const std::size_t held = most > base_ ? most - base_ : 0;
    const auto time_bound = kFixed + kPerByte * static_cast<long long>(size_);
    const std::size_t heap_bound = kFixedBytes + kBytesPerByte * size_;
    if (took > time_bound || held > heap_bound)
      std::fprintf(stderr, "%zu bytes took %lld ms (bound %lld) and held %zu bytes of heap (bound %zu)\n", size_,
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(time_bound).count()),
                   held, heap_bound);
    FUZZ_CHECK(took <= time_bound);
    FUZZ_CHECK(held <= heap_bound);
  }

 private:
  std::size_t size_;
  std::chrono::steady_clock::time_point start_;
  std::size_t base_;
};

#if !defined(TAMROW_FUZZ_ASAN)
inline void* counted(std::size_t n, std::size_t align) {
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n == 0 ? 1 : n)
                                               : std::aligned_alloc(align, (std::max<std::size_t>(n, 1) + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  note(live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p));
  return p;
}

inline void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
#endif

}  // namespace fuzz_budget

#if !defined(TAMROW_FUZZ_ASAN)
void* operator new(std::size_t n) { return fuzz_budget::counted(n, 0); }
void* operator new[](std::size_t n) { return fuzz_budget::counted(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return fuzz_budget::counted(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return fuzz_budget::counted(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { fuzz_budget::uncounted(p); }
void operator delete[](void* p) noexcept { fuzz_budget::uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { fuzz_budget::uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { fuzz_budget::uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { fuzz_budget::uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { fuzz_budget::uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { fuzz_budget::uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { fuzz_budget::uncounted(p); }
#endif
