# rpcutil_protos(<var> <schema files...>)
#
# Generates the C++ messages and gRPC services of schema files in the current folder into the
# build tree below src/, with src/ as the schema root: the file src/pellix/tessary/models.proto is
# known as "pellix/tessary/models.proto", imported under that name and included as
# "pellix/tessary/models.pb.h". Sets <var> to the generated sources, <var>_MESSAGES to those of
# the messages alone (protobuf, no gRPC), <var>_SERVICES to those of the services, and
# <var>_DESCRIPTORS to a descriptor set of the files and everything they import (for schema
# tests).
function(rpcutil_protos var)
  set(abs "")
  foreach(f IN LISTS ARGN)
    list(APPEND abs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  set(desc ${CMAKE_CURRENT_BINARY_DIR}/schema.desc)
  add_custom_command(
    OUTPUT ${desc}
    COMMAND protobuf::protoc --include_imports --descriptor_set_out=${desc}
            -I ${PROJECT_SOURCE_DIR}/src ${abs}
    DEPENDS ${abs} protobuf::protoc
    COMMENT "Writing the descriptor set of ${CMAKE_CURRENT_SOURCE_DIR}"
    VERBATIM)
  # protobuf_generate puts the current source folder first on the import path and names its
  # outputs relative to it; pointing it at the schema root keeps the files' full names.
  set(CMAKE_CURRENT_SOURCE_DIR ${PROJECT_SOURCE_DIR}/src)
  protobuf_generate(LANGUAGE cpp OUT_VAR cpp PROTOS ${abs}
                    PROTOC_OUT_DIR ${PROJECT_BINARY_DIR}/src)
  protobuf_generate(LANGUAGE grpc OUT_VAR grpc PROTOS ${abs}
                    PROTOC_OUT_DIR ${PROJECT_BINARY_DIR}/src
                    GENERATE_EXTENSIONS .grpc.pb.h .grpc.pb.cc
                    PLUGIN "protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>")
  set(${var} ${cpp} ${grpc} PARENT_SCOPE)
  set(${var}_MESSAGES ${cpp} PARENT_SCOPE)
  set(${var}_SERVICES ${grpc} PARENT_SCOPE)
  set(${var}_DESCRIPTORS ${desc} PARENT_SCOPE)
endfunction()

# rpcutil_messages_library(<target> <generated message sources...>): a static library of the
# messages alone, linking protobuf and not gRPC, for packages that use the messages without the
# RPC framework (and so can be checked under ThreadSanitizer).
function(rpcutil_messages_library target)
  add_library(${target} STATIC ${ARGN})
  target_include_directories(${target} PUBLIC ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
endfunction()

# rpcutil_schema_test(<descriptor set>): gives the package's test program the paths of the
# descriptor set (SCHEMA_DESCRIPTORS) and of the hand-made table testdata/schema.txt
# (SCHEMA_TABLE), and builds the set before the test.
function(rpcutil_schema_test desc)
  set(test ${PELLIX_PACKAGE_TARGET}_test)
  if(NOT TARGET ${test})
    return()
  endif()
  target_sources(${test} PRIVATE ${desc})
  target_compile_definitions(${test} PRIVATE SCHEMA_DESCRIPTORS="${desc}"
                             SCHEMA_TABLE="${CMAKE_CURRENT_SOURCE_DIR}/testdata/schema.txt")
endfunction()
