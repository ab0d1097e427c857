#include "qv-core/core/drive_answers.h"

#include <mutex>
#include <utility>
#include <vector>

#include "qv-core/platform/platform_drive_look.h"

namespace qv {

namespace {

// The answers of one drive's questions, asked together on its look
// thread; once the caller stops waiting (`closed`), a look still running there
// writes nothing more.
struct DriveLooks {
  std::mutex mu;
  std::vector<std::optional<std::any>> answers;
  bool closed = false;
};

}  // namespace

bool DriveAnswers::refresh(LooksByDrive along, StopFlag* stop) {
  // The questions by drive: a drive's go to its look thread in one hand-off
  // (with the looks along), not one each.
  using Asked = std::pair<std::string, std::function<std::any()>>;  // key, look
  std::map<std::string, std::vector<Asked>> by_drive;
  {
    std::lock_guard lk(mu_);
    wanted_ = false;
    for (const auto& [key, q] : questions_) by_drive[q.subject].emplace_back(key, q.look);
  }
  // Keyed by subject above (read under the lock); by its drive here, with no
  // lock held: finding a path's drive reads the mount table.
  std::map<std::string, std::vector<Asked>> drives;
  for (auto& [subject, asked] : by_drive) {
    auto& to = drives[mount_point_of(subject)];
    for (auto& a : asked) to.push_back(std::move(a));
  }
  for (const auto& [drive, looks] : along) drives.try_emplace(drive);
  bool moved = false;
  for (auto& [drive, looks] : drives) {
    auto together = std::make_shared<DriveLooks>();
    together->answers.resize(looks.size());
    std::vector<std::function<void()>> batch;
    batch.reserve(looks.size());
    for (size_t i = 0; i < looks.size(); ++i)
      batch.push_back([together, i, look = looks[i].second] {
        std::any answer = look();
        std::lock_guard lk(together->mu);
        if (!together->closed) together->answers[i] = std::move(answer);
      });
    if (auto it = along.find(drive); it != along.end())
      for (auto& look : it->second) batch.push_back(std::move(look));
    // The monitor's own wait: a slow drive is waited for at its pace.
    (void)run_drive_looks(drive, std::move(batch), drive_own_deadline(drive), stop);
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
