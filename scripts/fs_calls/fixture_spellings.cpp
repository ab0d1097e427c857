// Ways of writing a file-system call outside the drive gate, one a function,
// compiled by the check's self-test with the program's own compiler and flags.
// Each line the check must name is marked with /*!*/; functions named
// `fine_*` must pass.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fts.h>
#include <glob.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_run_beside.h"

extern "C" int sqlite3_open_v2(const char*, void**, int, const char*);

namespace fs = std::filesystem;

#define PEEK_AT(where) ::access(where, F_OK)

namespace qv::fixture {

int spelling_01(const fs::path& p) {
  if (fs::exists(p)) return 1; /*!*/
  return 0;
}
int spelling_02(const fs::path& p, bool b) {
  if (b) {
    return 0;
  } else
    fs::remove(p); /*!*/
  return 1;
}
void spelling_03(const fs::path& p) { (void)fs::is_regular_file(p); /*!*/ }
bool spelling_04(const fs::path& p, bool b) { return b ? fs::is_directory(p) /*!*/ : false; }
int spelling_05(const char* a, const char* b) { return std::rename(a, b); /*!*/ }
int spelling_06(const char* a) { return std::remove(a); /*!*/ }
bool spelling_07(const char* a) {
  std::FILE* f = std::fopen(a, "r"); /*!*/
  return f != nullptr;
}
namespace disk = std::filesystem;
bool spelling_08(const disk::path& p) { return disk::is_symlink(p); /*!*/ }
bool spelling_09(const fs::path& p) {
  using namespace std::filesystem;
  return is_empty(p); /*!*/
}
bool spelling_10(const fs::path& p) {
  std::error_code ec;
  return fs::create_directories( /*!*/
      p, /*!*/
      ec);
}
bool spelling_11(const fs::path& p) { return fs::directory_entry(p).exists(); /*!*/ }
fs::path spelling_12(const fs::path& p, const fs::path& base) { return fs::relative(p, base); /*!*/ }
bool spelling_13(const fs::path& p) {
  std::wifstream in(p); /*!*/
  return in.good();
}
bool spelling_14(const char* a) { return fopen64(a, "r") != nullptr; /*!*/ }
bool spelling_15(const char* a) {
  struct statvfs64 s;
  return statvfs64(a, &s) == 0; /*!*/
}
int spelling_16(const char* a) { return chdir(a); /*!*/ }
long spelling_17(const char* a) {
  char buf[64];
  return getxattr(a, "user.zone", buf, sizeof buf); /*!*/
}
size_t spelling_18(const char* pattern) {
  glob_t g{};
  if (glob(pattern, 0, nullptr, &g) != 0) return 0; /*!*/
  return g.gl_pathc;
}
bool spelling_19(char* root) {
  char* roots[] = {root, nullptr};
  FTS* t = fts_open(roots, FTS_PHYSICAL, nullptr); /*!*/
  return t != nullptr;
}
int spelling_20(const char* program, char* const* argv) {
  pid_t pid;
  return posix_spawn(&pid, program, nullptr, nullptr, argv, nullptr); /*!*/
}
bool spelling_21(const char* library) { return dlopen(library, RTLD_NOW) != nullptr; /*!*/ }
int spelling_22(const char* file) {
  void* db = nullptr;
  return sqlite3_open_v2(file, &db, 1, nullptr); /*!*/
}
int spelling_23(const char* a) { return PEEK_AT(a); /*!*/ }
#include "fixture_spellings.inl"
int spelling_25(const char* a) {
  struct stat st;
  return ::stat(a, &st); /*!*/
}
int spelling_26(const char* a) {
  struct stat st;
  return lstat(a, &st); /*!*/
}
int spelling_27(const char* a) { return open(a, O_RDONLY); /*!*/ }
int spelling_28(const char* a) { return openat(AT_FDCWD, a, O_RDONLY); /*!*/ }
bool spelling_29(const fs::path& p) {
  std::ifstream in(p); /*!*/
  return in.good();
}
bool spelling_30(const std::string& a) {
  std::ofstream out(a, std::ios::app); /*!*/
  return out.good();
}
bool spelling_31(const char* a) {
  std::fstream f;
  f.open(a); /*!*/
  return f.is_open();
}
bool spelling_32(const fs::path& p) {
  std::error_code ec;
  fs::directory_iterator it(p, ec); /*!*/
  return !ec;
}
size_t spelling_33(const fs::path& p) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(p)) n += e.path().empty() ? 0 : 1; /*!*/
  return n;
}
fs::path spelling_34(const fs::path& p) { return fs::canonical(p); /*!*/ }
fs::path spelling_35(const fs::path& p) {
  std::error_code ec;
  return fs::weakly_canonical(p, ec); /*!*/
}
uintmax_t spelling_36(const fs::path& p) {
  std::error_code ec;
  return fs::file_size(p, ec); /*!*/
}
bool spelling_37(const fs::path& p) {
  std::error_code ec;
  return fs::last_write_time(p, ec) == fs::file_time_type{}; /*!*/
}
bool spelling_38(const fs::path& p, const fs::path& q) {
  std::error_code ec;
  return fs::copy_file(p, q, ec); /*!*/
}
void spelling_39(const fs::path& p, const fs::path& q) {
  std::error_code ec;
  fs::rename(p, q, ec); /*!*/
}
uintmax_t spelling_40(const fs::path& p) {
  std::error_code ec;
  return fs::remove_all(p, ec); /*!*/
}
uintmax_t spelling_41(const fs::path& p) { return fs::space(p).available; /*!*/ }
fs::path spelling_42() { return fs::temp_directory_path(); /*!*/ }
bool spelling_43(const fs::path& p) { return fs::symlink_status(p).type() == fs::file_type::symlink; /*!*/ }
fs::path spelling_44(const fs::path& p) { return fs::read_symlink(p); /*!*/ }
bool spelling_45(const char* a) {
  char buf[4096];
  return realpath(a, buf) != nullptr; /*!*/
}
bool spelling_46(const char* a) {
  DIR* d = opendir(a); /*!*/
  return d != nullptr;
}
int spelling_47(const char* a) {
  struct dirent** list = nullptr;
  return scandir(a, &list, nullptr, alphasort); /*!*/
}
int spelling_48(const char* a) {
  int (*gone)(const char*) = &::unlink; /*!*/
  return gone(a);
}
int spelling_49(const char* a) {
  return [a] { return ::mkdir(a, 0700); /*!*/ }();
}
int spelling_50(const std::vector<fs::path>& paths) {
  return static_cast<int>(std::count_if(paths.begin(), paths.end(), [](const fs::path& x) {
    return fs::exists(x); /*!*/
  }));
}
template <class P>
bool spelling_51(const P& p) {
  return fs::exists(p); /*!*/
}
bool fine_template_caller(const fs::path& p) { return spelling_51(p); }
int spelling_52(const char* a) { return inotify_add_watch(3, a, IN_CREATE); /*!*/ }
// The question a run beside asks on the caller's thread is not work handed
// to the gate.
bool spelling_53(const std::string& a) {
  auto run = std::make_shared<BesideRun>();
  auto r = run_beside<bool>(
      "qv-fixture", run, [](BesideRun&) { return true; },
      [a] {
        struct stat st;
        return ::stat(a.c_str(), &st) != 0; /*!*/
      },
      BesideStops{});
  return r.value.value_or(false);
}
// A helper on the list is a call of its own for its callers.
bool listed_helper(const fs::path& p) { return fs::exists(p); }
bool spelling_54(const fs::path& p) { return listed_helper(p); /*!*/ }

// Handed to the gate, and called in place as well.
bool spelling_55(const fs::path& p) {
  auto look = [p] { return fs::exists(p); /*!*/ };
  const bool there = look_at_drive<bool>(p, look).value_or(false);
  return there || look();
}

// Work handed to the gate, with a lambda inside it; a listed function; path
// arithmetic that looks at no drive.
bool fine_gate(const fs::path& p) {
  return look_at_drive<bool>(p, [p] {
           auto here = [](const fs::path& x) { return fs::exists(x); };
           return here(p) && fs::is_directory(p);
         }).value_or(false);
}
bool fine_turns(const std::string& mount, const std::string& file) {
  return run_drive_look_turns(mount, [file] {
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 && false;
  });
}
bool fine_listed(const fs::path& p) { return fs::exists(p); }
fs::path fine_lexical(const fs::path& p) {
  return (p.parent_path() / "x").lexically_normal().lexically_relative(p.root_path());
}

// A function that only the gate's work calls, directly or through another,
// runs inside the gate: the objects prove it, and it needs no entry.
namespace {
bool proven_in_gate(const fs::path& p) { return fs::exists(p); }
bool proven_in_gate_too(const fs::path& p) { return proven_in_gate(p) || fs::is_directory(p); }
}  // namespace
bool fine_gate_calls_helpers(const fs::path& p) {
  return look_at_drive<bool>(p, [p] { return proven_in_gate_too(p); }).value_or(false);
}
bool listed_in_gate(const fs::path& p) { return fs::exists(p); }
bool fine_gate_calls_listed(const fs::path& p) {
  return look_at_drive<bool>(p, [p] { return listed_in_gate(p); }).value_or(false);
}
// Called by the gate's work and by a function outside it.
bool spelling_56(const fs::path& p) { return fs::exists(p); /*!*/ }
bool fine_gate_calls_56(const fs::path& p) {
  return look_at_drive<bool>(p, [p] { return spelling_56(p); }).value_or(false);
}
bool fine_outside_calls_56(const fs::path& p) { return spelling_56(p); }
// Its address kept: where that is called from, the objects do not say.
bool spelling_57(const fs::path& p) { return fs::exists(p); /*!*/ }
bool fine_gate_keeps_57(const fs::path& p) {
  return look_at_drive<bool>(p, [p] {
           bool (*kept)(const fs::path&) = spelling_57;
           return spelling_57(p) && kept(p);
         }).value_or(false);
}
// Two functions calling each other, and none of the gate's work calling them.
bool fine_cycle(const fs::path& p, int n);
bool spelling_58(const fs::path& p, int n) { return fs::exists(p) /*!*/ || fine_cycle(p, n); }
bool fine_cycle(const fs::path& p, int n) { return n > 0 && spelling_58(p, n - 1); }
// A local name that fixture_same_name.cpp gives a function of its own, which
// makes a call: this one makes none.
namespace {
bool spelling_59(const fs::path& p) { return p.empty(); }
}  // namespace
bool fine_calls_local(const fs::path& p) { return spelling_59(p); }

}  // namespace qv::fixture
