#include "qv-core/jobs/keyword_writer.h"

#include <chrono>
#include <exception>
#include <thread>

#include "qv-core/core/helpers.h"

namespace qv {
namespace {

// How long a waiting caller sleeps before looking again; the writer wakes it
// as soon as its batch is done.
constexpr std::chrono::milliseconds kWriteWait{250};
// The longest a writer leaves the gap between two transactions open for queue writes.
constexpr std::chrono::milliseconds kGapGrace{20};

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
      return search::index_prepared_documents_checked(index, docs, check, done);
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
  // The submitted documents' own follow-ups, then the batch's.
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
  std::lock_guard lock(mutex_);
  for (const auto& e : batch) {
    if (e->result && *e->result) ++counts_.documents;
    e->done = true;
    e->owned.reset();
  }
  counts_.transactions += transactions;
  counts_.write_us += static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
}

void KeywordWriter::drain(search::SearchIndex& index, std::unique_lock<std::mutex>& lock) {
  bool first = true;
  while (!waiting_.empty()) {
    if (!first) {
      // Queue writes waiting for the gap go first, for a bounded time: a
      // worker that cannot claim its next job is worth more than one more
      // transaction now.
      lock.unlock();
      for (auto until = std::chrono::steady_clock::now() + kGapGrace;
           gap_waiters_.load() > 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      lock.lock();
    }
    first = false;
    std::vector<std::shared_ptr<Entry>> batch;
    size_t bytes = 0;
    while (!waiting_.empty() && (batch.empty() || bytes + waiting_.front()->bytes <= kTransactionBytes)) {
      bytes += waiting_.front()->bytes;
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

search::SearchResult<bool> KeywordWriter::write(search::SearchIndex& index, const search::PreparedDocument& doc,
                                                std::optional<FileStamp> expect) {
  auto mine = std::make_shared<Entry>();
  mine->doc = &doc;
  mine->expect = expect;
  mine->bytes = text_bytes(doc);
  std::unique_lock lock(mutex_);
  waiting_.push_back(mine);
  waiting_bytes_ += mine->bytes;
  while (!mine->done) {
    if (writing_) {
      written_.wait_for(lock, kWriteWait);
      continue;
    }
    writing_ = true;
    drain(index, lock);
    writing_ = false;
    written_.notify_all();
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
  while (writing_ && waiting_bytes_ + e->bytes > kMaxWaitingBytes && !waiting_.empty())
    written_.wait_for(lock, kWriteWait);
  waiting_.push_back(std::move(e));
  waiting_bytes_ += waiting_.back()->bytes;
  if (writing_) return;
  writing_ = true;
  drain(index, lock);
  writing_ = false;
  written_.notify_all();
}

size_t KeywordWriter::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

KeywordWriter::Counts KeywordWriter::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace qv
