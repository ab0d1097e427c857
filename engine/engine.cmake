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
