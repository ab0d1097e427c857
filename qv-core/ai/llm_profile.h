// The LLM profile's stored key hint and model. The key itself lives only in
// the credential store; the library keeps "…" and the key's last four
// characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qv-core/db/db.h"

namespace qv {

// Brings every stored key hint into the hint's form; the number of rows rewritten.
DbResult<int64_t> retighten_key_hints(Db& db);

// Sets the profile's model only while it is still empty; rows changed (0 or 1).
DbResult<int64_t> set_llm_profile_model(Db& db, const std::string& model, int64_t now_ms,
                                        std::string_view workspace_id);

}  // namespace qv
