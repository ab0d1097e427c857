// Saved mail copies: the recovery the core runs once when it opens, failing the
// copies an earlier run left queued or running and clearing their staging
// folders. Runs before any command or copy thread exists.
#pragma once

#include <cstdint>
#include <expected>

#include "qv-core/core/api_error.h"
#include "qv-core/core/core.h"

namespace qv {

// The text written on a copy whose job ended with the program.
inline constexpr std::string_view kCopyInterruptedText = "上次收藏在关闭前中断；可以重试。";

// Removes staging folders named after existing copies, then fails every
// "running" or "queued" copy; the number failed.
std::expected<int64_t, ApiError> recover_interrupted_copies(CoreState& core);

}  // namespace qv
