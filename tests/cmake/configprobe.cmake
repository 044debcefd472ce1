# configprobe: the updater's start-up up to a ready configuration, run by the
# configuration tests as a program of its own.
add_executable(configprobe ${CMAKE_CURRENT_SOURCE_DIR}/tools/configprobe.cpp)
target_link_libraries(configprobe PRIVATE qm7_update)
add_dependencies(unit_tests configprobe)
target_compile_definitions(unit_tests PRIVATE QM7_CONFIGPROBE_PATH="$<TARGET_FILE:configprobe>")
