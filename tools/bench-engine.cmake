# bench-engine: search by meaning over 100,000 vectors and embedding of 10,000
# chunks, the engine played by the scripted peer (or the real engine program).
qv_benchmark(bench_engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_engine.cpp LIBS qv_core)
if(TARGET bench_engine)
  target_compile_definitions(bench_engine PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
