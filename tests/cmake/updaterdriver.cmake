# updaterdriver: the updater's own run with a scripted user who answers its
# boxes and closes its window, run by the tests as a program of its own.
add_executable(updaterdriver ${CMAKE_CURRENT_SOURCE_DIR}/tools/updaterdriver.cpp)
target_link_libraries(updaterdriver PRIVATE qm7_app)
add_dependencies(unit_tests updaterdriver)
target_compile_definitions(unit_tests PRIVATE QM7_UPDATERDRIVER_PATH="$<TARGET_FILE:updaterdriver>")
