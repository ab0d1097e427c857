/*
 * Gathers one file's index figures step by step: the id is checked, the recorded hash shows that
 * the file exists, then the chunk counts and vector widths are read. The first failure ends the
 * call, so no partly filled record is returned.
 */
#include "qv-core/maintenance/file_index_info.h"

#include "qv-core/db/queries_core.h"

namespace qv {

std::expected<IndexInfo, ApiError> get_file_index_info(Db& db, std::string_view file_id) {
  // The limit counts bytes, not characters, and is tested before any query runs.
  if (file_id.empty() || file_id.size() > kFileIdMaxBytes)
    return std::unexpected(api_error("E_BAD_REQUEST", "err.ixinfo.invalidFileId", "文件编号无效，请重新选择文件"));
  auto sha = read_file_sha256(db, file_id);
  if (!sha) return std::unexpected(db_error_to_api_error(sha.error()));
  // Chunks of a removed file may linger until cleanup; the file itself is gone.
  if (!*sha) return std::unexpected(api_error("E_NOT_FOUND", "err.ixinfo.fileNotFound", "这个文件不存在，或已被删除"));
  IndexInfo info;
  info.sha256 = **sha;
  auto search = count_search_chunks_of_file(db, file_id);
  if (!search) return std::unexpected(db_error_to_api_error(search.error()));
  info.search_chunks = *search;
  auto vectors = count_vec_chunks_of_file(db, file_id);
  if (!vectors) return std::unexpected(db_error_to_api_error(vectors.error()));
  info.vector_chunks = *vectors;
  auto dims = list_vector_dims(db, file_id);
  if (!dims) return std::unexpected(db_error_to_api_error(dims.error()));
  info.vector_dimensions = std::move(*dims);
  return info;
}

}  // namespace qv
