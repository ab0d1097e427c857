// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
// The saved-copy job and its copier.
#include "qv-core/mail/mail_b_copy_job.h"

#include <sys/stat.h>

#include <ctime>
#include <limits>

#include "qv-base/clock.h"
#include "qv-core/core/settings.h"
#include "qv-core/db/library.h"
#include "qv-core/jobs/drive_wait.h"
#include "qv-core/mail/mail_accounts.h"
#include "qv-core/mail/mail_b.h"
#include "qv-core/mail/mail_b_copy_stage.h"
#include "qv-core/mail/mail_state.h"
#include "qv-core/platform/platform_run_beside.h"
#include "qv-core/sources/verified_copy.h"
#include "qv-mail/summary.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view W = kWorkspaceId;

ApiError db_fail(const DbError& e) { return db_error_to_api_error(e); }
ApiError fail(std::string_view code, std::string_view key, std::string text) {
  return api_error(code, key, std::move(text));
}
// One error stands for a staged file that can't be resolved, measured or hashed, so the copy ends
// the same way whichever check on it failed.
ApiError staged_file_error() {
  return fail("E_SAVE", "err.mailcopy.stagedSaveCopyVerificationFailed", "收藏暂存文件校验失败，未创建副本。");
}

// Whole percent of the parts, rounded down and capped at 100: 2 of 3 gives 66. An empty manifest
// divides by 1 instead of 0, so no verified parts of none gives 0.
uint32_t share(uint32_t count, size_t parts) {
  const size_t d = parts == 0 ? 1 : parts;
  return static_cast<uint32_t>(std::min<size_t>(100, count * 100 / d));
}

// Progress within one part: base + p × span / 100, written in steps of at
// least 5 points (and at 100).
struct CopyProgressFn {
  // Not owned. The step's thread holds this pointer too, which is why progress goes through
  // `unless_given_up`: a step left behind on a hung drive must not reach the core.
  CoreState* core;
  std::string copy_id;
  // `base` and `span` are percent of the whole copy, while the figure passed in is percent of one
  // part. `last` is the figure last written and starts at 0.
  uint32_t base = 0, span = 0, last = 0;

  void operator()(uint32_t p) {
    // Widened to 64 bits so that the product cannot wrap. With base 33 and span 33, half of the
    // part gives 50 × 33 / 100 = 16, and 16 + 33 = 49 for the copy.
    const uint64_t within = uint64_t{std::min<uint32_t>(p, 100)} * span / 100;
    const uint64_t sum = within + base;
    const uint32_t figure = sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                        : static_cast<uint32_t>(sum);
    // The limit saturates instead of wrapping; a wrapped limit would be tiny and let every call
    // through to the database.
    const uint32_t threshold = last > std::numeric_limits<uint32_t>::max() - 5 ? std::numeric_limits<uint32_t>::max()
                                                                               : last + 5;
    // After 33 is written, 37 is dropped and 38 goes out. 100 passes however close the previous
    // figure was.
    if (figure >= threshold || figure == 100) {
      last = figure;
      write_copy_progress(*core, copy_id, figure);
    }
  }
};

// Decides whether parts may be placed on the location. A local one needs just the status "ok"; a
// removable one must also match the identity stored for it in the settings; other kinds are
// refused. False means unavailable, which the caller turns into an error.
Answer<bool> location_available(CoreState& core, const CopyLocation& loc) {
  if (loc.status != "ok") return false;
  if (loc.kind == "local") return true;
  if (loc.kind != "removable") return false;
  std::optional<std::string> identity;
  {
    // The lock covers just the settings read and is gone before `storage_target_ok` looks at the
    // target, so that look does not hold up other users of the library.
    LibraryLock lk(core);
    identity = setting_get_string(lk.db(), "removable.identity." + loc.id);
  }
  return storage_target_ok(loc.target, identity);
}

// The file's size following links; none when it cannot be read.
std::optional<uint64_t> size_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

ApiError location_unreachable() {
  return fail("E_STORAGE_OFFLINE", "err.mailcopy.storageLocationUnverified",
              "收藏存储位置不可用或设备身份未确认，未创建新副本。");
}

// Thread name of a step on the location's drive (the kernel keeps 15 bytes).
constexpr const char* kMailCopyStepThread = "qv-mail-copy";

// A step that touches the storage location's drive, run beside the copy's
// thread: a drive that stops answering holds the step's thread, never the
// copy's, and the program's stop ends the wait at once, so the stop never
// waits for a drive. Given up, the step writes nothing more: `work` touches
// only the drive and what it captured by value, and reaches the library only
// through `BesideRun::unless_given_up`. None when it was given up; `hung` then
// tells a drive that stopped answering from the program's stop.
template <class T>
std::optional<T> on_location(CoreState& core, const fs::path& folder, std::function<T(BesideRun&)> work,
                             bool* hung = nullptr) {
  // Shared with the step's thread, because a step that was given up may still be running after
  // this function has returned.
  auto run = std::make_shared<BesideRun>();
  auto drive_hangs = give_up_when_drive_hangs(true);
  BesideResult<T> r = run_beside<T>(kMailCopyStepThread, run, work,
                                    [drive_hangs, at = folder.string()]() mutable { return drive_hangs(at); },
                                    BesideStops{&core.stop, nullptr});
  switch (r.end) {
    case BesideEnd::Done:
      // `work` may itself return an `Answer`, so a value here means the step ended, not that it
      // succeeded; the caller has to test both layers.
      return std::move(r.value);
    case BesideEnd::DriveHangs:
      if (hung) *hung = true;
      return std::nullopt;
    case BesideEnd::Stopped:
      return std::nullopt;
    // Leaves the switch for the direct call below. That call has no waiting thread beside it, so a
    // drive that hangs then does hold the copy's thread.
    case BesideEnd::NoThread:
      break;
  }
  // No thread to be had: the step runs here, as it always could.
  return work(*run);
}

// What a step given up ends the copy with: the program's stop leaves the row
// as it is for the recovery of the next start; a drive that stopped answering
// fails the copy as an unreachable location.
Answer<CopyJobOutcome> given_up_outcome(CoreState& core) {
  // The stop is tested first, so a drive that hangs while the program is closing does not get the
  // copy recorded as failed.
  if (core.stop.load()) return CopyJobOutcome::Interrupted;
  return std::unexpected(location_unreachable());
}

}  // namespace

// None means the check was given up and says nothing about the files; 0 means it ran and found no
// valid part. Folder and manifest are captured by value, since the step may outlive the caller's
// objects.
std::optional<uint32_t> count_verified_parts_within(CoreState& core, const fs::path& target, const Manifest& manifest) {
  return on_location<uint32_t>(core, target,
                               [target, manifest](BesideRun&) { return count_verified_parts(target, manifest); });
}

// False is a finished check that failed, none a check that was given up. Callers must keep them
// apart, as the first is a corrupt copy and the second a stop or an unreachable drive.
std::optional<bool> verify_complete_copy_within(CoreState& core, const fs::path& target, const Manifest& manifest) {
  return on_location<bool>(core, target,
                           [target, manifest](BesideRun&) { return verify_complete_copy(target, manifest); });
}

// Gathers what the job needs under one hold of the library lock: the joined job row, its location
// and the raw locator. It changes nothing, so an error here leaves the row in the status it had.
Answer<LoadedCopyJob> load_mail_copy_job(CoreState& core, std::string_view copy_id) {
  LibraryLock lk(core);
  Db& db = lk.db();
  auto row = read_mail_copy_job(db, copy_id);
  if (!row) return std::unexpected(db_fail(row.error()));
  if (!*row)
    return std::unexpected(fail("E_NOT_FOUND", "err.mailcopy.emailSourceUnavailable",
                                "找不到可收藏的邮件来源或已断开邮箱账户。"));
  auto loc = read_copy_job_location(db, (*row)->location_id);
  if (!loc) return std::unexpected(db_fail(loc.error()));
  if (!*loc) return std::unexpected(fail("E_NOT_FOUND", "err.mailcopy.saveCopyLocationMissing", "收藏存储位置已不存在。"));
  // The stored locator is read whole: a value that does not fit 32 bits names no message.
  auto locator = db_query_row(db,
                              "SELECT s.uid_validity,s.uid FROM mail_b_copy cp JOIN mail_b_source s ON "
                              "s.id=cp.source_id AND s.workspace_id=cp.workspace_id WHERE cp.workspace_id=?1 AND cp.id=?2",
                              {W, copy_id}, [](DbRow& r) { return std::pair{r.i64(0), r.i64(1)}; });
  if (!locator) return std::unexpected(db_fail(locator.error()));
  constexpr int64_t kMax32 = 4'294'967'295;
  // UID 0 is refused, while a UID validity of 0 passes. The test is made on 64 bits because
  // 4294967297 cut to 32 bits would become 1 and name some other message.
  if (!*locator || (*locator)->first < 0 || (*locator)->first > kMax32 || (*locator)->second < 1 ||
      (*locator)->second > kMax32)
    return std::unexpected(
        fail("E_SOURCE_CHANGED", "err.mailcopy.invalidEmailLocation", "邮件定位信息无效，未创建收藏副本。"));
  LoadedCopyJob job;
  job.row = std::move(**row);
  job.location_kind = (*loc)->kind;
  job.location_target = (*loc)->target;
  job.location_status = (*loc)->status;
  // An unreadable manifest counts as empty. The job then finds no earlier destinations to reuse
  // and copies the parts again, instead of failing.
  job.manifest = parse_copy_manifest(job.row.manifest).value_or(Manifest{});
  return job;
}

// Turns a mail session error into the error shown for the copy. The three connection kinds share
// one code, since each means the mailbox could not be reached.
ApiError copy_error_from_imap(const mail::ImapError& e) {
  switch (e.kind) {
    case mail::ImapErrorKind::Auth:
      return fail("E_MAIL_CRED", "err.mailcopy.mailAppPasswordUnavailable", "邮箱授权码不可用，未创建收藏副本。");
    case mail::ImapErrorKind::Connect:
    case mail::ImapErrorKind::Tls:
    case mail::ImapErrorKind::Timeout:
      return fail("E_MAIL_OFFLINE", "err.mailcopy.mailboxUnavailable", "邮箱当前不可连接，未创建收藏副本。");
    case mail::ImapErrorKind::NotReadOnly:
      return fail("E_MAIL_READONLY", "err.mailcopy.readOnlyAccessUnconfirmed", "邮箱没有确认只读打开，未创建收藏副本。");
    // Kinds not named above end up here and are reported as an original that is missing or has
    // changed.
    default:
      return fail("E_NO_ORIGINAL", "err.mailcopy.originalEmailMissingOrChanged",
                  "原邮件已不存在或已变更，未创建收藏副本。");
  }
}

// Gets the message from the mailbox again and checks that it is the one the row names before
// anything reaches the disk: account connected, mailbox opened read-only, same UID validity, size
// within the limit, parsable, complete, same key, not security mail. Any failed check ends the
// copy with its own error. Runs without the library lock being taken here, as the network may be
// slow.
Answer<FetchedOriginal> fetch_copy_original(CoreState& core, const LoadedCopyJob& job) {
  const MailAccount& a = job.row.account;
  if (a.status != "ok")
    return std::unexpected(
        fail("E_MAIL_OFFLINE", "err.mailcopy.mailboxAccountDisconnected", "邮箱账户未连接，未创建收藏副本。"));
  const MailAccountView account = account_view(a);
  // Declared outside the block so that the session outlives the password used to create it.
  std::unique_ptr<mail::ImapSession> session;
  {
    auto password = get_mail_app_password(core, account.id);
    if (!password)
      return std::unexpected(
          fail("E_MAIL_CRED", "err.mailcopy.mailAppPasswordUnavailable", "邮箱授权码不可用，未创建收藏副本。"));
    session = make_account_session(core, account, *password);
  }  // the job's copy of the password is wiped here
  // The lambda collects the early returns of the mailbox steps, so that the logout below runs on
  // each of those paths.
  Answer<std::string> raw = [&]() -> Answer<std::string> {
    auto info = session->open();
    if (!info) return std::unexpected(copy_error_from_imap(info.error()));
    if (!info->read_only)
      return std::unexpected(
          fail("E_MAIL_READONLY", "err.mailcopy.readOnlyAccessUnconfirmed", "邮箱没有确认只读打开，未创建收藏副本。"));
    // An IMAP UID identifies a message just within one UID validity. Once that value changes, the
    // stored UID may belong to a different message, so it must not be fetched.
    if (info->mailbox != "INBOX" || info->uid_validity != job.row.uid_validity)
      return std::unexpected(
          fail("E_SOURCE_CHANGED", "err.mailcopy.emailUidValidityChanged", "邮件 UID 有效性已改变，未创建收藏副本。"));
    auto bytes = session->fetch_full(job.row.uid);
    if (!bytes) return std::unexpected(copy_error_from_imap(bytes.error()));
    return std::move(*bytes);
  }();
  // The result is looked at after this, so the connection is not kept open while the message is
  // parsed and scored.
  session->logout();
  session.reset();
  if (!raw) return std::unexpected(raw.error());
  if (raw->empty() || raw->size() > kCopyOriginalMaxBytes)
    return std::unexpected(
        fail("E_LIMIT", "err.mailcopy.originalEmailExceedsSizeLimit", "原邮件超过收藏允许的大小，未创建副本。"));
  auto parsed = mail::parse_mail(*raw, account.address, 0);
  if (!parsed)
    return std::unexpected(fail("E_NO_ORIGINAL", "err.mailcopy.originalEmailParseFailed", "原邮件无法解析，未创建收藏副本。"));
  if (parsed->header_only)
    return std::unexpected(
        fail("E_HEADER_ONLY", "err.mailcopy.emailHeadersOnly", "邮件只有邮件头，不能创建完整收藏副本。"));
  // The key computed from the fetched bytes must equal the indexed one. This catches a wrong
  // message even when the mailbox accepted the UID.
  if (parsed->key != job.row.msg_key)
    return std::unexpected(fail("E_SOURCE_CHANGED", "err.mailcopy.originalEmailSourceMismatch",
                                "当前原邮件与索引来源不一致，未创建收藏副本。"));
  const mail::Date today = local_now().today;
  const mail::MailSummary summary = mail::summarize_mail(*parsed, today);
  mail::MailScore score = mail::score_mail(*parsed, summary, {}, today, false);
  // Refused here, before the caller prepares the staging folder, so the message's content is not
  // written to it.
  if (score.security)
    return std::unexpected(
        fail("E_SENSITIVE", "err.mailcopy.securityEmailCopyBlocked", "安全类邮件不能创建本地收藏副本。"));
  std::string text = mail::compose_summary_text(*parsed, summary);
  // `parsed` and `raw` are moved away here; the score and the summary text had to be computed from
  // `parsed` first.
  return FetchedOriginal{std::move(*parsed), std::move(*raw), std::move(score), std::move(text)};
}

// Describes the staged files as parts with a path relative to the message folder, a size and a
// SHA-256. The order is the original, the summary, then the attachments, and
// `copy_parts_to_location` copies in that order.
Answer<Manifest> build_copy_manifest(const fs::path& message_folder, const mail::SavedMail& saved) {
  std::vector<std::string> relatives{std::string(mail::kOriginalFileName), std::string(mail::kSummaryFileName)};
  for (const std::string& name : saved.saved_attachments) {
    // The name is joined onto the attachment folder below. A separator or ".." in it could lead
    // outside that folder, so one such name rejects the whole manifest.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos)
      return std::unexpected(
          fail("E_SAVE", "err.mailcopy.invalidSaveCopyAttachmentList", "收藏附件清单无效，未创建副本。"));
    relatives.push_back(std::string(mail::kAttachmentFolderName) + "/" + name);
  }
  const std::string attachment_prefix = std::string(mail::kAttachmentFolderName) + "/";
  Manifest m;
  uint64_t total = 0;
  for (const std::string& rel : relatives) {
    auto file = resolve_staged_file(message_folder, rel);
    if (!file) return std::unexpected(staged_file_error());
    std::error_code ec;
    const uint64_t bytes = fs::file_size(*file, ec);
    if (ec) return std::unexpected(staged_file_error());
    // This limit is for single attachments; the original and the summary count just towards the
    // total.
    if (rel.starts_with(attachment_prefix) && bytes > kCopyAttachmentMaxBytes)
      return std::unexpected(
          fail("E_LIMIT", "err.mailcopy.attachmentsExceedSizeLimit", "附件超过收藏允许的大小，未创建副本。"));
    // Compared before the addition, because an unsigned sum would wrap to a small number and slip
    // under the total limit below.
    if (total > std::numeric_limits<uint64_t>::max() - bytes)
      return std::unexpected(
          fail("E_LIMIT", "err.mailcopy.saveCopyTempDataOverLimit", "收藏临时数据超过预算，未创建副本。"));
    total += bytes;
    auto digest = file_sha256_hex(file->string());
    if (!digest) return std::unexpected(staged_file_error());
    // No destination yet. One is filled in from an earlier attempt or after the part has been
    // placed and verified.
    m.parts.push_back(ManifestPart{rel, *digest, bytes, std::nullopt});
  }
  if (total > kCopyStagedMaxBytes)
    return std::unexpected(
        fail("E_LIMIT", "err.mailcopy.saveCopyTempDataOverLimit", "收藏临时数据超过预算，未创建副本。"));
  // Attachments left out while saving do not fail the copy; they stay on record with their reason.
  for (const mail::SkippedAttachment& s : saved.skipped) m.skipped.push_back(ManifestSkip{s.label, s.reason});
  return m;
}

// Places the parts one by one and stores the manifest after each new one, so a later attempt can
// go on from the parts already verified. `manifest` is updated in place, and the caller uses its
// destinations whatever the outcome. Cancelled may be returned with or without the final row
// written; the caller writes it in both cases.
Answer<CopyJobOutcome> copy_parts_to_location(CoreState& core, std::string_view copy_id, const CopyLocation& location,
                                              const fs::path& message_folder, Manifest& manifest) {
  auto available = location_available(core, location);
  if (!available) return std::unexpected(available.error());
  if (!*available) return std::unexpected(location_unreachable());
  const CopyTarget target{location.target, location.kind};
  const fs::path target_folder(location.target);
  const size_t n = manifest.parts.size();
  const uint32_t d = static_cast<uint32_t>(std::max<size_t>(n, 1));
  // Copied out here so that the step's thread can call it without reaching into the mail state,
  // which it might outlive.
  const auto write_zone_mark = mail_state(core).index.write_zone_mark;
  // Used when a checkpoint finds the row cancelled. The parts are counted on the drive again,
  // because the manifest alone does not prove that the files are still there.
  auto cancelled_now = [&]() -> Answer<CopyJobOutcome> {
    const auto verified = count_verified_parts_within(core, target_folder, manifest);
    if (!verified) return given_up_outcome(core);
    if (auto w = write_copy_cancelled(core, copy_id, share(*verified, n), manifest); !w)
      return std::unexpected(w.error());
    return CopyJobOutcome::Cancelled;
  };
  for (size_t i = 0; i < n; ++i) {
    ManifestPart& part = manifest.parts[i];
    auto stop = check_copy_interrupt(core, copy_id);
    if (!stop) return std::unexpected(stop.error());
    if (*stop) return **stop;
    // With 3 parts the figures are 33, 66 and 100. The second part's own progress starts at base
    // 33 and covers a span of 33, so it meets its final 66.
    const uint32_t done = static_cast<uint32_t>((i + 1) * 100 / d);
    const auto in_place = on_location<bool>(
        core, target_folder,
        [target_folder, part](BesideRun&) { return verify_copied_part(target_folder, part).has_value(); });
    if (!in_place) return given_up_outcome(core);
    // A part placed by an earlier attempt is not copied again. The manifest already holds its
    // destination, so updating the progress is enough.
    if (*in_place) {
      write_copy_progress(core, copy_id, done);
      continue;
    }
    auto staged = resolve_staged_file(message_folder, part.relative);
    if (!staged) return std::unexpected(staged_file_error());
    // The part is copied, marked and checked on the location's drive in one
    // step; its progress reaches the row only while the step is not given up.
    auto placed = on_location<Answer<std::string>>(
        core, target_folder,
        [target, staged = staged->string(), bytes = part.bytes, sha256 = part.sha256, write_zone_mark,
         progress = CopyProgressFn{&core, std::string(copy_id), static_cast<uint32_t>(i * 100 / d), 100 / d, 0}](
            BesideRun& self) mutable -> Answer<std::string> {
          CopyOptions options;
          // Gives the copier a view of the flag, so it can learn in the middle of a file that
          // nobody waits for it any more.
          options.given_up = &self.given_up_flag();
          auto dest = save_copy(
              target, staged, [&](uint32_t p) { (void)self.unless_given_up([&] { progress(p); }); }, options);
          if (!dest)
            return std::unexpected(
                fail("E_STORAGE", "err.mailcopy.savedCopyFileCopyFailed", "收藏文件复制失败，未创建完整副本。"));
          // Checked again after the copy, so that a step given up meanwhile does not go on to mark
          // and hash the file.
          if (self.given_up()) return std::unexpected(location_unreachable());
          // A result that tests true is a failure here. An unmarked file fails the copy, since its
          // origin in a mail would be lost.
          if (write_zone_mark(fs::path(*dest)))
            return std::unexpected(fail("E_MARK", "err.mailcopy.networkSourceMarkerNotRetained",
                                        "收藏文件未保留网络来源标记（扩展属性 user.zone.identifier）。"));
          // Size and digest are read back from the destination, not taken from the copier, so they
          // cover what the drive returns after the mark was written.
          const auto size = size_of(*dest);
          auto digest = file_sha256_hex(*dest);
          if (!size || !digest)
            return std::unexpected(
                fail("E_STORAGE", "err.mailcopy.savedCopyVerificationFailed", "收藏文件复制后无法校验。"));
          if (*size != bytes || *digest != sha256)
            return std::unexpected(
                fail("E_CORRUPT", "err.mailcopy.savedCopyVerificationFailed2", "收藏文件校验不一致，未创建完整副本。"));
          return *dest;
        });
    if (!placed) return given_up_outcome(core);
    if (!*placed) return std::unexpected(placed->error());
    // Set after the step has verified the file, so the checkpoint does not record a destination
    // that failed its check.
    part.dest_path = **placed;
    auto changed = write_copy_checkpoint(core, copy_id, done, manifest);
    if (!changed) return std::unexpected(changed.error());
    // No row changed means it is no longer "running". A cancel gets its final state written; any
    // other status was set elsewhere and is left alone.
    if (!*changed) {
      auto c = read_copy_cancelled(core, copy_id);
      if (!c) return std::unexpected(c.error());
      if (*c) return cancelled_now();
      return CopyJobOutcome::Interrupted;
    }
    // Catches a cancel that arrived during the last part, which has no further turn of the loop to
    // notice it.
    auto after = check_copy_interrupt(core, copy_id);
    if (!after) return std::unexpected(after.error());
    if (*after) return **after;
  }
  return CopyJobOutcome::Complete;
}

// The status condition in the update makes this the deciding step: if a cancel was written first,
// no row matches and the result is false. Without it a cancelled copy could turn complete.
Answer<bool> write_copy_complete(CoreState& core, std::string_view copy_id, const Manifest& manifest,
                                 const std::optional<std::string>& original_dest) {
  const std::string text = manifest_stored_text(manifest);
  auto u = write_copy_row(core,
                          "UPDATE mail_b_copy SET status='complete',progress=100,manifest=?1,error=NULL,dest_path=?2,"
                          "updated_at=?3 WHERE workspace_id=?4 AND id=?5 AND status='running'",
                          {text, original_dest ? DbValue(*original_dest) : DbValue(nullptr), now_ms(), W, copy_id});
  if (!u) return std::unexpected(u.error());
  return *u > 0;
}

// Runs one queued copy to its end: load, claim the row, fetch the original, stage it, build the
// manifest, place the parts, verify them all, mark complete. The row is checked for a cancel or
// stop between the long steps. Errors are returned without a final status being written here, so
// the caller has to settle the row.
Answer<CopyJobOutcome> run_mail_copy_job(CoreState& core, std::string_view copy_id) {
  auto job = load_mail_copy_job(core, copy_id);
  if (!job) return std::unexpected(job.error());
  // Tested before the claim, so the job has not touched the row when this error is returned.
  if (job->row.folder != "INBOX")
    return std::unexpected(
        fail("E_SOURCE_CHANGED", "err.mailcopy.emailNotInInbox", "邮件不在 INBOX，未创建收藏副本。"));

  DbResult<int64_t> claimed = 0;
  {
    LibraryLock lk(core);
    // Moves the row from "queued" to "running" in one statement. A cancel written before it leaves
    // no row to match, so the job cannot bring a cancelled copy back to life.
    claimed = db_execute(lk.db(),
                         "UPDATE mail_b_copy SET status='running',progress=0,error=NULL,updated_at=?1 WHERE "
                         "workspace_id=?2 AND id=?3 AND status='queued'",
                         {now_ms(), W, copy_id});
  }
  if (!claimed) return std::unexpected(db_fail(claimed.error()));
  if (*claimed == 0) {
    auto c = read_copy_cancelled(core, copy_id);
    if (!c) return std::unexpected(c.error());
    return *c ? CopyJobOutcome::Cancelled : CopyJobOutcome::Interrupted;
  }
  // The claim bypassed `write_copy_row`, so the change has to be announced here.
  mark_state_changed(core);
  // The condition joins two cases, a failed check and a reason to end; the error must be tested
  // first, because `**s` is valid only with a value.
  if (auto s = check_copy_interrupt(core, copy_id); !s || *s) {
    if (!s) return std::unexpected(s.error());
    return **s;
  }

  auto original = fetch_copy_original(core, *job);
  if (!original) return std::unexpected(original.error());
  // The fetch may have taken long, so a cancel or stop is noticed before any files are staged.
  if (auto s = check_copy_interrupt(core, copy_id); !s || *s) {
    if (!s) return std::unexpected(s.error());
    return **s;
  }

  auto stage = prepare_copy_stage(core.data_dir, copy_id);
  if (!stage) return std::unexpected(stage.error());
  mail::SaveMailContext ctx;
  ctx.save_root = stage->path();
  ctx.mailbox = job->row.account.address;
  ctx.score = original->score;
  ctx.summary_line = original->summary_text;
  ctx.utc_offset_seconds = local_now().utc_offset;
  auto saved = mail::save_mail(original->parsed, original->raw, ctx, "mailb-" + std::string(copy_id));
  if (!saved)
    return std::unexpected(fail("E_SAVE", "err.mailcopy.savedCopyWriteFailed", "原邮件无法安全写入收藏临时目录。"));
  auto manifest = build_copy_manifest(saved->folder, *saved);
  if (!manifest) return std::unexpected(manifest.error());

  // Parts unchanged since an earlier attempt keep a destination that still verifies.
  const fs::path target_folder(job->location_target);
  for (ManifestPart& part : manifest->parts) {
    const ManifestPart* old = find_manifest_part(job->manifest.parts, part);
    if (!old || !old->dest_path) continue;
    // Set on trial, because the check reads the destination from the part itself. If the file no
    // longer verifies it is cleared below and the part is copied afresh.
    part.dest_path = old->dest_path;
    const auto still = on_location<bool>(
        core, target_folder,
        [target_folder, part](BesideRun&) { return verify_copied_part(target_folder, part).has_value(); });
    if (!still) return given_up_outcome(core);
    if (!*still) part.dest_path.reset();
  }

  // Stores the new manifest before the first copy, so that even an attempt that fails early leaves
  // its list and the reused destinations for the next one.
  auto first = write_copy_checkpoint(core, copy_id, 0, *manifest);
  if (!first) return std::unexpected(first.error());
  // The row left "running" meanwhile. A stop or a cancel ends the job normally; any other status
  // is an error, as the job no longer owns the row.
  if (!*first) {
    auto s = check_copy_interrupt(core, copy_id);
    if (!s) return std::unexpected(s.error());
    if (*s) return **s;
    return std::unexpected(fail("E_COPY_STATE", "err.mailcopy.savedCopyStatusChanged", "收藏任务状态已改变。"));
  }

  const CopyLocation location{job->row.location_id, job->location_kind, job->location_target, job->location_status};
  auto outcome = copy_parts_to_location(core, copy_id, location, saved->folder, *manifest);
  if (!outcome) return std::unexpected(outcome.error());
  // Done before the outcome is examined, so interrupted and cancelled copies finish their staging
  // as well. If it fails, the job ends with that error even when the parts were all placed.
  if (auto f = finish_copy_stage(std::move(*stage)); !f) return std::unexpected(f.error());

  switch (*outcome) {
    case CopyJobOutcome::Interrupted:
      return CopyJobOutcome::Interrupted;
    case CopyJobOutcome::Cancelled: {
      // The parts may have been left through a check that wrote nothing, so the share is counted
      // and the final state written here. With 1 of 4 parts valid the row gets 25.
      const auto verified = count_verified_parts_within(core, target_folder, *manifest);
      if (!verified) return given_up_outcome(core);
      if (auto w = write_copy_cancelled(core, copy_id, share(*verified, manifest->parts.size()), *manifest); !w)
        return std::unexpected(w.error());
      return CopyJobOutcome::Cancelled;
    }
    case CopyJobOutcome::Complete:
      break;
  }
  // Each part was verified at its own time. This last pass tests them together, so a file changed
  // or removed since then keeps the copy from being called complete.
  const auto complete = on_location<bool>(
      core, target_folder, [target_folder, m = *manifest](BesideRun&) { return verify_complete_copy(target_folder, m); });
  if (!complete) return given_up_outcome(core);
  if (!*complete)
    return std::unexpected(
        fail("E_CORRUPT", "err.mailcopy.savedCopyListIncomplete", "收藏清单校验不完整，未创建完整副本。"));
  std::optional<std::string> original_dest;
  // The row's `dest_path` is the placed original; it stays NULL when the manifest has no such
  // part.
  if (const ManifestPart* eml = find_original_eml(manifest->parts)) original_dest = eml->dest_path;
  auto written = write_copy_complete(core, copy_id, *manifest, original_dest);
  if (!written) return std::unexpected(written.error());
  if (*written) return CopyJobOutcome::Complete;
  // A cancel can still arrive between the last check and the update. It wins, and a row in any
  // other status is left as it is.
  auto c = read_copy_cancelled(core, copy_id);
  if (!c) return std::unexpected(c.error());
  if (!*c) return CopyJobOutcome::Interrupted;
  // No recount is needed: the full check has just passed, so the verified share is 100.
  if (auto w = write_copy_cancelled(core, copy_id, 100, *manifest); !w) return std::unexpected(w.error());
  return CopyJobOutcome::Cancelled;
}

}  // namespace qv
