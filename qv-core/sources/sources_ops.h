// Adding sources, rescanning them all, and classifying dropped paths: the
// source operations behind "fs.add_folder", "index.add_sources",
// "index.rescan", "settings.set_watch" and "fs.classify_drop".
//
// Every operation takes the locks it needs itself; callers hold none.
#pragma once

#include <string>

#include "qv-core/commands/command_services.h"

namespace qv {

// The most paths one drop may carry.
inline constexpr size_t kMaxDroppedPaths = 500;
// How long adding a source waits for the watcher to confirm the new watch.
inline constexpr std::chrono::seconds kWatchAnswerWait{5};

// Registers the folder: true when added with its first scan queued, false when
// a live source already is this folder (nothing written).
Answer<bool> add_source(CoreState& core, const Candidate& candidate);
// Queues one scan batch per live source, titled after the occasion.
Answer<void> rescan_all_sources(CoreState& core, RescanReason reason);
// {items:[...]} for the text elements of args.paths; writes nothing.
Answer<Json> classify_drop(CoreState& core, const Json& args);
// The resolved form of an existing path (links, "." and ".." resolved),
// malformed UTF-8 as U+FFFD; the error text when it cannot be resolved.
std::expected<std::string, std::string> resolve_path(const std::string& path);

}  // namespace qv
