# The process allocator: mimalloc (Debian: libmimalloc-dev) takes over malloc and free in
# every executable built here - the program, the tests and the benchmarks. Large buffers
# are the engine's daily bread, and the C library hands their pages back to the kernel on
# every free, so each new buffer paid for its page faults again; mimalloc keeps them.
# Sanitizer builds keep the system allocator: the sanitizers bring their own.
option(SORVI_MIMALLOC "Link mimalloc as the allocator of every executable" ON)
set(SORVI_USES_MIMALLOC OFF)
if(SORVI_MIMALLOC AND SORVI_SANITIZE STREQUAL "")
  find_package(mimalloc REQUIRED)
  # Linked ahead of the C library, its malloc wins for the whole process. Every target
  # made after this line gets it, static libraries pass it on to what links them.
  link_libraries(mimalloc)
  set(SORVI_USES_MIMALLOC ON)
endif()
# A generated header rather than a compile flag: a flag would change every compile line,
# the precompiled headers' too.
if(SORVI_USES_MIMALLOC)
  set(sorvi_uses_mimalloc 1)
else()
  set(sorvi_uses_mimalloc 0)
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/gen/sorvi_allocator.h
     CONTENT "#pragma once\n#define SORVI_USES_MIMALLOC ${sorvi_uses_mimalloc}\n")
