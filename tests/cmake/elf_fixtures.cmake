# ELF fixtures for the disassembler tests: a small C program built for i386,
# ARM, Thumb and x86-64, each as a position-independent executable and as a
# shared object, with the machine's clang and lld (no C library needed). The
# fixtures land in ${CMAKE_BINARY_DIR}/elf_fixtures as <arch>_exe and <arch>_so.
# The fuzz build includes this file too, for its seeds.

set(QM7_ELF_FIXTURE_DIR "${CMAKE_BINARY_DIR}/elf_fixtures")
set(QM7_ELF_FIXTURE_SOURCE "${CMAKE_CURRENT_LIST_DIR}/../fixtures/program.c")
set(QM7_ELF_FIXTURE_NEXT_SOURCE "${CMAKE_CURRENT_LIST_DIR}/../fixtures/program_next.c")

find_program(QM7_FIXTURE_CLANG NAMES clang clang-14)
find_program(QM7_FIXTURE_LLD NAMES ld.lld ld.lld-14)

if(QM7_FIXTURE_CLANG AND QM7_FIXTURE_LLD)
  set(QM7_ELF_FIXTURE_FLAGS -O1 -ffreestanding -fno-builtin -fno-stack-protector -nostdlib
      -fuse-ld=lld -Wl,--build-id=none)
  set(QM7_ELF_FIXTURES)
  foreach(target_arch "i386|i386-linux-gnu|" "arm|armv7-linux-gnueabi|-marm"
                      "thumb|armv7-linux-gnueabi|-mthumb" "x86_64|x86_64-linux-gnu|")
    string(REPLACE "|" ";" parts "${target_arch}")
    list(GET parts 0 arch)
    list(GET parts 1 triple)
    list(GET parts 2 mode)
    foreach(form "exe|-fPIE;-pie" "so|-fPIC;-shared")
      string(REPLACE "|" ";" form_parts "${form}")
      list(GET form_parts 0 suffix)
      list(SUBLIST form_parts 1 -1 form_flags)
      foreach(version "|${QM7_ELF_FIXTURE_SOURCE}" "_next|${QM7_ELF_FIXTURE_NEXT_SOURCE}")
        string(REPLACE "|" ";" version_parts "${version}")
        list(GET version_parts 0 version_suffix)
        list(GET version_parts 1 source)
        set(out "${QM7_ELF_FIXTURE_DIR}/${arch}_${suffix}${version_suffix}")
        add_custom_command(OUTPUT "${out}"
            COMMAND ${CMAKE_COMMAND} -E make_directory "${QM7_ELF_FIXTURE_DIR}"
            COMMAND "${QM7_FIXTURE_CLANG}" -target ${triple} ${mode} ${QM7_ELF_FIXTURE_FLAGS}
                    ${form_flags} -o "${out}" "${source}"
            DEPENDS "${source}" "${QM7_ELF_FIXTURE_SOURCE}"
            COMMENT "ELF fixture ${arch}_${suffix}${version_suffix}"
            VERBATIM)
        list(APPEND QM7_ELF_FIXTURES "${out}")
      endforeach()
    endforeach()
  endforeach()
  add_custom_target(elf_fixtures ALL DEPENDS ${QM7_ELF_FIXTURES})
else()
  message(WARNING "clang or ld.lld not found: the ELF fixtures are not built")
endif()

if(TARGET unit_tests)
  target_compile_definitions(unit_tests PRIVATE QM7_ELF_FIXTURE_DIR="${QM7_ELF_FIXTURE_DIR}")
  if(TARGET elf_fixtures)
    add_dependencies(unit_tests elf_fixtures)
  endif()
endif()
