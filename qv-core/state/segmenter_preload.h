// The segmenter dictionary's pages read in beside the start, so the first
// search after a start takes none of them from the disk.
#pragma once

#include <memory>

namespace qv {

struct CoreState;

// Starts the on-demand thread "qv-dict-load", which reads the pages of the
// segmenter dictionary's image in and ends; it gives up at the core's stop
// flag (or when the core is gone), so a stop meanwhile is not held up by it.
// A search meanwhile waits for nothing: the image is read where it lies.
void start_segmenter_preload(const std::shared_ptr<CoreState>& core);

}  // namespace qv
