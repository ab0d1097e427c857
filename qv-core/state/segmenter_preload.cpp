// The segmenter dictionary's pages read in beside a start.
#include "qv-core/state/segmenter_preload.h"

#include "qv-core/core/core.h"
#include "qv-core/state/threads.h"
#include "qv-search/segmenter.h"

namespace qv {

void start_segmenter_preload(const std::shared_ptr<CoreState>& core) {
  // Only a weak reference: the reading keeps no core alive, and a core gone
  // counts as a stop.
  std::weak_ptr<CoreState> weak = core;
  (void)spawn_on_demand("qv-dict-load", [weak] {
    (void)search::preload_segmenter([&weak] {
      auto alive = weak.lock();
      return !alive || alive->stop.load();
    });
  });
}

}  // namespace qv
