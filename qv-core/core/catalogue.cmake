# Embeds the page's English dictionary, the brand module and the build label
# into qv_core. The page and the program read the same files, so the program's
# English texts never drift from the page's.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QV_CATALOGUE_EN ${PROJECT_SOURCE_DIR}/ui/src/i18n/en.json)
set(QV_CATALOGUE_BRAND ${PROJECT_SOURCE_DIR}/ui/src/i18n/brand.ts)
set(QV_CATALOGUE_OUT ${PROJECT_BINARY_DIR}/generated/qv-core/catalogue_data.cpp)

add_custom_command(
  OUTPUT ${QV_CATALOGUE_OUT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated/qv-core
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/embed_catalogue.py
          ${QV_CATALOGUE_EN} ${QV_CATALOGUE_BRAND} "${QV_BUILD_LABEL}" ${QV_CATALOGUE_OUT}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/embed_catalogue.py ${QV_CATALOGUE_EN} ${QV_CATALOGUE_BRAND}
  COMMENT "Embedding the English catalogue"
  VERBATIM)
target_sources(qv_core PRIVATE ${QV_CATALOGUE_OUT})
