#include "qv-core/jobs/keyword_writer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "qv-core/core/helpers.h"
#include "qv-core/sources/name_search_members.h"
#include "qv-core/state/threads.h"

namespace qv {
namespace {

// How long a waiting caller sleeps before looking again; the writer wakes it
// as soon as its batch is done. The checkpoint thread turns as often while a
// cut of the log is owed.
constexpr std::chrono::milliseconds kWriteWait{250};
// The longest a writer leaves the gap between two transactions open for queue writes.
constexpr std::chrono::milliseconds kGapGrace{20};
// How long the file goes without a commit before its log is emptied and cut
// back to nothing, and how often that is tried again while readers hold it.
constexpr std::chrono::milliseconds kQuietBeforeTruncate{1000};
// How often a cut of a log grown past kLogCutBytes is tried while commits go on.
constexpr std::chrono::milliseconds kCutRetry{1000};
// How long a cut waits for the writer of the moment to commit and for the
// readers still in the log to leave it; writers wait meanwhile, readers do not.
constexpr int kCutBusyMs = 200;
// The most log pages a passive copy may have left for a cut to copy while it
// holds the write lock (a few megabytes: well under a second of writing).
constexpr int kCutLeftPages = 1000;
// How long a keyword write waits for the library file once the program stops:
// a long write holding it then (a scan's comparison rolling back) would hold
// the shutdown for the whole busy wait. A document left out is read again at
// the next start, its job still marked running.
constexpr int kStopBusyMs = 500;

uint64_t micros_since(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count());
}

search::SearchError internal(std::string text) {
  return search::SearchError{search::SearchError::Kind::Internal, std::move(text)};
}

size_t text_bytes(const search::PreparedDocument& doc) {
  size_t n = doc.name.size() + doc.title.size();
  for (const auto& c : doc.chunks) n += c.content.size() + c.body.size();
  return n;
}

}  // namespace

void KeywordWriter::write_batch(search::SearchIndex& index, const std::vector<std::shared_ptr<Entry>>& batch) {
  const auto started = std::chrono::steady_clock::now();
  // The batch's transactions change file rows (a file's state); the name
  // searches kept on the library connection are told which once they are
  // over, so they judge those rows again instead of reading every file.
  {
    std::lock_guard hold(index.lock());
    watch_file_changes(index.db());
  }
  search::BatchTimes times;
  auto write_some = [&](size_t from, size_t count) -> search::SearchResult<std::vector<bool>> {
    std::vector<const search::PreparedDocument*> docs;
    docs.reserve(count);
    for (size_t i = 0; i < count; ++i) docs.push_back(batch[from + i]->doc);
    auto check = [&](sqlite3* db, size_t i) -> search::SearchResult<bool> {
      const auto& expect = batch[from + i]->expect;
      if (!expect) return true;
      return file_stamp_holds(db, docs[i]->file_id, *expect);
    };
    auto done = [&](sqlite3* db, size_t i, bool written) -> search::SearchResult<void> {
      const auto& owned = batch[from + i]->owned;
      if (!owned || !owned->in_transaction) return {};
      return owned->in_transaction(db, written);
    };
    try {
      return search::index_prepared_documents_checked(index, docs, check, done, &times);
    } catch (...) {
      // A writer that threw must still release every caller waiting on its batch.
      return std::unexpected(internal(exception_text(std::current_exception())));
    }
  };
  auto all = write_some(0, batch.size());
  uint64_t transactions = all ? 1 : 0;
  if (all) {
    for (size_t i = 0; i < batch.size(); ++i) batch[i]->result = bool((*all)[i]);
  } else if (batch.size() == 1) {
    batch[0]->result = std::unexpected(all.error());
  } else {
    for (size_t i = 0; i < batch.size(); ++i) {
      auto r = write_some(i, 1);
      if (r) {
        batch[i]->result = bool((*r)[0]);
        ++transactions;
      } else {
        batch[i]->result = std::unexpected(r.error());
      }
    }
  }
  {
    std::lock_guard hold(index.lock());
    report_file_changes(index.db());
  }
  // The submitted documents' own follow-ups, then the batch's.
  const auto follow_ups = std::chrono::steady_clock::now();
  const std::function<void(const std::vector<std::string>&)>* after_batch = nullptr;
  std::vector<std::string> written_files;
  for (const auto& e : batch) {
    if (!e->owned) continue;
    KeywordWork& w = *e->owned;
    if (w.after) {
      try {
        w.after(e->result);
      } catch (...) {
        // One document's follow-up must not keep the others from theirs.
      }
    }
    if (w.after_batch && e->result && *e->result) {
      if (!after_batch) after_batch = &w.after_batch;
      written_files.push_back(w.doc.file_id);
    }
  }
  if (after_batch && !written_files.empty()) {
    try {
      (*after_batch)(written_files);
    } catch (...) {
    }
  }
  const auto ended = std::chrono::steady_clock::now();
  auto us = [](auto d) { return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()); };
  std::lock_guard lock(mutex_);
  for (const auto& e : batch) {
    if (e->result && *e->result) ++counts_.documents;
    e->done = true;
    e->owned.reset();
  }
  counts_.transactions += transactions;
  counts_.write_us += us(ended - started);
  counts_.follow_up_us += us(ended - follow_ups);
  counts_.batch.rows_us += times.rows_us;
  counts_.batch.full_text_us += times.full_text_us;
  counts_.batch.commit_us += times.commit_us;
}

void KeywordWriter::drain(search::SearchIndex& index, std::unique_lock<std::mutex>& lock, bool may_hold) {
  bool first = true;
  while (!waiting_.empty()) {
    // The writer thread goes back to waiting for more when what is left is a small batch.
    if (!first && may_hold && hold_until()) break;
    if (!first || may_hold) {
      // Queue writes waiting for the gap go first, for a bounded time: a
      // worker that cannot claim its next job is worth more than one more
      // transaction now. The writer thread lets them go before its first
      // batch too: a worker that claims now reads its next document while
      // the batch is written, instead of waiting for the whole of it.
      lock.unlock();
      for (auto until = std::chrono::steady_clock::now() + kGapGrace;
           gap_waiters_.load() > 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      lock.lock();
    }
    first = false;
    std::vector<std::shared_ptr<Entry>> batch;
    size_t bytes = 0;
    while (!waiting_.empty() && batch.size() < kTransactionDocuments &&
           (batch.empty() || bytes + waiting_.front()->bytes <= kTransactionBytes)) {
      bytes += waiting_.front()->bytes;
      if (!waiting_.front()->owned) --waiting_callers_;
      batch.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    waiting_bytes_ -= bytes;
    written_.notify_all();  // room for callers held back by a full backlog
    lock.unlock();
    write_batch(index, batch);
    lock.lock();
    written_.notify_all();
  }
}

void KeywordWriter::drain_as_writer(search::SearchIndex& index, std::unique_lock<std::mutex>& lock, bool may_hold) {
  writing_ = true;
  drain(index, lock, may_hold);
  writing_ = false;
  written_.notify_all();
  handed_over_.notify_all();  // the writer thread, if it waited for this writer
}

search::SearchResult<bool> KeywordWriter::write(search::SearchIndex& index, const search::PreparedDocument& doc,
                                                std::optional<FileStamp> expect) {
  auto mine = std::make_shared<Entry>();
  mine->doc = &doc;
  mine->expect = expect;
  mine->bytes = text_bytes(doc);
  mine->handed_over_at = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  waiting_.push_back(mine);
  waiting_bytes_ += mine->bytes;
  ++waiting_callers_;
  handed_over_.notify_one();
  while (!mine->done) {
    if (writing_ || thread_running_) {
      written_.wait_for(lock, kWriteWait);
      continue;
    }
    drain_as_writer(index, lock);
  }
  return mine->result;
}

void KeywordWriter::submit(search::SearchIndex& index, KeywordWork work) {
  auto e = std::make_shared<Entry>();
  e->owned = std::make_unique<KeywordWork>(std::move(work));
  e->doc = &e->owned->doc;
  e->expect = e->owned->expect;
  e->bytes = text_bytes(e->owned->doc);
  std::unique_lock lock(mutex_);
  // A full backlog holds the caller back until the writer has taken some.
  while ((writing_ || thread_running_) && !waiting_.empty() &&
         (waiting_bytes_ + e->bytes > kMaxWaitingBytes || waiting_.size() >= kMaxWaitingDocuments))
    written_.wait_for(lock, kWriteWait);
  e->handed_over_at = std::chrono::steady_clock::now();
  waiting_.push_back(std::move(e));
  waiting_bytes_ += waiting_.back()->bytes;
  if (thread_running_) {
    handed_over_.notify_one();
    return;
  }
  if (writing_) return;
  drain_as_writer(index, lock);
}

int KeywordWriter::after_commit(void* self, sqlite3* db, const char* name, int log_pages) {
  auto* w = static_cast<KeywordWriter*>(self);
  w->commits_.fetch_add(1);
  w->log_pages_.store(log_pages);
  // A copy is asked for once the log has grown by kCheckpointPages since the
  // last one took it (from its start once it started over).
  const int copied_at = w->checkpoint_copied_pages_.load();
  if (log_pages < (log_pages < copied_at ? 0 : copied_at) + kCheckpointPages) {
    // A commit after a quiet spell starts the checkpoint thread's count
    // towards the cut of the log.
    if (w->checkpoint_asleep_.load()) {
      std::lock_guard lock(w->checkpoint_mu_);
      w->checkpoint_cv_.notify_one();
    }
    return SQLITE_OK;
  }
  {
    std::lock_guard lock(w->checkpoint_mu_);
    if (w->checkpoint_stopped_) return SQLITE_OK;
    if (!w->checkpoint_inline_) {
      w->checkpoint_wanted_ = true;
      w->checkpoint_cv_.notify_one();
      return SQLITE_OK;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  w->checkpoint_us_.fetch_add(micros_since(started));
  return SQLITE_OK;
}

void KeywordWriter::take_checkpoints_of(sqlite3* other) {
  sqlite3_wal_hook(other, &KeywordWriter::after_commit, this);
}

void KeywordWriter::run_checkpoints(const std::string& path) {
  name_this_thread("qv-checkpoint");
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  // A read makes the new connection find the file's log; without one it
  // would take the file for one without a log and checkpoint nothing.
  if (path.empty() || sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    std::lock_guard lock(checkpoint_mu_);
    checkpoint_inline_ = true;
    checkpoint_ended_ = true;
    return;
  }
  // The log file keeps the largest size it ever reached: while indexing, a
  // commit that comes before a copy has caught up keeps SQLite from starting
  // it over. Once commits pause, it is copied back whole and cut to nothing;
  // while they go on, so it is once it holds more than kLogCutBytes. A try
  // waits at most kCutBusyMs for the writer of the moment and for readers
  // still in the log, and is repeated later when they hold it longer.
  (void)sqlite3_busy_timeout(db, kCutBusyMs);
  int64_t page_bytes = 4096;
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      page_bytes = std::max<int64_t>(512, sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
  }
  const int64_t cut_pages = kLogCutBytes / page_bytes;
  auto cut_tried = std::chrono::steady_clock::now() - kCutRetry;
  uint64_t commits_seen = commits_.load();
  // A log the last close left uncopied (it closes without the copy) is owed
  // its copy and cut from the start, once commits pause, as any other.
  uint64_t emptied_at = commits_seen - 1;
  auto quiet_since = std::chrono::steady_clock::now();
  std::unique_lock lock(checkpoint_mu_);
  checkpoint_db_ = db;
  while (!checkpoint_stop_) {
    if (commits_.load() != emptied_at) {
      // A cut is owed once commits pause: the quiet is timed.
      checkpoint_cv_.wait_for(lock, kWriteWait, [&] { return checkpoint_wanted_ || checkpoint_stop_; });
    } else {
      // Nothing owed: asleep until asked, a commit or the stop. The flag is
      // raised before the look at the commits, and the log hook looks at it
      // after counting its commit, so no commit goes unseen.
      checkpoint_asleep_.store(true);
      checkpoint_cv_.wait(lock, [&] { return checkpoint_wanted_ || checkpoint_stop_ || commits_.load() != emptied_at; });
      checkpoint_asleep_.store(false);
    }
    if (checkpoint_stop_) continue;
    const uint64_t commits = commits_.load();
    if (commits != commits_seen) {
      commits_seen = commits;
      quiet_since = std::chrono::steady_clock::now();
    }
    if (!checkpoint_wanted_ && commits != emptied_at &&
        std::chrono::steady_clock::now() - quiet_since >= kQuietBeforeTruncate) {
      lock.unlock();
      // The copy runs passive first, so the write lock the second one takes
      // is held for what is left only. A stop interrupts the first; the
      // second is then not started.
      const bool copied = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK;
      lock.lock();
      if (copied && !checkpoint_stop_) {
        lock.unlock();
        if (sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK) {
          note_log_cut(db);
          emptied_at = commits;
          log_pages_.store(0);
          checkpoint_copied_pages_.store(0);
        }
        lock.lock();
      }
      quiet_since = std::chrono::steady_clock::now();
      continue;
    }
    if (!checkpoint_wanted_) continue;
    checkpoint_wanted_ = false;
    lock.unlock();
    // Passive: copies what no reader still needs and never waits for a lock,
    // so neither the writer nor a search is held up by it.
    const auto started = std::chrono::steady_clock::now();
    int log_frames = 0, copied_frames = 0;
    const bool copied = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames,
                                                  &copied_frames) == SQLITE_OK;
    // The next copy is asked for once the log has grown by another
    // checkpoint's worth past this one, not after every commit: while a long
    // read keeps the log from starting over, each try would copy little or
    // nothing new.
    checkpoint_copied_pages_.store(copied ? std::max(log_frames, 0) : log_pages_.load());
    // A log past its bound is cut while commits go on, once the passive copies
    // have caught up with it: the cut holds the write lock while it copies
    // what they left, so that must be little.
    if (copied && log_frames - copied_frames <= kCutLeftPages && log_pages_.load() >= cut_pages &&
        std::chrono::steady_clock::now() - cut_tried >= kCutRetry) {
      cut_tried = std::chrono::steady_clock::now();
      bool stopping;
      {
        std::lock_guard hold(checkpoint_mu_);
        stopping = checkpoint_stop_;
      }
      if (!stopping && sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK) {
        note_log_cut(db);
        log_pages_.store(0);
        checkpoint_copied_pages_.store(0);
      }
    }
    checkpoint_us_.fetch_add(micros_since(started));
    lock.lock();
  }
  checkpoint_db_ = nullptr;
  lock.unlock();
  // Its log copy was given up at the stop: the connection closes without one.
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close_v2(db);
  lock.lock();
  checkpoint_ended_ = true;
}

void KeywordWriter::run(search::SearchIndex& index, StopFlag& stop) {
  // The copy of the log into the database file (a checkpoint, with its
  // flushes to disk) runs on a thread of its own beside the writes: done in
  // the commit, as SQLite would, it held every next transaction up.
  std::string path;
  {
    std::lock_guard hold(index.lock());
    if (const char* p = sqlite3_db_filename(index.db(), "main")) path = p;
    sqlite3_wal_hook(index.db(), &KeywordWriter::after_commit, this);
    // The index's connection writes most of the log; when it starts the log
    // over, the file is cut back as the library's own connection cuts it.
    const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(kLogCutBytes);
    (void)sqlite3_exec(index.db(), limit.c_str(), nullptr, nullptr, nullptr);
  }
  {
    std::lock_guard hold(checkpoint_mu_);
    checkpoint_stop_ = false;
    checkpoint_inline_ = false;
    checkpoint_stopped_ = false;
    checkpoint_ended_ = false;
  }
  std::thread checkpoints([this, path] { run_checkpoints(path); });
  write_until_stopped(index, stop);
  // After a large write (a scan of many new files) a copy of the log can
  // take many seconds; the stop must not wait for it, nor may a commit after
  // the stop make one. What is left is copied at the next start. A copy is
  // interrupted until the thread has ended: one that began just as the stop
  // was asked would miss a single interrupt.
  for (;;) {
    {
      std::lock_guard hold(checkpoint_mu_);
      checkpoint_stop_ = true;
      checkpoint_inline_ = true;
      checkpoint_stopped_ = true;
      checkpoint_cv_.notify_one();
      if (checkpoint_ended_) break;
      if (checkpoint_db_) sqlite3_interrupt(checkpoint_db_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  checkpoints.join();
  // No copy of the log in a commit from now on either (the program ends).
  std::lock_guard hold(index.lock());
  sqlite3_wal_autocheckpoint(index.db(), 0);
}

void KeywordWriter::write_until_stopped(search::SearchIndex& index, StopFlag& stop) {
  // Made before the lock is taken, and ended after it is given back: the
  // stop wakes the writer under the writer's own lock.
  StopFlag::Listener on_stop(stop, [this] {
    std::lock_guard hold(mutex_);
    handed_over_.notify_all();
  });
  std::unique_lock lock(mutex_);
  thread_running_ = true;
  while (!stop.load()) {
    // A caller that became the writer before this thread ran drains on its own.
    if (waiting_.empty() || writing_) {
      handed_over_.wait(lock);
      continue;
    }
    if (const auto until = hold_until()) {
      handed_over_.wait_until(lock, *until);
      continue;
    }
    drain_as_writer(index, lock, /*may_hold=*/true);
  }
  lock.unlock();
  {
    std::lock_guard hold(index.lock());
    (void)sqlite3_busy_timeout(index.db(), kStopBusyMs);
  }
  lock.lock();
  // From here on callers write for themselves; what was handed over before is
  // written now, so no document waits for a writer that is gone.
  thread_running_ = false;
  written_.notify_all();
  if (!writing_ && !waiting_.empty()) {
    drain_as_writer(index, lock);
  }
}

std::optional<std::chrono::steady_clock::time_point> KeywordWriter::hold_until() const {
  if (workers_at_work_ == 0 || waiting_callers_ > 0 || waiting_.size() >= kFullBatchDocuments ||
      waiting_bytes_ >= kFullBatchBytes)
    return std::nullopt;
  const auto until = waiting_.front()->handed_over_at + batch_hold_;
  if (std::chrono::steady_clock::now() >= until) return std::nullopt;
  return until;
}

void KeywordWriter::AtWork::set(bool at_work) {
  if (at_work == at_work_) return;
  at_work_ = at_work;
  std::lock_guard lock(w_.mutex_);
  w_.workers_at_work_ += at_work ? 1 : -1;
  // The last worker going to sleep ends the wait for more documents.
  if (w_.workers_at_work_ == 0) w_.handed_over_.notify_all();
}

bool KeywordWriter::thread_running() const {
  std::lock_guard lock(mutex_);
  return thread_running_;
}

size_t KeywordWriter::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

KeywordWriter::Counts KeywordWriter::counts() const {
  std::lock_guard lock(mutex_);
  Counts c = counts_;
  c.checkpoint_us = checkpoint_us_.load();
  return c;
}

}  // namespace qv
