# Shared rules for our own targets: warnings as errors, sanitizers in the test
# build, the repository root as the include root ("qv-base/json.h").

set(QV_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

function(qv_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers
    # g++ 12 reports false "maybe uninitialized" inside the standard library (regex,
    # optional, variant) once sanitizers change inlining.
    # and false "restrict" overlaps in std::string at -O2.
    -Wno-maybe-uninitialized -Wno-restrict)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  if(QV_DRIVE_GUARD)
    target_compile_definitions(${target} PRIVATE QV_DRIVE_GUARD=1)
  endif()
  if(QV_SANITIZE)
    target_compile_options(${target} PRIVATE ${QV_SANITIZER_FLAGS})
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# qv_drive_guarded(TARGET): in a build with the drive guard, the program's C
# library path calls go through the guard first (qv-base/drive_guard/), their
# definitions exported so that the shared libraries' calls reach them too.
function(qv_drive_guarded target)
  if(QV_DRIVE_GUARD)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/qv-base/drive_guard/interpose.cpp)
    target_link_options(${target} PRIVATE
      -Wl,--dynamic-list=${PROJECT_SOURCE_DIR}/qv-base/drive_guard/interposed.list)
    target_link_libraries(${target} PRIVATE qv_base ${CMAKE_DL_LIBS})
  endif()
endfunction()

# qv_library(NAME [FOLDERS ...] [LIBS ...]): a static library of every .cpp
# directly in the library's folder, in its platform/ folder and in each named
# sub-folder (a folder not there yet is skipped), so adding a module needs no
# CMake edit.
function(qv_library name)
  cmake_parse_arguments(A "" "" "LIBS;EXTRA_SOURCES;FOLDERS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/platform/*.cpp)
  foreach(folder ${A_FOLDERS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${patterns})
  if(NOT srcs AND NOT A_EXTRA_SOURCES)
    # A library with no sources of its own still links as a name.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${A_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${srcs} ${A_EXTRA_SOURCES})
  qv_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# qv_tests(NAME [LIBS ...]): one GoogleTest program from every tests/*.cpp and
# tests/<folder>/*.cpp, registered with CTest test by test. Tests run with the working directory set
# to the build folder; fixtures are made by the tests themselves.
function(qv_tests name)
  if(NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/*/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  qv_target_defaults(${name})
  qv_drive_guarded(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  add_dependencies(qv_test_programs ${name})
endfunction()

# qv_benchmark(NAME SOURCES ... LIBS ...): a Google Benchmark program; built, never timed in CI.
function(qv_benchmark name)
  if(NOT QV_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  qv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
endfunction()

# qv_http_benchmark(NAME SOURCES ... LIBS ...): a benchmark that speaks HTTP
# (to the built program's web shell or a loopback peer) with cpp-httplib and
# OpenSSL; built, never timed in CI.
function(qv_http_benchmark name)
  if(NOT QV_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  find_package(PkgConfig REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  if(NOT TARGET PkgConfig::QV_BENCH_HTTPLIB)
    pkg_check_modules(QV_BENCH_HTTPLIB IMPORTED_TARGET GLOBAL cpp-httplib)
  endif()
  add_executable(${name} ${A_SOURCES})
  qv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} PkgConfig::QV_BENCH_HTTPLIB OpenSSL::SSL)
endfunction()
