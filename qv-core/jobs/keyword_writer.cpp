#include "qv-core/jobs/keyword_writer.h"

#include <chrono>
#include <exception>

#include "qv-core/core/helpers.h"

namespace qv {
namespace {

// How long a waiting worker sleeps before looking again; the writer wakes it
// as soon as its batch is done.
constexpr std::chrono::milliseconds kWriteWait{250};

search::SearchResult<void> write_guarded(search::SearchIndex& index,
                                         std::span<const search::PreparedDocument* const> docs) {
  try {
    return search::index_prepared_documents(index, docs);
  } catch (...) {
    // A writer that threw must still release every worker waiting on its batch.
    return std::unexpected(search::SearchError{search::SearchError::Kind::Internal,
                                               exception_text(std::current_exception())});
  }
}

}  // namespace

void KeywordWriter::write_batch(search::SearchIndex& index, const std::vector<Entry*>& batch) {
  std::vector<const search::PreparedDocument*> docs;
  docs.reserve(batch.size());
  for (const Entry* e : batch) docs.push_back(e->doc);
  auto all = write_guarded(index, docs);
  uint64_t transactions = all ? 1 : 0;
  if (all || batch.size() == 1) {
    for (Entry* e : batch) e->result = all;
  } else {
    for (Entry* e : batch) {
      const search::PreparedDocument* one[] = {e->doc};
      e->result = write_guarded(index, one);
      if (e->result) ++transactions;
    }
  }
  std::lock_guard lock(mutex_);
  for (Entry* e : batch) {
    if (e->result) ++counts_.documents;
    e->done = true;
  }
  counts_.transactions += transactions;
}

search::SearchResult<void> KeywordWriter::write(search::SearchIndex& index, const search::PreparedDocument& doc) {
  Entry mine;
  mine.doc = &doc;
  std::unique_lock lock(mutex_);
  waiting_.push_back(&mine);
  while (!mine.done) {
    if (writing_) {
      written_.wait_for(lock, kWriteWait);
      continue;
    }
    writing_ = true;
    std::vector<Entry*> batch;
    batch.swap(waiting_);
    lock.unlock();
    write_batch(index, batch);
    lock.lock();
    writing_ = false;
    written_.notify_all();
  }
  return mine.result;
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
