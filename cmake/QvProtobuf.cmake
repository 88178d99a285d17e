# The daemon's messages are generated for the lite protobuf runtime: it only
# serialises and parses them, and the full library's descriptors and
# reflection would be resident for nothing.
#
#   qv_protobuf_lite_sources(<out-var> PROTO_DIR <dir> OUT_DIR <dir> PROTOS <files relative to PROTO_DIR>)
#
# Runs protoc in its lite mode (the schemas stay as they are) and sets
# <out-var> to the generated files (headers too, so that the build orders
# them before the code that includes them).
function(qv_protobuf_lite_sources out_var)
  cmake_parse_arguments(QV "" "PROTO_DIR;OUT_DIR" "PROTOS" ${ARGN})
  file(MAKE_DIRECTORY ${QV_OUT_DIR})
  set(sources)
  foreach(proto ${QV_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(outputs ${QV_OUT_DIR}/${stem}.pb.h ${QV_OUT_DIR}/${stem}.pb.cc)
    add_custom_command(OUTPUT ${outputs}
      COMMAND protobuf::protoc --cpp_out=lite:${QV_OUT_DIR} -I ${QV_PROTO_DIR} ${QV_PROTO_DIR}/${proto}
      DEPENDS ${QV_PROTO_DIR}/${proto} protobuf::protoc
      COMMENT "Generating the lite C++ messages of ${proto}"
      VERBATIM)
    list(APPEND sources ${outputs})
  endforeach()
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()

# The protobuf runtime a target links: the lite library, or the full one for
# an executable whose property QV_PROTOBUF_REFLECTION is on (tests that read
# the schemas' descriptors or text form). One process never maps both: they
# define the same runtime objects.
add_library(qv_protobuf INTERFACE)
target_link_libraries(qv_protobuf INTERFACE
  $<IF:$<BOOL:$<TARGET_PROPERTY:QV_PROTOBUF_REFLECTION>>,protobuf::libprotobuf,protobuf::libprotobuf-lite>)
