# Writes the source that embeds the data files (run by the build with
# -DTEMPLATE= -DOUTPUT= -DQV_SEGMENTER_IMAGE= -DQV_SYNONYMS_JSON=). The files'
# hashes go into the source text, so a compiler cache sees a new source
# whenever the embedded bytes change.
file(SHA256 ${QV_SEGMENTER_IMAGE} QV_SEGMENTER_SHA256)
file(SHA256 ${QV_SYNONYMS_JSON} QV_SYNONYMS_SHA256)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
