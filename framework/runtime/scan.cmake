# cmake -DOBJDUMP=... -DOUT=file.rsp -DOBJECTS=a.obj|b.obj -P scan.cmake
# Before a module links: when one of its objects has a constructor or destructor table (.ctors,
# .dtors), writes the linker option that pulls in the runtime's start, which runs them at load
# and unload; otherwise an empty option file.
string(REPLACE "|" ";" objects "${OBJECTS}")
set(options "")
list(FILTER objects EXCLUDE REGEX "\\.res$")  # the compiled resources
foreach(object IN LISTS objects)
  execute_process(COMMAND "${OBJDUMP}" -h "${object}" OUTPUT_VARIABLE sections
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${object}: ${OBJDUMP} -h failed; expected an object file")
  endif()
  if(sections MATCHES " \\.[cd]tors")
    set(options "-Wl,--undefined=___gauge_start@12")
  endif()
endforeach()
file(WRITE "${OUT}" "${options}\n")
