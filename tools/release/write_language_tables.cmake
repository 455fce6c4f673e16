# Writes the launcher's language tables outside a build, for a build whose
# CMake is too old to read JSON (the Debian 11 build root of tools/release.sh):
#   cmake -DOUTPUT=<file.cpp> -P tools/release/write_language_tables.cmake
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
include(${source_dir}/cmake/language_tables.cmake)
vexil_write_builtin_language_tables(${OUTPUT} ${source_dir})
