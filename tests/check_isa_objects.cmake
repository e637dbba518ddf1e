# Objects compiled for a wider instruction set must not define weak or unique (COMDAT) symbols:
# the linker keeps one copy of each shared inline function, and if it kept the AVX2 copy, code on
# a CPU without AVX2 would call it. Run as: cmake -DNM=<nm> -DOBJECTS=<a;b> -P check_isa_objects.cmake
list(FILTER OBJECTS INCLUDE REGEX "_avx2\\.cpp\\.o$")
if(NOT OBJECTS)
  message(FATAL_ERROR "no AVX2 objects found")
endif()
foreach(obj IN LISTS OBJECTS)
  execute_process(COMMAND ${NM} --defined-only ${obj} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${obj}")
  endif()
  string(REGEX MATCHALL "[^\n]* [WVu] [^\n]*" shared "${syms}")
  if(shared)
    string(REPLACE ";" "\n" shared "${shared}")
    message(FATAL_ERROR "${obj} defines symbols the linker may share with baseline code:\n${shared}")
  endif()
endforeach()
message(STATUS "no shared symbols in ${OBJECTS}")
