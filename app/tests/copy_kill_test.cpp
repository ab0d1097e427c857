// A verified copy in the real program, killed with SIGKILL in the middle of the
// copy and right after the copy took its final name but before its row said
// so: the next start settles the row as saved, with the one finished copy kept
// and no partial file or numbered twin beside it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <random>
#include <thread>

#include "app/tests/program_runner.h"
#include "qv-base/json.h"
#include "qv-core/sources/verified_copy.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace std::chrono_literals;

// Large enough that the copy takes a while to kill into.
constexpr size_t kFileBytes = 48 * 1024 * 1024;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Waits until a file of the name is moved or linked into the folder: the
// moment the copy's partial file takes its final name.
class NameWatch {
 public:
  explicit NameWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CREATE);
  }
  ~NameWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool wait_for(const std::string& name, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char buf[4096];
    while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && name == e->name) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return false;
  }

 private:
  int fd_;
};

TEST(CopyKill, AKilledCopyIsSettledByTheNextStartWithTheFinishedCopyKept) {
  Scratch s;
  const fs::path data = s / "data", docs = s / "docs", loc = s / "saved";
  fs::create_directories(loc);
  {
    std::mt19937 rng(11);
    std::string bytes(kFileBytes, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    // An old Office file is known by its name only: nothing parses it.
    write_text(docs / "big.doc", bytes);
  }
  const std::string want = file_sha256_hex((docs / "big.doc").string()).value_or("?");
  LibraryFile lib(data, LibraryFile::Access::read_write);
  std::string file_id;
  {
    WebShellProgram p(s, data);
    ASSERT_TRUE(p.started()) << p.process().out() << p.process().err();
    ASSERT_TRUE(p.call("fs.add_folder", Json::object({{"path", Json(docs.string())}})));
    ASSERT_TRUE(wait_until([&] { return !lib.one("SELECT id FROM file WHERE name='big.doc'").empty(); }, 120s));
    file_id = lib.one("SELECT id FROM file WHERE name='big.doc'");
    lib.rows("INSERT INTO storage_location(id,workspace_id,kind,target,label,created_at) VALUES('loc1','ws_personal',"
             "'local','" + loc.string() + "','saved',1)");
    ASSERT_EQ(lib.one("SELECT COUNT(*) FROM storage_location WHERE id='loc1'"), "1");
    p.process().signal(SIGKILL);
    ASSERT_TRUE(p.process().wait(30s));
  }

  const std::string row_sql = "SELECT status||'|'||COALESCE(dest_path,'') FROM file_copy WHERE file_id='" + file_id + "'";
  struct Round {
    const char* what;
    std::chrono::milliseconds delay;  // zero: killed the moment the final name appears
  };
  const Round rounds[] = {{"mid-copy", 250ms}, {"mid-copy", 700ms}, {"at the rename", 0ms},
                          {"at the rename", 0ms}, {"at the rename", 0ms}};
  int killed_before_the_row = 0;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    {
      WebShellProgram p(s, data);
      ASSERT_TRUE(p.started()) << p.process().err();
      NameWatch watch(loc);
      auto started = p.call("files.save_copies", Json::object({{"fileIds", Json(JsonArray{Json(file_id)})},
                                                               {"locationIds", Json(JsonArray{Json("loc1")})}}));
      ASSERT_TRUE(started) << started.error();
      if (r.delay.count() == 0) {
        ASSERT_TRUE(watch.wait_for("big.doc", 120s));
      } else {
        std::this_thread::sleep_for(r.delay);
      }
      p.process().signal(SIGKILL);
      ASSERT_TRUE(p.process().wait(30s));
    }
    if (r.delay.count() == 0 && lib.one(row_sql).rfind("saved|", 0) != 0) {
      // Killed between the rename and the row: the copy is whole under its name.
      ++killed_before_the_row;
      EXPECT_EQ(file_sha256_hex((loc / "big.doc").string()).value_or(""), want);
    }
    {
      WebShellProgram p(s, data);
      ASSERT_TRUE(p.started()) << p.process().err();
      EXPECT_TRUE(wait_until([&] { return lib.one(row_sql) == "saved|" + (loc / "big.doc").string(); }, 120s))
          << lib.one(row_sql) << " "
          << lib.one("SELECT COALESCE(error,'') FROM file_copy WHERE file_id='" + file_id + "'");
      EXPECT_EQ(names_in(loc), std::vector<std::string>{"big.doc"});
      EXPECT_EQ(file_sha256_hex((loc / "big.doc").string()).value_or(""), want);
      p.process().signal(SIGKILL);
      ASSERT_TRUE(p.process().wait(30s));
    }
    // The next round starts from nothing in the location.
    lib.rows("DELETE FROM file_copy");
    lib.rows("DELETE FROM job WHERE kind='copy'");
    for (const auto& e : fs::directory_iterator(loc)) fs::remove(e.path());
  }
  EXPECT_GE(killed_before_the_row, 1);
  lib.close();
}

}  // namespace
}  // namespace qv::app
