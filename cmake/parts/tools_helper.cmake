# The launcher only borrows header-only helpers from src/common; it links nothing of the app.
target_include_directories(ovra-tools PRIVATE ${CMAKE_SOURCE_DIR}/src)

# The helper bundle sits beside the app's executable with the launcher at
# "Ovra Tools.app/Contents/MacOS/ovra-tools"; at start-up the app copies it into its data folder.
set(OVRA_TOOLS_BUNDLE_LAUNCHER "Ovra Tools.app/Contents/MacOS/ovra-tools")
add_custom_command(TARGET ovra-tools POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory "$<TARGET_FILE_DIR:ovra-desktop>/Ovra Tools.app/Contents/MacOS"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:ovra-tools>"
          "$<TARGET_FILE_DIR:ovra-desktop>/${OVRA_TOOLS_BUNDLE_LAUNCHER}"
  VERBATIM)
add_dependencies(ovra-desktop ovra-tools)
