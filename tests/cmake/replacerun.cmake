# replacerun: step two's file replacement as a program of its own, which the
# replacement tests kill at random moments.
add_executable(replacerun ${CMAKE_CURRENT_SOURCE_DIR}/tools/replacerun.cpp)
target_link_libraries(replacerun PRIVATE qm7_update)
add_dependencies(unit_tests replacerun)
target_compile_definitions(unit_tests PRIVATE QM7_REPLACERUN_PATH="$<TARGET_FILE:replacerun>")
