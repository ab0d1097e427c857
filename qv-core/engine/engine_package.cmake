# The engine package's file list, compiled into the core: the program carries
# the size and SHA-256 of every file of the package it starts, and checks them
# before each start. Made again whenever a file of the package changes,
# including the lexicon and the page renderer the build writes into it.
set(QV_ENGINE_PACKAGE_ROOT ${PROJECT_SOURCE_DIR}/engine)
set(QV_ENGINE_PACKAGE_LIST_OUT ${PROJECT_BINARY_DIR}/generated/qv-core/engine_package_list.cpp)
file(GLOB_RECURSE qv_engine_package_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
     ${QV_ENGINE_PACKAGE_ROOT}/qv_engine/* ${QV_ENGINE_PACKAGE_ROOT}/node_modules/*)
list(FILTER qv_engine_package_files EXCLUDE REGEX "/node_modules/\\.bin/")
add_custom_command(
  OUTPUT ${QV_ENGINE_PACKAGE_LIST_OUT}
  COMMAND ${QV_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/engine/list_engine_package.py ${QV_ENGINE_PACKAGE_ROOT}
          ${QV_ENGINE_PACKAGE_LIST_OUT}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/engine/list_engine_package.py ${qv_engine_package_files}
          ${QV_ENGINE_PACKAGE_ROOT}/package.json ${QV_ENGINE_PACKAGE_ROOT}/package-lock.json
          ${QV_ENGINE_PACKAGE_ROOT}/README.md ${QV_ENGINE_PACKAGE_ROOT}/engine.cmake ${QV_ENGINE_LEXICON}
          qv_page_render
  COMMENT "Listing the engine package's files"
  VERBATIM)
target_sources(qv_core PRIVATE ${QV_ENGINE_PACKAGE_LIST_OUT})
