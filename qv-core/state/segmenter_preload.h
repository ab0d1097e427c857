// The segmenter's dictionary unpacked beside the start, so the first search
// after a start does not wait for it.
#pragma once

#include <memory>

namespace qv {

struct CoreState;

// Starts the on-demand thread "qv-dict-load", which unpacks the segmenter's
// dictionary and ends; it gives the unpacking up at the core's stop flag (or
// when the core is gone), so a stop meanwhile is not held up by it. A search
// meanwhile waits for the unpacking under way instead of doing its own.
void start_segmenter_preload(const std::shared_ptr<CoreState>& core);

}  // namespace qv
