// Vectors for search by meaning: a document's stored keyword chunks cut again
// into short chunks, embedded by the engine in batches and kept in `vec_chunk`,
// a document's rows replaced as a whole. Every change of the rows moves the
// vector generation, which tells search by meaning to rebuild its cache.
//
// Runs on worker and command threads; no lock is held while the engine works.
#pragma once

#include "qv-core/ai/text_trims.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/commands/command_services.h"
#include "qv-core/db/db.h"

namespace qv {

struct CoreState;
class Db;

// The tag written on every vector row: the engine's vector model and the chunk
// length. Readers also accept rows tagged with the bare model name.
inline constexpr std::string_view kVectorRowModel = "qv-lexplain-256/w120t";
inline constexpr std::string_view kVectorRowModelBare = "qv-lexplain-256";
// Short chunks embed better than the 500-character keyword chunks.
inline constexpr size_t kVectorChunkTarget = 120;
// Chunks per engine request.
inline constexpr size_t kEmbedBatch = 16;
// The token limit handed to the engine with every text.
inline constexpr int64_t kEmbedMaxTokens = 512;
inline constexpr std::chrono::seconds kEmbedTimeout{300};
// How much of a document's beginning goes with each request for its chunks:
// enough to reach a manual page's NAME line past its formatting preamble.
inline constexpr size_t kEmbedOpeningChars = 8000;

// Cuts a text at line feeds and "。！？；" into pieces and groups them into
// chunks of about `target` characters, consecutive chunks sharing one piece.
std::vector<std::string> split_into_chunks(std::string_view text, size_t target);
// The title sent before each chunk: the name up to its last ".", without a
// leading number run, trimmed.
std::string vector_title_from_name(std::string_view name);

// One vector per text (fewer when the engine answered fewer), kind "query" at
// the highest priority, anything else behind queries and OCR. Chunks of one
// document go with the document's beginning (`opening`, not sent when empty),
// from which the engine takes what the document is about.
Answer<std::vector<std::vector<float>>> embed_texts(CoreState& core, const std::vector<std::string>& texts,
                                                    const std::string& kind, const std::string& opening = {});
// The beginning of a document's stored texts, joined in order, at most
// kEmbedOpeningChars characters.
std::string document_opening(const std::vector<std::string_view>& texts);
// The vectors of an embed result: numbers as floats, anything else as 0.
std::vector<std::vector<float>> read_embed_vectors(const Json& result);
// Called inside the transaction that replaces a document's rows, before any
// row is written, with the number of rows about to be stored: false drops them
// and keeps what was stored (the text they were made from is no longer the
// document's). It may write rows of its own in the same transaction.
using VectorCommitCheck = std::function<DbResult<bool>(Db& db, uint64_t rows)>;

// A document's vectors made from its stored texts, not yet stored.
struct DocumentVectors {
  struct Row {
    uint32_t page = 0;
    std::string text;
    std::vector<float> vec;
  };
  std::vector<Row> rows;
};
// Reads the document's stored texts and has the engine embed them; no lock is
// held while the engine works.
Answer<DocumentVectors> compute_document_vectors(CoreState& core, const std::string& file_id);
// Replaces the document's rows with the vectors in one transaction, when
// `check` (if any) agrees; the rows written, 0 when it did not.
Answer<uint64_t> store_document_vectors(CoreState& core, const std::string& file_id, const DocumentVectors& vectors,
                                        const VectorCommitCheck& check = {});
// Both of the above: replaces the document's rows with vectors of its stored
// texts; the rows written.
Answer<uint64_t> embed_file(CoreState& core, const std::string& file_id, const VectorCommitCheck& check = {});
// Removes the document's rows on the caller's locked connection; moves the
// generation when rows went. Inside a transaction of the caller's, which may
// yet roll back, search by meaning reads the rows again instead of following
// the removal. Failures leave the rows and are not reported.
void delete_file_vectors(Db& db, CoreState& core, const std::string& file_id);
// The current vector generation.
uint64_t vector_generation(CoreState& core);

}  // namespace qv
