#include "qv-core/jobs/keyword_writer.h"

#include <chrono>
#include <exception>

#include "qv-core/core/helpers.h"

namespace qv {
namespace {

// How long a waiting worker sleeps before looking again; the writer wakes it
// as soon as its batch is done.
constexpr std::chrono::milliseconds kWriteWait{250};

search::SearchResult<std::vector<bool>> write_guarded(search::SearchIndex& index,
                                                      std::span<const search::PreparedDocument* const> docs,
                                                      std::span<const std::optional<FileStamp>> expect) {
  try {
    auto check = [&](sqlite3* db, size_t i) -> search::SearchResult<bool> {
      if (!expect[i]) return true;
      return file_stamp_holds(db, docs[i]->file_id, *expect[i]);
    };
    return search::index_prepared_documents_checked(index, docs, check);
  } catch (...) {
    // A writer that threw must still release every worker waiting on its batch.
    return std::unexpected(search::SearchError{search::SearchError::Kind::Internal,
                                               exception_text(std::current_exception())});
  }
}

}  // namespace

void KeywordWriter::write_batch(search::SearchIndex& index, const std::vector<Entry*>& batch) {
  std::vector<const search::PreparedDocument*> docs;
  std::vector<std::optional<FileStamp>> expect;
  docs.reserve(batch.size());
  expect.reserve(batch.size());
  for (const Entry* e : batch) {
    docs.push_back(e->doc);
    expect.push_back(e->expect);
  }
  auto all = write_guarded(index, docs, expect);
  uint64_t transactions = all ? 1 : 0;
  if (all) {
    for (size_t i = 0; i < batch.size(); ++i) batch[i]->result = bool((*all)[i]);
  } else if (batch.size() == 1) {
    batch[0]->result = std::unexpected(all.error());
  } else {
    for (Entry* e : batch) {
      const search::PreparedDocument* one[] = {e->doc};
      const std::optional<FileStamp> one_expect[] = {e->expect};
      auto r = write_guarded(index, one, one_expect);
      if (r) {
        e->result = bool((*r)[0]);
        ++transactions;
      } else {
        e->result = std::unexpected(r.error());
      }
    }
  }
  std::lock_guard lock(mutex_);
  for (Entry* e : batch) {
    if (e->result && *e->result) ++counts_.documents;
    e->done = true;
  }
  counts_.transactions += transactions;
}

search::SearchResult<bool> KeywordWriter::write(search::SearchIndex& index, const search::PreparedDocument& doc,
                                                std::optional<FileStamp> expect) {
  Entry mine;
  mine.doc = &doc;
  mine.expect = expect;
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
