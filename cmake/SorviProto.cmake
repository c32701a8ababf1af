# sorvi_protobuf(<target> <file.proto>...)
#
# Compiles .proto files of a module with protoc into ${PROJECT_BINARY_DIR}/gen and adds
# the generated C++ sources to <target>, which then links libprotobuf. Paths are taken
# from the repository root, so vimra-encoding/encodings.proto gives
# #include "vimra-encoding/encodings.pb.h" and other protos import it by that path.
find_package(Protobuf REQUIRED)

function(sorvi_protobuf target)
  set(gen_dir ${PROJECT_BINARY_DIR}/gen)
  set(generated "")
  foreach(proto ${ARGN})
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(out_cc ${gen_dir}/${stem}.pb.cc)
    set(out_h ${gen_dir}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${out_cc} ${out_h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
      COMMAND protobuf::protoc -I${PROJECT_SOURCE_DIR} -I${Protobuf_INCLUDE_DIR}
              --cpp_out=${gen_dir} ${rel}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND generated ${out_cc} ${out_h})
  endforeach()
  # Generated code is not ours to hold to our warning set.
  set_source_files_properties(${generated} PROPERTIES GENERATED TRUE COMPILE_OPTIONS -w)
  target_sources(${target} PRIVATE ${generated})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
endfunction()
