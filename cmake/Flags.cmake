# Floating point is part of the behaviour: no contraction of a*b+c into fused
# operations and no fast-math; std::fma is used only where it is meant.
add_compile_options(-ffp-contract=off -fno-fast-math)
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_options(-O2)
endif()

# No instruction-set flags here: the library runs on any x86-64 machine.
# Vector and FMA code is built per kernel (target attributes, see
# simd/cpu_features.h) and chosen at run time. -Wno-psabi: the note on wide
# vector types concerns calls between code built with and without AVX, and
# every such call here is inlined. -fno-semantic-interposition: no library
# function is ever replaced at load time, so position-independent code may
# inline them too (the AVX2 builds inline what they call).
add_compile_options(-Wno-psabi -fno-semantic-interposition)

if(QUORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QUORVEL_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
endif()

set(QUORVEL_WARNINGS -Wall -Wextra)
