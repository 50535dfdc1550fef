#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <functional>

namespace quorvel::testing_common {

// AddressSanitizer serves allocations from its own reserved address space and
// dies on an allocation it cannot make, so a case that needs a refused
// allocation to surface as std::bad_alloc cannot run under it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kRefusedAllocationsThrow = false;
#else
inline constexpr bool kRefusedAllocationsThrow = true;
#endif

// Runs `body` in a forked child whose address space may grow by at most
// `headroom` bytes beyond the parent's, so a case that would exhaust memory
// fails alone. Returns 0 when `body` returned true, 1 when it returned false,
// 2 when it threw (std::bad_alloc included), -1 when the child died.
inline int RunWithMemoryHeadroom(size_t headroom, const std::function<bool()>& body) {
  size_t vm_pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%zu", &vm_pages) != 1) vm_pages = 0;
    std::fclose(statm);
  }
  const size_t current = vm_pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = current + headroom;
    setrlimit(RLIMIT_AS, &limit);
    int code = 2;
    try {
      code = body() ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
    }
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quorvel::testing_common
