// Writes the workers' keyword documents in shared transactions.
//
// A worker prepares its document on its own thread (the chunking and
// segmenting, most of the work) and hands it over. While the writer thread
// runs (`run`), it writes every document waiting when it looks in one
// transaction (up to kTransactionBytes of text and kTransactionDocuments
// documents), then the next waiting ones,
// and the workers never write: a worker that hands a document over goes on to
// its next job at once. Without that thread (before it starts, after it
// stops, in a program that runs none) whichever caller finds no write under
// way becomes the writer and writes until nothing is left.
//
// Each transaction costs the same whatever it holds (the full-text table
// writes its terms out as a segment of its own, which later merges copy
// again, and the batch's follow-ups run once), and the workers' claims wait
// for it. So while a worker is at work (`AtWork`) and more documents are
// therefore on their way, the writer thread lets a small batch wait for them,
// at most kBatchHold after its first document was handed over; a document
// whose caller waits for its commit (`write`) is never held.
//
// A document handed over with `submit` carries the rows that record its
// outcome (the file's state, the job done): they are written on the index's
// connection inside the same transaction, so a crash leaves either the
// document and its finished job or neither, and a finished job never claims a
// document that is not there. Each document is written whole or not at all.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/core/stop_flag.h"
#include "qv-core/jobs/file_stamp.h"
#include "qv-search/indexing.h"

namespace qv {

// Text bytes one transaction takes at most: large enough that the commit and
// the full-text merge are paid seldom, small enough that a transaction keeps
// other writers of the library waiting well under a second.
inline constexpr size_t kTransactionBytes = 8u << 20;
// Text bytes waiting for the writer before `submit` waits too, so fast
// readers cannot pile up unbounded memory behind a slow disk.
inline constexpr size_t kMaxWaitingBytes = 32u << 20;
// Documents one transaction takes at most, and documents waiting before
// `submit` waits too. Small documents cost by their number, not their bytes:
// at a million files each one's rows cost about a millisecond to write, and
// eight megabytes of one-line files made a transaction hold the index for
// seconds. The cap keeps one transaction, and what is still waiting when the
// program stops (written before the writer ends), within a second or two.
inline constexpr size_t kTransactionDocuments = 500;
inline constexpr size_t kMaxWaitingDocuments = 1000;
// A batch the writer thread starts at once even while workers are at work:
// past these, one more transaction costs little against what it writes.
inline constexpr size_t kFullBatchDocuments = 64;
inline constexpr size_t kFullBatchBytes = 1u << 20;
// The longest a smaller batch waits for more while workers are at work: well
// under what a person who just saved a file waits before searching it.
inline constexpr std::chrono::milliseconds kBatchHold{200};

// Log pages past which the log is copied back into the database file:
// SQLite's own default, so the log stays as small as it would otherwise.
inline constexpr int kCheckpointPages = 1000;
// The size of the library's log file past which it is emptied and cut back
// while commits go on. A passive checkpoint copies the log into the file but
// cannot start it over while commits keep coming, so without a cut the log
// file keeps its largest size (gigabytes after a million new files are
// compared in one transaction) as long as indexing goes on.
inline constexpr int64_t kLogCutBytes = 64ll << 20;

// One document and what its writer does around it.
struct KeywordWork {
  search::PreparedDocument doc;
  // Written only while the file's live row carries this stamp, tested inside
  // the write transaction.
  std::optional<FileStamp> expect;
  // Inside the transaction, on the index's connection, after the document was
  // written (true) or left out because its stamp no longer holds (false); an
  // error rolls the transaction back.
  std::function<search::SearchResult<void>(sqlite3* db, bool written)> in_transaction;
  // After the commit (or the failure), on the writer's thread, with no lock
  // of the writer held: whether the document was written, or why it failed.
  std::function<void(const search::SearchResult<bool>&)> after;
  // Once per transaction, after every `after`, with the files of the
  // transaction whose work has one and whose documents were written (the
  // first such work's hook is called for all: every step of a core hands the
  // same one).
  std::function<void(const std::vector<std::string>& file_ids)> after_batch;
};

class KeywordWriter {
 public:
  // Replaces what the index held for the document; returns once it is
  // committed (or failed). A batch that fails is written again one document
  // at a time, so one bad document fails alone. With a stamp, the document is
  // written only while its file's live row carries that stamp, tested inside
  // the write transaction; false when it was therefore left out.
  search::SearchResult<bool> write(search::SearchIndex& index, const search::PreparedDocument& doc,
                                   std::optional<FileStamp> expect = std::nullopt);

  // Hands the document over and returns without waiting for its commit,
  // unless the caller finds no write under way: then it writes what is
  // waiting first. `after` runs once the outcome is known.
  void submit(search::SearchIndex& index, KeywordWork work);

  // The writer thread's body: writes what is handed over as it arrives until
  // `stop` is raised (it sleeps until one or the other), then what is still
  // waiting; documents handed over later are written by their callers.
  void run(search::SearchIndex& index, StopFlag& stop);
  // While `run` runs, the checkpoints another connection to the index's file
  // would run in its commits go to the writer's checkpoint thread as well;
  // call with that connection's lock held, before `run`. After `run` the
  // caller gives the connection back its own with sqlite3_wal_autocheckpoint.
  void take_checkpoints_of(sqlite3* other);

  // Documents committed so far, the transactions that committed them, the
  // microseconds spent writing them (transactions and their follow-ups) and
  // how those split: the batches' times, the follow-ups after the commits.
  struct Counts {
    uint64_t documents = 0;
    uint64_t transactions = 0;
    uint64_t write_us = 0;
    search::BatchTimes batch;
    uint64_t follow_up_us = 0;
    uint64_t checkpoint_us = 0;  // on the checkpoint thread, beside the writes
  };
  Counts counts() const;
  // Documents handed over and not yet taken into a transaction.
  size_t waiting() const;
  // Whether the writer thread takes what is handed over (`run` under way).
  bool thread_running() const;

  // How long a small batch waits for more while workers are at work
  // (kBatchHold unless set); call before `run`.
  void set_batch_hold(std::chrono::milliseconds hold) { batch_hold_ = hold; }

  // A worker at work, whose next documents are on their way: held by a worker
  // while it runs jobs, let go while it sleeps for want of one.
  class AtWork {
   public:
    explicit AtWork(KeywordWriter& w) : w_(w) { set(true); }
    ~AtWork() { set(false); }
    // Whether the worker is at work (true) or asleep until a job comes.
    void set(bool at_work);
    AtWork(const AtWork&) = delete;
    AtWork& operator=(const AtWork&) = delete;

   private:
    KeywordWriter& w_;
    bool at_work_ = false;
  };

  // A queue write (a claim, a step's first state) says it waits for the gap
  // between two transactions; the writer lets such writes go first before it
  // begins its next transaction. Held for the wait only.
  class GapWait {
   public:
    explicit GapWait(KeywordWriter& w) : w_(w) { w_.gap_waiters_.fetch_add(1); }
    ~GapWait() { w_.gap_waiters_.fetch_sub(1); }
    GapWait(const GapWait&) = delete;
    GapWait& operator=(const GapWait&) = delete;

   private:
    KeywordWriter& w_;
  };

 private:
  struct Entry {
    const search::PreparedDocument* doc = nullptr;
    std::optional<FileStamp> expect;
    std::unique_ptr<KeywordWork> owned;  // a submitted document, kept until written
    size_t bytes = 0;
    std::chrono::steady_clock::time_point handed_over_at;
    search::SearchResult<bool> result;
    bool done = false;
  };
  void write_batch(search::SearchIndex& index, const std::vector<std::shared_ptr<Entry>>& batch);
  // The index connection's log hook while the writer thread runs: past
  // SQLite's own checkpoint size it asks the checkpoint thread for one.
  static int after_commit(void* self, sqlite3* db, const char* name, int log_pages);
  // Body of the checkpoint thread: passive checkpoints on its own connection
  // to the index's file, whenever asked, until `checkpoint_stop_`; once
  // commits pause, or while they go on once the log has grown past
  // kLogCutBytes, the log is emptied and its file cut back.
  void run_checkpoints(const std::string& path);
  void write_until_stopped(search::SearchIndex& index, StopFlag& stop);
  // Writes until nothing waits, or with `may_hold` until what waits is a
  // batch to hold; the caller has set writing_ and holds `lock`.
  void drain(search::SearchIndex& index, std::unique_lock<std::mutex>& lock, bool may_hold = false);
  // Becomes the writer and drains; the caller holds `lock` and found no write under way.
  void drain_as_writer(search::SearchIndex& index, std::unique_lock<std::mutex>& lock, bool may_hold = false);
  // Until when the writer thread lets what waits gather more, or none when it
  // writes it now; the caller holds `mutex_`.
  std::optional<std::chrono::steady_clock::time_point> hold_until() const;

  mutable std::mutex mutex_;
  std::condition_variable written_;
  std::condition_variable handed_over_;  // wakes the writer thread
  bool thread_running_ = false;          // the writer thread takes what is handed over
  std::deque<std::shared_ptr<Entry>> waiting_;  // handed over, not yet taken by a writer
  size_t waiting_bytes_ = 0;
  size_t waiting_callers_ = 0;  // waiting documents whose callers wait for their commit
  int workers_at_work_ = 0;
  std::chrono::milliseconds batch_hold_ = kBatchHold;
  bool writing_ = false;
  Counts counts_;
  std::atomic<int> gap_waiters_{0};
  std::atomic<uint64_t> checkpoint_us_{0};
  // The log's size (pages) when the checkpoint thread last copied it; 0 after
  // a cut. A commit asks for the next copy kCheckpointPages past it.
  std::atomic<int> checkpoint_copied_pages_{0};
  std::atomic<uint64_t> commits_{0};  // commits to the index's file seen by the log hook
  std::atomic<int> log_pages_{0};     // pages in the log after the latest of those commits
  std::mutex checkpoint_mu_;
  std::condition_variable checkpoint_cv_;
  bool checkpoint_wanted_ = false;
  bool checkpoint_stop_ = false;
  bool checkpoint_inline_ = false;
  // The program's stop has come: a commit copies no log any more (the close
  // leaves it to the next start), so no writer waits behind a copy.
  bool checkpoint_stopped_ = false;
  bool checkpoint_ended_ = false;  // the checkpoint thread has ended
  // The checkpoint thread sleeps with no clock, until asked or a commit comes.
  std::atomic<bool> checkpoint_asleep_{false};  // no connection of its own: checkpoints in the commit, as SQLite does
  // The checkpoint thread's connection while it is open (set and cleared under
  // `checkpoint_mu_`), so a stop can interrupt a copy under way.
  sqlite3* checkpoint_db_ = nullptr;
};

}  // namespace qv
