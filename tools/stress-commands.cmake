# stress_commands: several clients call the page's commands through the web
# shell of the real program while files change on disk and the program is
# stopped, killed and started again at random moments; after each round it
# checks the library against the disk. The suite runs it for a short fixed time
# against the test build (its sanitizers' reports count as faults); by hand,
# for as long as wanted with a seed to replay:
#   stress_commands --seconds 1800 --clients 6 [--seed S] build/test/app/quarvel
qv_http_benchmark(stress_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stress_commands.cpp ${CMAKE_CURRENT_LIST_DIR}/stress_commands_truth.cpp
  LIBS qv_base qv_sqlite)
if(TARGET stress_commands)
  target_compile_definitions(stress_commands PRIVATE QV_STRESS_PROGRAM="$<TARGET_FILE:quarvel>")
  if(TARGET qv_test_programs)
    add_dependencies(qv_test_programs stress_commands)
    # Two cores' worth: the program, its readers and six clients.
    add_test(NAME stress_commands COMMAND stress_commands --seconds 90 --clients 6)
    set_tests_properties(stress_commands PROPERTIES TIMEOUT 1200 PROCESSORS 2)
  endif()
endif()
