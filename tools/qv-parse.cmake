# qv-parse: parses files or folders with the background parser's limits and
# prints each outcome and the throughput per format. The PDF library is copied
# into the "pdfium" folder beside it, where the PDF reader looks.
add_executable(qv-parse ${CMAKE_CURRENT_LIST_DIR}/qv-parse.cpp)
qv_target_defaults(qv-parse)
target_link_libraries(qv-parse PRIVATE qv_parser)
qv_copy_pdf_library(qv-parse)
