# restgen_package(<name> [SHARDS <n>] [TEST_SHARDS <m>] [DEPS <targets...>]
#                 [TEST_DEPS <targets...>])
#
# A generated REST client package in the current folder: tools/restgen/restgen.py writes
# <name>.gen.h and the sources (<name>.gen.cc, or <name>.gen.0.cc ... with SHARDS above 1, so
# that a large package compiles in parallel) from <name>.ops into the build tree (included as
# "cvapi/<name>/<name>.gen.h"), and pellix_package builds them with the folder's own sources.
# With TEST_SHARDS the generator also writes the package's wire tests (and, for a table with
# typed answers, the answer cases) into the package's test program, which links the recording
# server of tests/fakes.
macro(restgen_package name)
  cmake_parse_arguments(RESTGEN "" "SHARDS;TEST_SHARDS" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT RESTGEN_SHARDS)
    set(RESTGEN_SHARDS 1)
  endif()
  file(RELATIVE_PATH _restgen_rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(_restgen_out ${PROJECT_BINARY_DIR}/src/${_restgen_rel})
  set(_restgen_sources ${_restgen_out}/${name}.gen.h)
  if(RESTGEN_SHARDS EQUAL 1)
    list(APPEND _restgen_sources ${_restgen_out}/${name}.gen.cc)
  else()
    math(EXPR _restgen_last "${RESTGEN_SHARDS} - 1")
    foreach(i RANGE ${_restgen_last})
      list(APPEND _restgen_sources ${_restgen_out}/${name}.gen.${i}.cc)
    endforeach()
  endif()
  set(_restgen_tests "")
  set(_restgen_test_args "")
  if(RESTGEN_TEST_SHARDS)
    set(_restgen_test_out ${_restgen_out}/tests)
    math(EXPR _restgen_last "${RESTGEN_TEST_SHARDS} - 1")
    foreach(i RANGE ${_restgen_last})
      list(APPEND _restgen_tests ${_restgen_test_out}/${name}_wire${i}.gen.cc)
    endforeach()
    # A table with typed answers also gets its answer cases.
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.ops _restgen_responses REGEX "^responses *$")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_CURRENT_SOURCE_DIR}/${name}.ops)
    if(_restgen_responses)
      list(APPEND _restgen_tests ${_restgen_test_out}/${name}_answers.gen.cc)
    endif()
    set(_restgen_test_args --test-out ${_restgen_test_out} --test-shards ${RESTGEN_TEST_SHARDS})
  endif()
  add_custom_command(
    OUTPUT ${_restgen_sources} ${_restgen_tests}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/restgen/restgen.py
            --table ${CMAKE_CURRENT_SOURCE_DIR}/${name}.ops --package ${name}
            --header ${_restgen_rel}/${name}.gen.h --out ${_restgen_out}
            --shards ${RESTGEN_SHARDS} ${_restgen_test_args}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/restgen/restgen.py
            ${PROJECT_SOURCE_DIR}/tools/restgen/restgen_tests.py
            ${CMAKE_CURRENT_SOURCE_DIR}/${name}.ops
    COMMENT "restgen ${name}"
    VERBATIM)
  if(_restgen_tests)
    pellix_package(DEPS cvapi_restclient ${RESTGEN_DEPS}
                   TEST_DEPS pellix_rest_wire ${RESTGEN_TEST_DEPS}
                   SOURCES ${_restgen_sources} TEST_SOURCES ${_restgen_tests})
  else()
    pellix_package(DEPS cvapi_restclient ${RESTGEN_DEPS} TEST_DEPS ${RESTGEN_TEST_DEPS}
                   SOURCES ${_restgen_sources})
  endif()
endmacro()
