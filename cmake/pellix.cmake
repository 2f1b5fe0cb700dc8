# pellix_package([TSAN] DEPS <targets...> [TEST_DEPS <targets...>] [FUZZ_DEPS <targets...>]
#                [SOURCES <files...>] [TEST_SOURCES <files...>] [EXCLUDE <files...>])
#
# Declares the package in the current folder: one static library named after the folder's path
# below src/ (or the repository root), slashes turned into underscores (src/cvapi/omlar ->
# cvapi_omlar), from every .cc file that is not a test or a benchmark; one GoogleTest program
# <name>_test from the *_test.cc files, registered with CTest; one benchmark program
# <name>_bench from the *_bench.cc files (built, not run as a test). SOURCES and TEST_SOURCES
# add files made elsewhere (generated code) to the library and to the test program. EXCLUDE
# keeps files of the folder out of the library (a second library of the folder builds them).
# Every <x>_fuzz.cc is a fuzz target of a parser of outside input (LLVMFuzzerTestOneInput): it
# becomes the program <name>_<x>_fuzz, linked with FUZZ_DEPS and the mutation driver
# (tests/fuzz), and the CTest test of that name (label "fuzz") runs it for PELLIX_FUZZ_SECONDS
# over the committed seeds in testdata/fuzz/<x>/. Not built in a thread-sanitizer build.
# TSAN marks a package whose tests run under ThreadSanitizer (it must not link gRPC); in a
# thread-sanitizer build only such packages are built by default and tested.
function(pellix_package)
  cmake_parse_arguments(PKG "TSAN" "" "DEPS;TEST_DEPS;FUZZ_DEPS;SOURCES;TEST_SOURCES;EXCLUDE" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^src/" "" rel "${rel}")
  string(REPLACE "/" "_" name "${rel}")
  set(PELLIX_PACKAGE_TARGET ${name} PARENT_SCOPE)

  file(GLOB all_cc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(f IN LISTS PKG_EXCLUDE)
    list(REMOVE_ITEM all_cc ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  set(lib_cc "")
  set(test_cc "")
  set(bench_cc "")
  set(fuzz_cc "")
  foreach(f IN LISTS all_cc)
    if(f MATCHES "_test\\.cc$")
      list(APPEND test_cc ${f})
    elseif(f MATCHES "_bench\\.cc$")
      list(APPEND bench_cc ${f})
    elseif(f MATCHES "_fuzz\\.cc$")
      list(APPEND fuzz_cc ${f})
    elseif(NOT f MATCHES "_main\\.cc$")
      list(APPEND lib_cc ${f})
    endif()
  endforeach()
  list(APPEND lib_cc ${PKG_SOURCES})
  list(APPEND test_cc ${PKG_TEST_SOURCES})

  if(lib_cc)
    add_library(${name} STATIC ${lib_cc})
  else()
    add_library(${name} INTERFACE)
  endif()
  get_target_property(kind ${name} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}
                             ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${name} ${scope} ${PKG_DEPS} Threads::Threads)

  set(skip_tests OFF)
  if(PELLIX_SANITIZE STREQUAL "thread" AND NOT PKG_TSAN)
    set(skip_tests ON)
    if(NOT kind STREQUAL "INTERFACE_LIBRARY")
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
  # TSan-clean packages carry the label "tsan" (the thread-sanitizer run selects them), the rest
  # "unit".
  set(label unit)
  if(PKG_TSAN)
    set(label tsan)
  endif()
  if(test_cc AND NOT skip_tests)
    add_executable(${name}_test ${test_cc})
    target_link_libraries(${name}_test PRIVATE ${name} ${PKG_TEST_DEPS} GTest::gtest GTest::gmock
                          GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 LABELS ${label})
  endif()
  if(bench_cc AND NOT skip_tests)
    add_executable(${name}_bench ${bench_cc})
    target_link_libraries(${name}_bench PRIVATE ${name} benchmark::benchmark benchmark::benchmark_main)
  endif()
  if(NOT PELLIX_SANITIZE STREQUAL "thread")
    foreach(f IN LISTS fuzz_cc)
      get_filename_component(stem ${f} NAME_WE)
      string(REGEX REPLACE "_fuzz$" "" corpus ${stem})
      set(fuzz ${name}_${stem})
      add_executable(${fuzz} ${f})
      target_link_libraries(${fuzz} PRIVATE ${name} ${PKG_FUZZ_DEPS} pellix_fuzz_driver)
      add_test(NAME ${fuzz}
               COMMAND ${fuzz} --seconds ${PELLIX_FUZZ_SECONDS}
                       ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${corpus})
      set_tests_properties(${fuzz} PROPERTIES LABELS fuzz TIMEOUT 300)
    endforeach()
  endif()
endfunction()
