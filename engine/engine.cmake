# The AI engine's embedding lexicon, built from python3-jieba's dictionary and
# word weights, the English stem weights and the word-context table kept in the
# package (qv_engine/en_idf.tsv, qv_engine/context.tsv) and OpenCC's table of
# mainland and Taiwan wordings, written into the package itself
# (engine/lexicon/, not kept in git) because the program finds the package, not
# the build folder.
set(QV_OPENCC_DIR /usr/share/opencc CACHE PATH "OpenCC's data folder (Debian opencc)")
set(QV_ENGINE_LEXICON ${PROJECT_SOURCE_DIR}/engine/lexicon/lexicon.tsv.gz)
add_custom_command(
  OUTPUT ${QV_ENGINE_LEXICON}
  COMMAND ${QV_PYTHON3} ${PROJECT_SOURCE_DIR}/engine/tools/build_lexicon.py ${QV_JIEBA_DIR}
          ${PROJECT_SOURCE_DIR}/engine/qv_engine/en_idf.tsv ${PROJECT_SOURCE_DIR}/engine/qv_engine/context.tsv
          ${QV_OPENCC_DIR} ${QV_ENGINE_LEXICON}
  DEPENDS ${PROJECT_SOURCE_DIR}/engine/tools/build_lexicon.py ${PROJECT_SOURCE_DIR}/engine/qv_engine/en_idf.tsv
          ${PROJECT_SOURCE_DIR}/engine/qv_engine/context.tsv
          ${QV_JIEBA_DIR}/dict.txt ${QV_JIEBA_DIR}/analyse/idf.txt ${QV_OPENCC_DIR}/TWPhrases.ocd2
  COMMENT "Building the engine's embedding lexicon"
  VERBATIM)
add_custom_target(qv_engine_lexicon ALL DEPENDS ${QV_ENGINE_LEXICON})
add_dependencies(qv_core qv_engine_lexicon)

# The OCR page renderer (page_render/), a small program over poppler the
# engine starts once and keeps, written into the package (engine/bin/, not kept
# in git) for the same reason as the lexicon. Built optimised and without
# sanitizers in every build, so the test and release builds write the same
# program: it renders untrusted pages for the engine, which restarts it when it
# dies.
pkg_check_modules(QV_ENGINE_POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
add_executable(qv_page_render ${PROJECT_SOURCE_DIR}/engine/page_render/page_render.cpp)
set_target_properties(qv_page_render PROPERTIES OUTPUT_NAME qv-page-render
                      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_SOURCE_DIR}/engine/bin)
target_compile_options(qv_page_render PRIVATE -O2 -Wall -Wextra -Werror)
target_link_libraries(qv_page_render PRIVATE PkgConfig::QV_ENGINE_POPPLER_CPP)
add_dependencies(qv_core qv_page_render)
