# cmake -DCOMPILER=... -DFLAGS=... -DINCLUDES=<list> -DOWN=<header> -DFOREIGN=<header> -P check_include.cmake
# A library's own header compiles with the library's include directories; a
# higher layer's header is not found with them.
set(arguments -std=c++17 -fsyntax-only -fPIC -x c++ -)
foreach(dir IN LISTS INCLUDES)
    list(APPEND arguments -I${dir})
endforeach()
execute_process(COMMAND ${COMPILER} ${arguments} INPUT_FILE ${OWN} RESULT_VARIABLE own_result ERROR_VARIABLE own_error)
if(NOT own_result EQUAL 0)
    message(FATAL_ERROR "the layer's own header does not compile with its include directories:\n${own_error}")
endif()
execute_process(COMMAND ${COMPILER} ${arguments} INPUT_FILE ${FOREIGN} RESULT_VARIABLE foreign_result
    ERROR_VARIABLE foreign_error)
if(foreign_result EQUAL 0)
    message(FATAL_ERROR "a higher layer's header compiled: the layer can reach up")
endif()
if(NOT foreign_error MATCHES "No such file or directory")
    message(FATAL_ERROR "the higher layer's header failed for another reason:\n${foreign_error}")
endif()
