# stress_instance: starts, stops and kills of the program on one library at
# random moments (two sessions, two paths to the folder), counting rounds that
# leave the library open in two programs or in none. The suite runs a few
# rounds of each mix against the test build; by hand, many against the release
# program (stress_instance --rounds 200 build/release/app/quarvel).
if(QV_BENCHMARKS)
  add_executable(stress_instance ${CMAKE_CURRENT_LIST_DIR}/stress_instance.cpp)
  qv_target_defaults(stress_instance)
  target_compile_definitions(stress_instance PRIVATE QV_STRESS_PROGRAM="$<TARGET_FILE:quarvel>")
  if(TARGET qv_test_programs)
    add_dependencies(qv_test_programs stress_instance)
    foreach(mix stress term-after term-during)
      add_test(NAME stress_instance_${mix} COMMAND stress_instance --rounds 3 --mix ${mix})
    endforeach()
  endif()
endif()
