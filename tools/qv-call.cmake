# qv-call: runs one command against a data folder through the shells' command door.
if(TARGET qv_app_bridge OR EXISTS ${PROJECT_SOURCE_DIR}/app/CMakeLists.txt)
  add_executable(qv-call ${CMAKE_CURRENT_LIST_DIR}/qv-call.cpp)
  qv_target_defaults(qv-call)
  target_link_libraries(qv-call PRIVATE qv_app_bridge)
endif()
