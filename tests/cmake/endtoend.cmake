# End to end: scripts/demo runs a real two-step update of a demo installation
# with this build's updater against loopback servers, headless; the second
# case serves a release with one damaged patch.
if(TARGET update AND TARGET binpatch-tool)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME EndToEnd.TwoStepUpdate
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/demo --build-dir ${CMAKE_BINARY_DIR} --timeout 100)
  add_test(NAME EndToEnd.CorruptedPatchLeavesTheInstallation
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/demo --build-dir ${CMAKE_BINARY_DIR} --timeout 100
              --corrupt-patch)
  set_tests_properties(EndToEnd.TwoStepUpdate EndToEnd.CorruptedPatchLeavesTheInstallation PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
      TIMEOUT 120)
endif()
