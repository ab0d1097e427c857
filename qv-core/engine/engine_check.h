// The engine check ("重新体检"): the engine's files, then its "health" report.
// A failed check records the engine fault, which the snapshot, the warm-up and
// the install command read as "needs repair"; a passed check clears it.
#pragma once

#include <optional>

#include "qv-core/commands/command_services.h"
#include "qv-core/records/localized_text.h"

namespace qv {

struct CoreState;

// The health result, or "E_ENGINE_CHECK" with the composed notice text.
// Logs, pushes a notice and marks the state changed either way.
Answer<Json> check_engine(CoreState& core);
bool has_engine_fault(CoreState& core);
std::optional<LocalizedText> engine_fault_snapshot(CoreState& core);
void clear_engine_fault(CoreState& core);

}  // namespace qv
