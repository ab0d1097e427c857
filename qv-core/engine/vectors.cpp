// Chunking, titles, the embed request and the replacement of a document's rows.
#include "qv-core/engine/vectors.h"

#include "qv-core/ai/text_trims.h"

#include <bit>
#include <cstring>

#include "qv-base/utf8.h"
#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/engine/engine_process.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/engine/meaning_search.h"
#include "qv-search/indexing.h"

namespace qv {
namespace {

bool blank(std::string_view s) { return trim_white_space(s).empty(); }

// The mark counts as the last character of the piece it ends. An ASCII full stop is not in the
// list, so "3.14" stays whole, and so does a run of English sentences up to its line feed.
bool ends_piece(char32_t c) { return c == U'\n' || c == U'。' || c == U'！' || c == U'？' || c == U'；'; }

// Writes each float's bit pattern lowest byte first with shifts, so the blob is the same on every
// host: 1.0f, bits 0x3F800000, becomes 00 00 80 3F. Its length is four bytes per value.
DbBlob vector_blob(const std::vector<float>& v) {
  DbBlob b(v.size() * 4);
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits = std::bit_cast<uint32_t>(v[i]);
    for (int k = 0; k < 4; ++k) b[i * 4 + k] = static_cast<uint8_t>(bits >> (8 * k));
  }
  return b;
}

// A file's title comes from its name, a mail part's from its composed title;
// both are read the same way, up to their last dot.
std::string document_title(CoreState& core, const std::string& file_id) {
  LibraryLock lk(core);
  // A failed read and an absent name both fall through to the mail title, and from there to an
  // empty title.
  if (auto name = read_file_name(lk.db(), file_id); name && *name) return vector_title_from_name(**name);
  if (auto t = read_mail_target_title(lk.db(), file_id); t && *t) return vector_title_from_name(**t);
  return std::string();
}

}  // namespace

std::vector<std::string> split_into_chunks(std::string_view text, size_t target) {
  // The slack of a third spares a slightly long text a tiny second chunk: with a target of 120, up
  // to 160 characters come back whole and 161 are cut. This path skips the blank test below, so an
  // empty text gives one empty chunk.
  if (utf8_length(text) <= target + target / 3) return {std::string(text)};
  struct Piece {
    std::string text;
    size_t chars = 0;
  };
  std::vector<Piece> pieces;
  Piece cur;
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t c = utf8_next(text, pos);
    cur.text.append(text.substr(start, pos - start));
    ++cur.chars;
    if (ends_piece(c)) pieces.push_back(std::exchange(cur, Piece{}));
  }
  // What follows the last mark has no terminator to push it, so it is added here unless it is only
  // white space.
  if (!blank(cur.text)) pieces.push_back(std::move(cur));
  std::vector<std::string> out;
  // Each turn must move i forward. A chunk of several pieces restarts at its last piece, but a
  // single piece that reaches the target alone is stepped over, as restarting on it would never
  // end.
  for (size_t i = 0; i < pieces.size();) {
    std::string chunk = pieces[i].text;
    size_t chars = pieces[i].chars;
    size_t j = i + 1;
    // Only whole pieces are added, so a chunk may pass the target by part of its last piece. Four
    // pieces A to D of 50 characters with a target of 120 give ABC (150), then CD (100).
    while (j < pieces.size() && chars < target) {
      chunk += pieces[j].text;
      chars += pieces[j].chars;
      ++j;
    }
    if (!blank(chunk)) out.push_back(std::move(chunk));
    // Leaves before the step back, which would otherwise give out the shared last piece again as a
    // chunk of its own.
    if (j >= pieces.size()) break;
    // Consecutive chunks share their boundary piece so no sentence loses its context.
    i = j - i >= 2 ? j - 1 : j;
  }
  return out;
}


std::string vector_title_from_name(std::string_view name) {
  // Only the last dot cuts: "a.b.txt" leaves "a.b". A name without a dot is kept whole, and one
  // whose only dot comes first leaves nothing.
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(trim_white_space(strip_number_prefix(name)));
}

std::vector<std::vector<float>> read_embed_vectors(const Json& result) {
  std::vector<std::vector<float>> out;
  const Json* vectors = result.find("vectors");
  if (!vectors || !vectors->is_array()) return out;
  for (const Json& v : *vectors->as_array()) {
    std::vector<float> vec;
    if (const JsonArray* a = v.as_array()) {
      vec.reserve(a->size());
      for (const Json& x : *a) vec.push_back(static_cast<float>(x.as_double().value_or(0.0)));
    }
    // An entry that is not an array still adds an empty vector, so later vectors keep the
    // positions of their texts.
    out.push_back(std::move(vec));
  }
  return out;
}

Answer<std::vector<std::vector<float>>> embed_texts(CoreState& core, const std::vector<std::string>& texts,
                                                    const std::string& kind, const std::string& opening) {
  Json list = Json::array();
  for (const auto& t : texts) list.push(Json(t));
  Json params = Json::object({{"kind", Json(kind)}, {"max_tokens", Json(kEmbedMaxTokens)}, {"text", std::move(list)}});
  if (!opening.empty()) params.set("opening", Json(opening));
  auto reply = engine_request(core, "embed", std::move(params), kEmbedTimeout, kind == "query" ? 0 : 2);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_embed_vectors(*reply);
}

std::string document_opening(const std::vector<std::string_view>& texts) {
  std::string out;
  size_t chars = 0;
  for (std::string_view t : texts) {
    // Texts are parted by a line feed that counts towards the limit, and none is written while the
    // result is still empty.
    if (!out.empty()) {
      out += '\n';
      if (++chars >= kEmbedOpeningChars) break;
    }
    // The limit counts characters, not bytes, and each UTF-8 sequence is copied whole, so the cut
    // never falls inside a character.
    for (size_t pos = 0; pos < t.size() && chars < kEmbedOpeningChars; ++chars) {
      const size_t start = pos;
      utf8_next(t, pos);
      out.append(t.substr(start, pos - start));
    }
    // Without this exit the next turn would add a line feed beyond the limit.
    if (chars >= kEmbedOpeningChars) break;
  }
  return out;
}

// Gathers every row in memory and writes nothing to the database, so a failed batch or a stop
// leaves the stored rows untouched.
Answer<DocumentVectors> compute_document_vectors(CoreState& core, const std::string& file_id) {
  struct Chunk {
    uint32_t page;
    std::string text;
  };
  std::vector<Chunk> chunks;
  std::string opening;
  {
    auto stored = search::read_document_pages(*core.keyword_index, "ws_personal", file_id);
    if (!stored) return std::unexpected(search_error_to_api_error(std::move(stored.error())));
    // These are views into the stored pages, so the opening has to be built before the block ends
    // and frees them.
    std::vector<std::string_view> texts;
    for (const auto& s : *stored) {
      texts.push_back(s.content);
      for (auto& c : split_into_chunks(s.content, kVectorChunkTarget)) chunks.push_back({s.page, std::move(c)});
    }
    opening = document_opening(texts);
  }
  const std::string title = document_title(core, file_id);
  DocumentVectors out;
  // With batches of 16, 35 chunks go out as 16, 16 and 3. A document without chunks makes no
  // request and gives no rows.
  for (size_t at = 0; at < chunks.size(); at += kEmbedBatch) {
    const size_t end = std::min(chunks.size(), at + kEmbedBatch);
    std::vector<std::string> texts;
    // The title is joined only to the text sent to the engine; the row keeps the bare chunk. This
    // also copies the text, which lets the loop below move it out.
    for (size_t i = at; i < end; ++i) texts.push_back(title.empty() ? chunks[i].text : title + "：" + chunks[i].text);
    auto vectors = embed_texts(core, texts, "passage", opening);
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    // Pairs by position and ends at the shorter side, so a chunk the engine returned no vector for
    // gets no row.
    for (size_t i = at, k = 0; i < end && k < vectors->size(); ++i, ++k)
      out.rows.push_back({chunks[i].page, std::move(chunks[i].text), std::move((*vectors)[k])});
    // Tested after each batch, the last one included: a stop discards even a finished set.
    if (core.stop.load()) return std::unexpected(program_stopping_error());
  }
  return out;
}

Answer<uint64_t> store_document_vectors(CoreState& core, const std::string& file_id, const DocumentVectors& vectors,
                                        const VectorCommitCheck& check) {
  {
    LibraryLock lk(core);
    Db& db = lk.db();
    // IMMEDIATE takes SQLite's write lock at once, so what the check reads cannot be changed by
    // another connection before the commit.
    if (auto b = db_execute(db, "BEGIN IMMEDIATE"); !b) return std::unexpected(db_error_to_api_error(b.error()));
    // Once the transaction is open, every error leaves through here, so the connection is never
    // handed back with it still open.
    auto fail = [&](DbError e) -> Answer<uint64_t> {
      db_rollback_quietly(db);
      return std::unexpected(db_error_to_api_error(std::move(e)));
    };
    if (check) {
      auto current = check(db, vectors.rows.size());
      if (!current) return fail(current.error());
      if (!*current) {
        // Also undoes whatever the check itself wrote.
        db_rollback_quietly(db);
        return 0;
      }
    }
    // With no new rows this still runs, so the document ends up with none and the change recorded
    // below is a plain removal.
    if (auto d = db_execute(db, "DELETE FROM vec_chunk WHERE workspace_id=?1 AND file_id=?2", {"ws_personal", file_id});
        !d)
      return fail(d.error());
    // The rows as search by meaning holds them, placed in its cache after the
    // commit instead of the whole table being read again.
    VectorCache::Change change;
    change.file_id = file_id;
    // Runs through the whole document rather than restarting per page: after three chunks on page
    // 1, page 2 begins at 3.
    int64_t ord = 0;
    for (const auto& r : vectors.rows) {
      auto ins = db_execute(db,
                            "INSERT INTO vec_chunk(workspace_id,file_id,page,ord,content,model,dim,vec) "
                            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                            {"ws_personal", file_id, int64_t{r.page}, ord++, r.text, kVectorRowModel,
                             static_cast<int64_t>(r.vec.size()), vector_blob(r.vec)});
      if (!ins) return fail(ins.error());
      // The row id has to be read before the next insert on this connection replaces it.
      add_vector_change_row(change, sqlite3_last_insert_rowid(db.handle()), r.page, r.text, r.vec);
    }
    if (auto c = db_commit(db); !c) return fail(c.error());
    // Under the library lock, so changes queue in the order they were committed.
    record_vector_change(core, std::move(change));
  }
  // Called once the block above has released the library lock.
  keep_vector_cache_current(core);
  return vectors.rows.size();
}

// No lock spans the two steps, so the document's text may change between them; the check, run
// inside the storing transaction, is where a caller can catch that.
Answer<uint64_t> embed_file(CoreState& core, const std::string& file_id, const VectorCommitCheck& check) {
  auto vectors = compute_document_vectors(core, file_id);
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  return store_document_vectors(core, file_id, *vectors, check);
}

void delete_file_vectors(Db& db, CoreState& core, const std::string& file_id) {
  auto n = db_execute(db, "DELETE FROM vec_chunk WHERE workspace_id=?1 AND file_id=?2", {"ws_personal", file_id});
  // Neither a failed delete nor one that matched no rows tells the cache anything, since the rows
  // are as they were.
  if (!n || *n == 0) return;
  // Inside the caller's transaction the removal may still be rolled back, and
  // its commit may come after changes recorded later: the cache is only told
  // that it missed something, and its next search reads the rows again.
  if (sqlite3_get_autocommit(db.handle()) == 0) {
    // SQLite reports autocommit as 0 while a transaction is open, which is how the caller's
    // transaction is recognised.
    record_vector_gap(core);
    return;
  }
  // Already committed: the cache catches up at its next search.
  record_vector_change(core, VectorCache::Change{.file_id = file_id});
}

uint64_t vector_generation(CoreState& core) { return core.engine.get().vector_generation.load(); }

}  // namespace qv
