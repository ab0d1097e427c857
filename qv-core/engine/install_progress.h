// The engine installation's progress as the snapshot shows it: the stage and
// the bytes downloaded. Writers are the installation; the snapshot reads a copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/records/localized_text.h"
#include "qv-core/state/snapshot.h"

namespace qv {

struct CoreState;

// The page marks the state changed at most this often while bytes stream in.
inline constexpr std::chrono::milliseconds kProgressMarkInterval{300};

// "check" 体检中, "usb" 从 U 盘复制中 (a kit on a drive), "kit" 从离线组件复制中 (the
// kit beside the program), "unpack" 解压中, anything else 下载中.
LocalizedText install_stage_text(std::string_view stage_id);
void set_install_stage(CoreState& core, std::string_view stage_id);
// Starts the progress of an installation of `total` bytes: copying from the
// first of `kits` (named by where it lies) or, without a kit, downloading.
void begin_install_progress(CoreState& core, const std::vector<std::string>& kits, uint64_t total);
// Adds downloaded bytes (never past `total`) and marks the state changed when
// the last mark is older than kProgressMarkInterval.
void add_download_progress(CoreState& core, uint64_t bytes, uint64_t total,
                           std::chrono::steady_clock::time_point& last_mark);
EngineInstallProgress engine_install_progress(CoreState& core);

}  // namespace qv
