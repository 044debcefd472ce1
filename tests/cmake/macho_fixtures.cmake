# Mach-O fixtures for the disassembler tests: the small C program of the
# other fixtures built for x86-64 macOS with the machine's clang and ld64.lld,
# as an executable and as a dylib, without any C library. (The linker does
# not write i386 images; the tests make those with tests/support/machobuilder.)
# The fixtures land in ${CMAKE_BINARY_DIR}/macho_fixtures as macho64_exe and
# macho64_dylib. The fuzz build includes this file too, for its seeds.

set(QM7_MACHO_FIXTURE_DIR "${CMAKE_BINARY_DIR}/macho_fixtures")
set(QM7_MACHO_FIXTURE_SOURCE "${CMAKE_CURRENT_LIST_DIR}/../fixtures/program.c")
set(QM7_MACHO_FIXTURE_OBJECT "${CMAKE_CURRENT_BINARY_DIR}/macho_fixture_objects/program.o")

find_program(QM7_FIXTURE_CLANG NAMES clang clang-14)
find_program(QM7_FIXTURE_LD64 NAMES ld64.lld ld64.lld-14)

if(QM7_FIXTURE_CLANG AND QM7_FIXTURE_LD64)
  set(link "${QM7_FIXTURE_LD64}" -arch x86_64 -platform_version macos 10.15 10.15)
  set(exe "${QM7_MACHO_FIXTURE_DIR}/macho64_exe")
  set(dylib "${QM7_MACHO_FIXTURE_DIR}/macho64_dylib")
  add_custom_command(OUTPUT "${exe}" "${dylib}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${QM7_MACHO_FIXTURE_DIR}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/macho_fixture_objects"
      COMMAND "${QM7_FIXTURE_CLANG}" -target x86_64-apple-macos10.15 -O1 -ffreestanding -fno-builtin
              -fno-stack-protector -c -o "${QM7_MACHO_FIXTURE_OBJECT}" "${QM7_MACHO_FIXTURE_SOURCE}"
      COMMAND ${link} -e __start -o "${exe}" "${QM7_MACHO_FIXTURE_OBJECT}"
      COMMAND ${link} -dylib -o "${dylib}" "${QM7_MACHO_FIXTURE_OBJECT}"
      DEPENDS "${QM7_MACHO_FIXTURE_SOURCE}"
      COMMENT "Mach-O fixtures macho64_exe and macho64_dylib"
      VERBATIM)
  add_custom_target(macho_fixtures ALL DEPENDS "${exe}" "${dylib}")
else()
  message(WARNING "clang or ld64.lld not found: the Mach-O fixtures are not built")
endif()

if(TARGET unit_tests)
  target_compile_definitions(unit_tests PRIVATE QM7_MACHO_FIXTURE_DIR="${QM7_MACHO_FIXTURE_DIR}")
  if(TARGET macho_fixtures)
    add_dependencies(unit_tests macho_fixtures)
  endif()
endif()
