# Writes the built-in language tables as C++ data for the launcher, which
# answers the product's text requests without loading Qt. The same JSON files
# are stored as resources for the installer; a test compares both readings.
#
#   vexil_write_language_tables(<output.cpp> <language> <json file> [<language> <json file>...])
#
# A file that is not a JSON object gives an empty table (the launcher then
# leaves the texts to the installer, which reports the broken table).
#
#   vexil_write_builtin_language_tables(<output.cpp> <source dir>)
#
# writes the tables of the languages the program is built with.

function(vexil_cpp_literal text out)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(REPLACE "\n" "\\n" text "${text}")
    string(REPLACE "\r" "\\r" text "${text}")
    string(REPLACE "\t" "\\t" text "${text}")
    set(${out} "u\"${text}\"" PARENT_SCOPE)
endfunction()

function(vexil_write_builtin_language_tables output source_dir)
    vexil_write_language_tables(${output}
        zh-CN ${source_dir}/res/zh-CN.json
        en-US ${source_dir}/res/en-US.json)
endfunction()

function(vexil_write_language_tables output)
    if(CMAKE_VERSION VERSION_LESS 3.19)
        message(FATAL_ERROR "The language tables need CMake 3.19 or newer (string(JSON)); "
            "with an older one set VEXIL_LANGUAGE_TABLES to tables written by tools/release/write_language_tables.cmake")
    endif()
    set(body "// Generated from the language tables in res/ when the build is configured.\n")
    string(APPEND body "#include \"launcher/language_tables.h\"\n\nnamespace vexil {\n\nnamespace {\n\n")
    set(rows "")
    set(index 0)
    set(arguments ${ARGN})
    list(LENGTH arguments count)
    while(index LESS count)
        list(GET arguments ${index} language)
        math(EXPR next "${index} + 1")
        list(GET arguments ${next} file)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
        file(READ "${file}" json)
        string(JSON type ERROR_VARIABLE error TYPE "${json}")
        set(entries 0)
        set(table "")
        if(type STREQUAL "OBJECT")
            string(JSON entries LENGTH "${json}")
        else()
            message(WARNING "${file} is not a JSON object; its language table stays empty")
        endif()
        if(entries GREATER 0)
            math(EXPR last "${entries} - 1")
            foreach(i RANGE ${last})
                string(JSON key MEMBER "${json}" ${i})
                string(JSON valueType TYPE "${json}" "${key}")
                set(value "")
                if(valueType STREQUAL "STRING")
                    string(JSON value GET "${json}" "${key}")
                endif()
                vexil_cpp_literal("${key}" keyLiteral)
                vexil_cpp_literal("${value}" valueLiteral)
                string(APPEND table "    {${keyLiteral}, ${valueLiteral}},\n")
            endforeach()
            string(MAKE_C_IDENTIFIER "k_${language}" name)
            string(APPEND body "const LanguageText ${name}[] = {\n${table}};\n\n")
            string(APPEND rows "    {u\"${language}\", ${name}, ${entries}},\n")
        else()
            string(APPEND rows "    {u\"${language}\", nullptr, 0},\n")
        endif()
        math(EXPR index "${index} + 2")
    endwhile()
    string(APPEND body "}  // namespace\n\nconst LanguageTable kLanguageTables[] = {\n${rows}};\n")
    math(EXPR tables "${count} / 2")
    string(APPEND body "const size_t kLanguageTableCount = ${tables};\n\n}  // namespace vexil\n")
    # Rewritten only when the text changed, so a new configure run does not rebuild it.
    file(WRITE "${output}.new" "${body}")
    configure_file("${output}.new" "${output}" COPYONLY)
endfunction()
