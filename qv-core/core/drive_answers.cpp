#include "qv-core/core/drive_answers.h"

#include <mutex>
#include <utility>
#include <vector>

#include "qv-core/platform/platform_drive_look.h"

namespace qv {

namespace {

// The answers of one subject's questions, asked together on its drive's look
// thread; once the caller stops waiting (`closed`), a look still running there
// writes nothing more.
struct SubjectLooks {
  std::mutex mu;
  std::vector<std::optional<std::any>> answers;
  bool closed = false;
};

}  // namespace

bool DriveAnswers::refresh() {
  // The questions by subject: one subject's are about one drive, so they go
  // to its look thread in one hand-off, not one each.
  std::map<std::string, std::vector<std::pair<std::string, std::function<std::any()>>>> by_subject;
  {
    std::lock_guard lk(mu_);
    wanted_ = false;
    for (const auto& [key, q] : questions_) by_subject[q.subject].emplace_back(key, q.look);
  }
  bool moved = false;
  for (auto& [subject, looks] : by_subject) {
    auto together = std::make_shared<SubjectLooks>();
    together->answers.resize(looks.size());
    std::vector<std::function<void()>> batch;
    batch.reserve(looks.size());
    for (size_t i = 0; i < looks.size(); ++i)
      batch.push_back([together, i, look = looks[i].second] {
        std::any answer = look();
        std::lock_guard lk(together->mu);
        if (!together->closed) together->answers[i] = std::move(answer);
      });
    (void)run_drive_looks(mount_point_of(subject), std::move(batch));
    std::vector<std::optional<std::any>> answers;
    {
      std::lock_guard lk(together->mu);
      together->closed = true;
      answers = std::move(together->answers);
    }
    for (size_t i = 0; i < looks.size(); ++i) {
      // A question its drive did not answer in time is asked on its own: its
      // look then hears the drive is not answering and says so.
      std::any answer = answers[i] ? std::move(*answers[i]) : looks[i].second();
      std::lock_guard lk(mu_);
      auto it = questions_.find(looks[i].first);
      if (it == questions_.end()) continue;
      if (!it->second.answer.has_value() || !it->second.same(it->second.answer, answer)) moved = true;
      it->second.answer = std::move(answer);
    }
  }
  return moved;
}

void DriveAnswers::forget_all_but(const std::set<std::string>& subjects) {
  std::lock_guard lk(mu_);
  std::erase_if(questions_, [&](const auto& q) { return !subjects.contains(q.second.subject); });
}

}  // namespace qv
