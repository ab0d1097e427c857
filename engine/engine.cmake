# The AI engine's embedding lexicon, built from python3-jieba's dictionary and
# word weights and the English stem weights kept in the package
# (qv_engine/en_idf.tsv), written into the package itself (engine/lexicon/, not
# kept in git) because the program finds the package, not the build folder.
set(QV_ENGINE_LEXICON ${PROJECT_SOURCE_DIR}/engine/lexicon/lexicon.tsv.gz)
add_custom_command(
  OUTPUT ${QV_ENGINE_LEXICON}
  COMMAND ${QV_PYTHON3} ${PROJECT_SOURCE_DIR}/engine/tools/build_lexicon.py ${QV_JIEBA_DIR}
          ${PROJECT_SOURCE_DIR}/engine/qv_engine/en_idf.tsv ${QV_ENGINE_LEXICON}
  DEPENDS ${PROJECT_SOURCE_DIR}/engine/tools/build_lexicon.py ${PROJECT_SOURCE_DIR}/engine/qv_engine/en_idf.tsv
          ${QV_JIEBA_DIR}/dict.txt ${QV_JIEBA_DIR}/analyse/idf.txt
  COMMENT "Building the engine's embedding lexicon"
  VERBATIM)
add_custom_target(qv_engine_lexicon ALL DEPENDS ${QV_ENGINE_LEXICON})
add_dependencies(qv_core qv_engine_lexicon)
