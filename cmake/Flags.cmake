# Floating point is part of the behaviour: no contraction of a*b+c into fused
# operations and no fast-math; std::fma is used only where it is meant.
add_compile_options(-ffp-contract=off -fno-fast-math)
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_options(-O2)
endif()

# Hardware FMA makes std::fma an instruction instead of a library call; the
# result is the same, so use it only where this machine has it.
include(CheckCXXSourceRuns)
set(CMAKE_REQUIRED_FLAGS "-mfma")
check_cxx_source_runs("
  #include <cmath>
  int main() { volatile double a = 1.5; return (__builtin_cpu_supports(\"fma\") && std::fma(a, a, a) == 3.75) ? 0 : 1; }
" QUORVEL_HAVE_FMA)
unset(CMAKE_REQUIRED_FLAGS)
if(QUORVEL_HAVE_FMA)
  add_compile_options(-mfma)
endif()

if(QUORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QUORVEL_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
endif()

set(QUORVEL_WARNINGS -Wall -Wextra)
