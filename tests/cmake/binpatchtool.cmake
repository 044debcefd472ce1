# The tests run binpatch-tool as a process.
if(TARGET binpatch-tool)
  add_dependencies(unit_tests binpatch-tool)
  target_compile_definitions(unit_tests PRIVATE BINPATCH_TOOL_PATH="$<TARGET_FILE:binpatch-tool>")
endif()
