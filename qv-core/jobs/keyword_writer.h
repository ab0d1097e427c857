// Writes the workers' keyword documents in shared transactions.
//
// A worker prepares its document on its own thread (the chunking and
// segmenting, most of the work), hands it over and waits until it is
// committed. Whichever worker finds no write under way writes every document
// waiting at that moment in one transaction; documents handed over meanwhile
// wait for the next one. No timer holds a document back, and no worker goes
// on to record its file as indexed before its document is committed, so a
// crash loses nothing that a finished job claims, and each document is
// written whole or not at all. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "qv-core/jobs/file_stamp.h"
#include "qv-search/indexing.h"

namespace qv {

class KeywordWriter {
 public:
  // Replaces what the index held for the document; returns once it is
  // committed (or failed). A batch that fails is written again one document
  // at a time, so one bad document fails alone. With a stamp, the document is
  // written only while its file's live row carries that stamp, tested inside
  // the write transaction; false when it was therefore left out.
  search::SearchResult<bool> write(search::SearchIndex& index, const search::PreparedDocument& doc,
                                   std::optional<FileStamp> expect = std::nullopt);

  // Documents committed so far and the transactions that committed them.
  struct Counts {
    uint64_t documents = 0;
    uint64_t transactions = 0;
  };
  Counts counts() const;
  // Documents handed over and not yet taken into a transaction.
  size_t waiting() const;

 private:
  struct Entry {
    const search::PreparedDocument* doc = nullptr;
    std::optional<FileStamp> expect;
    search::SearchResult<bool> result;
    bool done = false;
  };
  void write_batch(search::SearchIndex& index, const std::vector<Entry*>& batch);

  mutable std::mutex mutex_;
  std::condition_variable written_;
  std::vector<Entry*> waiting_;  // handed over, not yet taken by a writer
  bool writing_ = false;
  Counts counts_;
};

}  // namespace qv
