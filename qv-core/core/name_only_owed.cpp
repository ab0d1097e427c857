// The in-memory count of owed name-only documents (see name_only_owed.h).
#include "qv-core/core/name_only_owed.h"

namespace qv {

void NameOnlyOwed::owe(std::string_view source_id, std::string_view state, int64_t n) {
  // Zero or less adds nothing, so no entry starts without a positive count.
  if (n <= 0) return;
  std::lock_guard lk(mu_);
  auto src = owed_.find(source_id);
  if (src == owed_.end()) src = owed_.emplace(std::string(source_id), ByState{}).first;
  auto it = src->second.find(state);
  if (it == src->second.end()) it = src->second.emplace(std::string(state), 0).first;
  it->second += n;
}

void NameOnlyOwed::pay(std::string_view source_id, std::string_view state) {
  std::lock_guard lk(mu_);
  // A source removed meanwhile owes nothing: its documents still end here.
  auto src = owed_.find(source_id);
  if (src == owed_.end()) return;
  auto it = src->second.find(state);
  if (it == src->second.end()) return;
  // With 2 owed, the first call leaves 1 and the second reaches 0 and removes the state; a source
  // whose last state goes is removed too. The map therefore lists only what is still owed.
  if (--it->second <= 0) src->second.erase(it);
  if (src->second.empty()) owed_.erase(src);
}

void NameOnlyOwed::forget(std::string_view source_id) {
  std::lock_guard lk(mu_);
  if (auto src = owed_.find(source_id); src != owed_.end()) owed_.erase(src);
}

std::map<std::string, NameOnlyOwed::ByState, std::less<>> NameOnlyOwed::by_source() const {
  std::lock_guard lk(mu_);
  // The copy is made before the lock is released, so the caller can walk it while other threads go
  // on counting.
  return owed_;
}

}  // namespace qv
