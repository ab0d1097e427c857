// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
// Bounded looks for the file steps and the put-back of a job whose drive does
// not answer.
#include "qv-core/jobs/drive_wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <sqlite3.h>

#include "qv-core/core/api_error.h"
#include "qv-core/core/log.h"
#include "qv-core/db/library.h"
#include "qv-core/db/transaction.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/jobs/queue.h"
#include "qv-core/jobs/steps.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/sources/path_keys.h"
#include "qv-core/sources/walk.h"

namespace qv {

namespace {

// Bytes hashed per turn of the look: a healthy drive reads them in a small
// part of the look's deadline, a slow USB stick included.
constexpr size_t kHashBlock = 1 << 20;

// The hash in progress, shared with the look's thread: a look left stuck
// keeps it alive until it ends.
struct Hashing {
  int fd = -1;
  bool failed = false;
  bool ended = false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  std::vector<unsigned char> buf = std::vector<unsigned char>(kHashBlock);
  ~Hashing() {
    if (fd >= 0) ::close(fd);
  }
  // Opens the file or hashes its next block; false once there is no more to
  // do (the end, or a failure).
  bool turn(const std::string& path) {
    if (fd < 0) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      failed = fd < 0;
      return !failed;
    }
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) return true;
      failed = true;
      return false;
    }
    if (n == 0) {
      ended = true;
      return false;
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    return true;
  }
};

}  // namespace

std::optional<JobFileLook> look_at_job_file(const std::string& path, bool read_cloud_contents,
                                            const std::optional<std::string>& source_path, StopFlag* stop) {
  auto answer = std::make_shared<std::optional<JobFileLook>>();
  const std::string mount = mount_point_of(path);
  const bool ended = run_drive_look_turns(
      mount,
      [answer, path, read_cloud_contents, source_path] {
        try {
          *answer = JobFileLook{is_online_only_file(path, read_cloud_contents), is_inside_root(path, source_path)};
        } catch (...) {
        }
        return false;
      },
      drive_own_deadline(mount), stop);
  if (!ended) return std::nullopt;
  return *answer;
}

std::optional<std::string> file_sha256_within_looks(const std::string& path, const std::filesystem::path& data_dir,
                                                    StopFlag* stop) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const std::string mount = mount_point_of(path);
  auto h = std::make_shared<Hashing>();
  if (!h->ctx || EVP_DigestInit_ex(h->ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  // A stop ends the hash between two blocks; the turns' thread may outlive
  // this call, so it is told through a flag of its own.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto turn = [h, path, stopped, stop] {
    if (stop && stop->load()) {
      stopped->store(true);
      return false;
    }
    return h->turn(path);
  };
  if (!data_dir.empty() && mount == mount_point_of(data_dir)) {
    // The data folder's own drive: were it to hang, the library would hang
    // with it, so a look there guards nothing.
    while (turn()) {
    }
  } else if (!run_drive_look_turns(mount, turn, drive_own_deadline(mount), stop)) {
    return std::nullopt;
  }
  if (stopped->load() || h->failed || !h->ended) return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(h->ctx.get(), md, &len) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

bool drive_not_answering(const std::string& path) { return drive_look_hangs(mount_point_of(path)); }

std::function<bool(const std::string&)> give_up_when_drive_hangs(bool own_work) {
  using Clock = std::chrono::steady_clock;
  return [next_look = Clock::now() + kReadDriveLookEvery, folder_seen = std::string(), mount = std::string(),
          own_work](const std::string& folder) mutable {
    // The mount table is read again only when the folder changes: a reader
    // asks about one file many times, the walk about each folder once.
    if (mount.empty() || folder != folder_seen) {
      mount = mount_point_of(folder);
      folder_seen = folder;
    }
    if (own_work ? drive_look_hangs(mount) : drive_look_stuck(mount)) return true;
    if (Clock::now() < next_look) return false;
    const bool answered = look_at_mount<bool>(
                              mount,
                              [folder] {
                                struct stat st;
                                (void)::lstat(folder.c_str(), &st);
                                return true;
                              },
                              own_work ? drive_own_deadline(mount) : kDriveLookDeadline)
                              .has_value();
    next_look = Clock::now() + kReadDriveLookEvery;
    return !answered;
  };
}

Answer<void> put_back_uncounted(CoreState& core, const ClaimedJob& job, std::chrono::milliseconds delay,
                                bool whole_source) {
  const JobServices& js = job_services(core);
  {
    LibraryLock lk(core, give_up_at_stop);
    if (!lk.owns()) return std::unexpected(step_stopped());
    Db& db = lk.db();
    const int64_t now = js.now();
    const int64_t next = now + delay.count();
    auto r = db_in_transaction(db, [&]() -> DbResult<void> {
      auto j = db_execute(db,
                          "UPDATE job SET status='queued', attempts=MAX(attempts-1,0), next_at=?2, updated_at=?3 "
                          "WHERE id=?1 AND status='running'",
                          {job.id, next, now});
      if (!j) return std::unexpected(j.error());
      if (job.kind == kJobParse && job.file_id) {
        auto f = db_execute(db, "UPDATE file SET state='queued' WHERE id=?1 AND state='parsing'", {*job.file_id});
        if (!f) return std::unexpected(f.error());
      }
      if (job.kind == kJobCopy && job.file_id && job.location_id) {
        auto c = db_execute(db,
                            "UPDATE file_copy SET status='queued', progress=0 WHERE file_id=?1 AND location_id=?2 AND "
                            "status='uploading'",
                            {*job.file_id, *job.location_id});
        if (!c) return std::unexpected(c.error());
      }
      if (whole_source && job.source_id) {
        auto w = db_execute(db,
                            "UPDATE job SET next_at=?2 WHERE source_id=?1 AND status='queued' AND kind IN "
                            "('parse','ocr') AND next_at<?2",
                            {*job.source_id, next});
        if (!w) return std::unexpected(w.error());
      }
      return {};
    });
    if (!r) return std::unexpected(db_error_to_api_error(r.error()));
  }
  mark_state_changed(core);
  return {};
}

Answer<void> put_back_for_drive(CoreState& core, const ClaimedJob& job, const std::string& path,
                                const std::optional<std::string>& source_path) {
  // The source's drive is the file's and still stuck: its other file jobs wait too.
  const bool whole_source = job.source_id && source_path && mount_point_of(*source_path) == mount_point_of(path) &&
                            drive_look_hangs(mount_point_of(path));
  return put_back_uncounted(core, job, kDriveRetryDelay, whole_source);
}

bool is_busy_library(const ApiError& e) {
  // The library's own failures come as E_DB; a keyword write's transaction
  // reports what its statements met as an internal failure of the index.
  if (e.code != "E_DB" && e.code != "E_DB_BUSY" && e.code != "E_INTERNAL") return false;
  for (int code : {SQLITE_BUSY, SQLITE_LOCKED})
    if (e.msg.find(sqlite3_errstr(code)) != std::string::npos) return true;
  return false;
}

Answer<void> put_back_for_busy_library(CoreState& core, const ClaimedJob& job) {
  return put_back_uncounted(core, job, job_services(core).busy_library_delay, false);
}

}  // namespace qv
