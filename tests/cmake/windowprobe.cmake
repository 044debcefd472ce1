# windowprobe: the main window through one scenario in a process of its own,
# run by the window tests to see the event loop's exit code.
add_executable(windowprobe ${CMAKE_CURRENT_SOURCE_DIR}/tools/windowprobe.cpp)
target_link_libraries(windowprobe PRIVATE qm7_app)
add_dependencies(unit_tests windowprobe)
target_compile_definitions(unit_tests PRIVATE QM7_WINDOWPROBE_PATH="$<TARGET_FILE:windowprobe>")
