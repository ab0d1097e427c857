#include "qv-core/ai/llm_profile.h"

#include <utility>
#include <vector>

#include "qv-base/utf8.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/db/queries_core.h"

namespace qv {
namespace {

// A hint is "…" and at most four characters. A stored hint already of that
// form is kept as it is: masking it again would take the "…" itself as a key
// character, so the hint of a key shorter than four characters would grow by
// one "…" at every start.
bool is_hint_form(std::string_view hint) {
  constexpr std::string_view kEllipsis = "…";
  return hint.starts_with(kEllipsis) && utf8_length(hint) <= 5;
}

}  // namespace

DbResult<int64_t> retighten_key_hints(Db& db) {
  auto rows = list_key_hints(db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  int64_t changed = 0;
  for (const auto& [id, hint] : *rows) {
    if (is_hint_form(hint)) continue;
    const std::string masked = mask_api_key(hint);
    if (masked == hint) continue;
    auto r = db_execute(db, "UPDATE llm_profile SET key_hint=?2 WHERE id=?1", {id, masked});
    if (!r) return std::unexpected(std::move(r.error()));
    ++changed;
  }
  return changed;
}

DbResult<int64_t> set_llm_profile_model(Db& db, const std::string& model, int64_t now_ms,
                                        std::string_view workspace_id) {
  return db_execute(db,
                    "UPDATE llm_profile SET model=?1, updated_at=?2 WHERE id='default' AND workspace_id=?3 AND "
                    "model=''",
                    {model, now_ms, workspace_id});
}

}  // namespace qv
