// What the drives of the sources and storage locations last answered, kept
// for the snapshot. A snapshot is built many times a second while the page is
// busy, and a look at a drive costs a thread of its own and may hang; so the
// snapshot never looks: it reads the last answer here, and the availability
// monitor, which looks at those drives anyway, asks every kept question again
// on its turns (`refresh`). A question not yet answered gives the snapshot
// nothing, marks itself wanted and rings the monitor awake, which answers it
// at once and marks the state changed, so the page gets the answer in the
// next push.
//
// Each question is about one subject (a source's folder, a location's
// target): once that source or location is removed, its questions are
// forgotten (`forget_all_but`), so its drive is looked at no more.
//
// One store per core (`CoreState::drive_answers`): its questions hold the
// core's own services. Thread-safe; `refresh` runs its looks with no lock held.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qv-core/core/stop_flag.h"

namespace qv {

class DriveAnswers {
 public:
  // The last answer to the question `key` about `subject`, asked by `look` (a
  // bounded look through the drive gate); none while it has not been
  // answered, and then the question is kept and wanted.
  template <class T>
  std::optional<T> last(const std::string& subject, const std::string& key, std::function<T()> look) {
    std::lock_guard lk(mu_);
    auto [it, fresh] = questions_.try_emplace(key);
    if (fresh) {
      it->second.subject = subject;
      it->second.look = [look = std::move(look)] { return std::any(look()); };
      it->second.same = [](const std::any& a, const std::any& b) {
        return std::any_cast<const T&>(a) == std::any_cast<const T&>(b);
      };
      wanted_ = true;
    }
    if (!it->second.answer.has_value()) return std::nullopt;
    return std::any_cast<T>(it->second.answer);
  }

  // Whether a question waits for its first answer.
  bool wanted() const {
    std::lock_guard lk(mu_);
    return wanted_;
  }

  // Looks to run on a drive's look thread, by the drive's mount point.
  using LooksByDrive = std::map<std::string, std::vector<std::function<void()>>>;
  // Asks every kept question again, the questions about one drive together,
  // with the looks `along` at that drive (another turn's own), in one hand-off
  // to its look thread; true when an answer is new or moved. What `along`'s
  // looks capture must outlive them (a look past its deadline runs on). A
  // slow drive is waited for at its pace (drive_own_deadline), and that wait
  // ends at `stop`.
  bool refresh(LooksByDrive along = {}, StopFlag* stop = nullptr);

  // Forgets every question whose subject is not among `subjects`.
  void forget_all_but(const std::set<std::string>& subjects);

  // How many questions are kept.
  size_t size() const {
    std::lock_guard lk(mu_);
    return questions_.size();
  }

 private:
  struct Question {
    std::string subject;
    std::function<std::any()> look;
    std::function<bool(const std::any&, const std::any&)> same;
    std::any answer;
  };
  mutable std::mutex mu_;
  std::map<std::string, Question> questions_;
  bool wanted_ = false;
};

}  // namespace qv
