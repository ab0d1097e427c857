// Which folders the running scan of each source has read so far. The scan's
// walk notes each folder just before it lists it; the folder watcher asks,
// for a change, whether the running scan is still to read the folder the
// change lies in: then that scan takes the change in, and no scan follows
// for it. A change in a folder already read, or made once the walk ended,
// needs one more scan. Folders are kept as hashes of their paths: two paths
// that hash alike at worst bring one scan more, never one less. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qv {

class ScanReads {
 public:
  // A scan of the source begins: none of its folders read yet.
  void begin(const std::string& source_id);
  // The walk is about to list `folder`.
  void reading(const std::string& source_id, std::string_view folder);
  // The walk has listed every folder.
  void walked(const std::string& source_id);
  // The scan has ended. One that ended before its walk did, after a change
  // was left to it, leaves that change owed to the source: told by `missed`.
  void end(const std::string& source_id);
  // Whether a scan of the source is running whose walk is still to list
  // `folder`; if so, the change there is left to that scan.
  bool leave_to_running_scan(const std::string& source_id, std::string_view folder);
  // The sources whose changes a scan was left and did not take in, taken.
  std::set<std::string> take_missed();
  // Called whenever a source is added to the missed ones; an empty function to stop.
  void set_wake(std::function<void()> wake);

 private:
  struct Run {
    std::unordered_set<uint64_t> read;
    bool walked = false;
    bool left_a_change = false;
  };
  std::mutex mu_;
  std::map<std::string, Run> runs_;
  std::set<std::string> missed_;
  std::function<void()> wake_;
};

}  // namespace qv
