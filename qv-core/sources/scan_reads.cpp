/*
 * Keeps one record per source from begin to end, in the order begin, reading, walked, end, with
 * one mutex guarding every step. A change left to a scan that ends before walked moves the source
 * to the missed set, which take_missed empties.
 */
#include "qv-core/sources/scan_reads.h"
#include <utility>

namespace qv {
namespace {

// Trailing slashes are dropped so that both spellings of a folder hash alike.
uint64_t folder_hash(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return std::hash<std::string_view>{}(folder);
}

}  // namespace

void ScanReads::begin(const std::string& source_id) {
  std::lock_guard lk(mu_);
  runs_[source_id] = Run{};
}

void ScanReads::reading(const std::string& source_id, std::string_view folder) {
  std::lock_guard lk(mu_);
  if (auto it = runs_.find(source_id); it != runs_.end()) it->second.read.insert(folder_hash(folder));
}

void ScanReads::walked(const std::string& source_id) {
  std::lock_guard lk(mu_);
  if (auto it = runs_.find(source_id); it != runs_.end()) {
    it->second.walked = true;
    // The flag now answers for every folder, so the hashes can go.
    it->second.read = {};
  }
}

void ScanReads::end(const std::string& source_id) {
  std::lock_guard lk(mu_);
  auto it = runs_.find(source_id);
  if (it == runs_.end()) return;
  const bool missed = it->second.left_a_change && !it->second.walked;
  runs_.erase(it);
  if (!missed) return;
  missed_.insert(source_id);
  // Runs with mu_ held: a wake function that calls back into this object would deadlock.
  if (wake_) wake_();
}

bool ScanReads::leave_to_running_scan(const std::string& source_id, std::string_view folder) {
  std::lock_guard lk(mu_);
  auto it = runs_.find(source_id);
  if (it == runs_.end() || it->second.walked || it->second.read.contains(folder_hash(folder))) return false;
  it->second.left_a_change = true;
  return true;
}

std::set<std::string> ScanReads::take_missed() {
  std::lock_guard lk(mu_);
  return std::exchange(missed_, {});
}

void ScanReads::set_wake(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  wake_ = std::move(wake);
}

}  // namespace qv
