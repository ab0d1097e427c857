# bench-ocr: OCR of generated pages through the real engine program and the
# recognition models of the build's engine kit; pages a second and character
# accuracy for Chinese, English and mixed pages.
qv_benchmark(bench_ocr SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_ocr.cpp LIBS qv_core)
if(TARGET bench_ocr)
  if(NOT DEFINED QV_JIEBA_DIR)
    set(QV_JIEBA_DIR /usr/lib/python3/dist-packages/jieba)
  endif()
  target_compile_definitions(bench_ocr PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             QV_BINARY_DIR="${PROJECT_BINARY_DIR}" QV_JIEBA_DICT="${QV_JIEBA_DIR}/dict.txt")
endif()
