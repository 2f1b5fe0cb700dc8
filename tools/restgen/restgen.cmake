# restgen_package(<name> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# A generated REST client package in the current folder: tools/restgen/restgen.py writes
# <name>.gen.h and <name>.gen.cc from <name>.ops into the build tree (included as
# "cvapi/<name>/<name>.gen.h"), and pellix_package builds them with the folder's own sources.
macro(restgen_package name)
  cmake_parse_arguments(RESTGEN "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH _restgen_rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(_restgen_out ${PROJECT_BINARY_DIR}/src/${_restgen_rel})
  add_custom_command(
    OUTPUT ${_restgen_out}/${name}.gen.h ${_restgen_out}/${name}.gen.cc
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/restgen/restgen.py
            --table ${CMAKE_CURRENT_SOURCE_DIR}/${name}.ops --package ${name}
            --header ${_restgen_rel}/${name}.gen.h --out ${_restgen_out}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/restgen/restgen.py ${CMAKE_CURRENT_SOURCE_DIR}/${name}.ops
    COMMENT "restgen ${name}"
    VERBATIM)
  pellix_package(DEPS cvapi_restclient ${RESTGEN_DEPS} TEST_DEPS ${RESTGEN_TEST_DEPS}
                 SOURCES ${_restgen_out}/${name}.gen.h ${_restgen_out}/${name}.gen.cc)
endmacro()
