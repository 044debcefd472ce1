# PE fixtures for the disassembler tests: the small C program of the ELF
# fixtures built for i386 (PE32) and x86-64 (PE32+) with the machine's clang
# and lld-link, each as an executable and as a DLL, without any C library.
# Both carry a base relocation table (/dynamicbase), code with calls and jumps
# and data with absolute pointers. The fixtures land in
# ${CMAKE_BINARY_DIR}/pe_fixtures as pe32_exe, pe32_dll, pe64_exe and pe64_dll.
# The fuzz build includes this file too, for its seeds.

set(QM7_PE_FIXTURE_DIR "${CMAKE_BINARY_DIR}/pe_fixtures")
set(QM7_PE_FIXTURE_SOURCE "${CMAKE_CURRENT_LIST_DIR}/../fixtures/program.c")
set(QM7_PE_FIXTURE_WORK "${CMAKE_CURRENT_BINARY_DIR}/pe_fixture_objects")

find_program(QM7_FIXTURE_CLANG NAMES clang clang-14)
find_program(QM7_FIXTURE_LLD_LINK NAMES lld-link lld-link-14)

if(QM7_FIXTURE_CLANG AND QM7_FIXTURE_LLD_LINK)
  set(QM7_PE_FIXTURES)
  foreach(target_arch "pe32|i686-pc-windows-msvc" "pe64|x86_64-pc-windows-msvc")
    string(REPLACE "|" ";" parts "${target_arch}")
    list(GET parts 0 name)
    list(GET parts 1 triple)
    set(object "${QM7_PE_FIXTURE_WORK}/${name}.obj")
    add_custom_command(OUTPUT "${object}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${QM7_PE_FIXTURE_WORK}"
        COMMAND "${QM7_FIXTURE_CLANG}" -target ${triple} -O1 -ffreestanding -fno-builtin
                -fno-stack-protector -D_start=mainCRTStartup -c -o "${object}"
                "${QM7_PE_FIXTURE_SOURCE}"
        DEPENDS "${QM7_PE_FIXTURE_SOURCE}"
        COMMENT "PE fixture object ${name}"
        VERBATIM)
    set(exe "${QM7_PE_FIXTURE_DIR}/${name}_exe")
    set(dll "${QM7_PE_FIXTURE_DIR}/${name}_dll")
    add_custom_command(OUTPUT "${exe}" "${dll}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${QM7_PE_FIXTURE_DIR}"
        COMMAND "${QM7_FIXTURE_LLD_LINK}" /nologo /nodefaultlib /entry:mainCRTStartup /dynamicbase
                /subsystem:console "/out:${exe}" "${object}"
        COMMAND "${QM7_FIXTURE_LLD_LINK}" /nologo /nodefaultlib /dll /noentry /dynamicbase
                /export:compute "/implib:${QM7_PE_FIXTURE_WORK}/${name}.lib" "/out:${dll}"
                "${object}"
        DEPENDS "${object}"
        COMMENT "PE fixtures ${name}_exe and ${name}_dll"
        VERBATIM)
    list(APPEND QM7_PE_FIXTURES "${exe}" "${dll}")
  endforeach()
  add_custom_target(pe_fixtures ALL DEPENDS ${QM7_PE_FIXTURES})
else()
  message(WARNING "clang or lld-link not found: the PE fixtures are not built")
endif()

if(TARGET unit_tests)
  target_compile_definitions(unit_tests PRIVATE QM7_PE_FIXTURE_DIR="${QM7_PE_FIXTURE_DIR}")
  if(TARGET pe_fixtures)
    add_dependencies(unit_tests pe_fixtures)
  endif()
endif()
