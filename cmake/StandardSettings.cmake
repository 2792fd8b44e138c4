set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

option(PLIM_TESTS "Build the unit and end-to-end tests" OFF)
option(PLIM_BENCH "Build the benchmarks" OFF)
option(PLIM_WERROR "Treat compiler warnings as errors" OFF)
set(PLIM_GTEST_SOURCE "" CACHE PATH
    "Build GoogleTest from these sources instead of using the installed one")
set(PLIM_SANITIZE "" CACHE STRING
    "Comma-separated sanitizers to build with (for instance address,undefined)")

# Warnings reach every target of ours through this one interface target.
add_library(plim_warnings INTERFACE)
target_compile_options(plim_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(PLIM_WERROR)
  target_compile_options(plim_warnings INTERFACE -Werror)
endif()

if(PLIM_SANITIZE)
  add_compile_options(-fsanitize=${PLIM_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${PLIM_SANITIZE})
endif()

# Hardening, as Debian builds its packages: checked libc calls (glibc checks
# them only in optimised builds, and warns at -O0; undefined first, as
# toolchains that define it already, Ubuntu's, would report the new
# definition as a redefinition, fatal under -Werror), a stack protector, and
# relocations resolved at start and then made read-only, which only ELF
# linkers do (macOS's rejects -z).
add_compile_options(-fstack-protector-strong
                    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
if(CMAKE_EXECUTABLE_FORMAT STREQUAL ELF)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
