# Runs the themes.js generator and fails when its output differs from the checked-in file.
execute_process(COMMAND "${TOOL}" "${PALETTES}" "${KELD}" "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gen_themes_script failed (${rc})")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${OUT}" "${CHECKED_IN}"
  RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "ui/themes.js differs from the generator's output; regenerate it with "
    "gen_themes_script ${PALETTES} ${KELD} ui/themes.js")
endif()
