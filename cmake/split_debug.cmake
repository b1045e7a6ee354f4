# Splits an executable's debug information off into a file of its own.
#
#   cmake -DINPUT=EXE -DOUTPUT=STRIPPED -DDEBUG_FILE=FILE -DDEBUG_DIR=DIR
#         -DOBJCOPY=objcopy -DREADELF=readelf -P split_debug.cmake
#
# Writes DEBUG_FILE (the debug sections only, compressed), the same file as
# DIR/.build-id/NN/REST.debug (the layout debuggers look up by build id) and
# OUTPUT: INPUT without symbols or debug sections, pointing at DEBUG_FILE.
foreach(var INPUT OUTPUT DEBUG_FILE DEBUG_DIR OBJCOPY READELF)
  if(NOT ${var})
    message(FATAL_ERROR "split_debug: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${READELF} --notes ${INPUT}
                OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "split_debug: ${INPUT} has no build id (link with --build-id)")
endif()
set(id_dir ${DEBUG_DIR}/.build-id/${CMAKE_MATCH_1})
set(id_file ${id_dir}/${CMAKE_MATCH_2}.debug)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "split_debug: failed: ${ARGN}")
  endif()
endfunction()

get_filename_component(out_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
run(${OBJCOPY} --only-keep-debug --compress-debug-sections=zlib ${INPUT} ${DEBUG_FILE})
run(${OBJCOPY} --strip-all --add-gnu-debuglink=${DEBUG_FILE} ${INPUT} ${OUTPUT}.tmp)
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
# Only this build's file: an older one would go into the debug package too.
file(REMOVE_RECURSE ${DEBUG_DIR}/.build-id)
file(MAKE_DIRECTORY ${id_dir})
file(COPY_FILE ${DEBUG_FILE} ${id_file})
