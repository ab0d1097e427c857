#include "qv-core/core/drive_answers.h"

#include <utility>
#include <vector>

namespace qv {

bool DriveAnswers::refresh() {
  std::vector<std::pair<std::string, std::function<std::any()>>> looks;
  {
    std::lock_guard lk(mu_);
    wanted_ = false;
    looks.reserve(questions_.size());
    for (const auto& [key, q] : questions_) looks.emplace_back(key, q.look);
  }
  bool moved = false;
  for (auto& [key, look] : looks) {
    std::any answer = look();
    std::lock_guard lk(mu_);
    auto it = questions_.find(key);
    if (it == questions_.end()) continue;
    if (!it->second.answer.has_value() || !it->second.same(it->second.answer, answer)) moved = true;
    it->second.answer = std::move(answer);
  }
  return moved;
}

void DriveAnswers::forget_all_but(const std::set<std::string>& subjects) {
  std::lock_guard lk(mu_);
  std::erase_if(questions_, [&](const auto& q) { return !subjects.contains(q.second.subject); });
}

}  // namespace qv
