// The desktop platform layer on Linux, against folders and files the tests make:
// the session autostart entry, the instance key, drives from a made-up mount
// table and sysfs, the user folders, and the open plans for PDF readers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/app_config.h"
#include "app/tests/program_runner.h"
#include "qv-core/platform/platform_autostart.h"
#include "qv-core/platform/platform_drives.h"
#include "qv-core/platform/platform_instance.h"
#include "qv-core/platform/platform_known_folders.h"
#include "qv-core/platform/platform_message_box.h"
#include "qv-core/platform/platform_open.h"

namespace qv {
namespace {

using namespace qv::app::testing;

// Points HOME and XDG_CONFIG_HOME into the scratch folder for one test.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Autostart, OnOffAndTheStateThePageSees) {
  Scratch s;
  EnvGuard config("XDG_CONFIG_HOME", (s / "config").string());
  fs::path data = s / "data";
  fs::path entry = autostart_entry_path();
  EXPECT_EQ(entry, s / "config" / "autostart" / "com.quarvel.odsk.desktop");

  auto on = set_autostart(data, true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(read_text(data / "autostart.on"), "1");
  EXPECT_TRUE(on->wanted && on->on && !on->blocked && on->supported);
  EXPECT_EQ(on->command, autostart_command());
  EXPECT_EQ(autostart_command(), "\"" + fs::read_symlink("/proc/self/exe").string() + "\" --autostart");
  EXPECT_NE(read_text(entry).find("\nExec=" + autostart_command() + "\n"), std::string::npos) << read_text(entry);

  // Switched off in the session's start-up settings: wanted but blocked.
  write_text(entry, read_text(entry) + "Hidden=true\n");
  auto blocked = autostart_state(data);
  EXPECT_TRUE(blocked.wanted && blocked.blocked && !blocked.on);
  EXPECT_EQ(blocked.blocker, "");
  // Turning it on again clears the mark.
  ASSERT_TRUE(set_autostart(data, true));
  EXPECT_TRUE(autostart_state(data).on);

  auto off = set_autostart(data, false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(fs::exists(data / "autostart.on"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(*off, AutostartState{});
  // Off again when already off succeeds.
  EXPECT_TRUE(set_autostart(data, false));
}

TEST(Autostart, StartUpKeepsTheEntryInStepWithTheWish) {
  Scratch s;
  EnvGuard config("XDG_CONFIG_HOME", (s / "config").string());
  fs::path data = s / "data";
  fs::path entry = autostart_entry_path();

  // Wanted, entry left by a program that has moved: rewritten.
  write_text(data / "autostart.on", "1");
  write_text(entry, "[Desktop Entry]\nType=Application\nExec=\"/moved/away/quarvel\" --autostart\n");
  auto stale = autostart_state(data);
  EXPECT_TRUE(stale.wanted && !stale.on);
  EXPECT_EQ(stale.command, "\"/moved/away/quarvel\" --autostart");
  EXPECT_FALSE(maybe_sync_autostart(data, true));  // a custom data folder changes nothing
  EXPECT_EQ(read_run_value(), "\"/moved/away/quarvel\" --autostart");
  EXPECT_TRUE(maybe_sync_autostart(data, false));
  // Put in step beside the start (the entry's drive may not answer): waited for here.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!autostart_state(data).on && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(autostart_state(data).on);
  EXPECT_TRUE(autostart_launch_allowed(data));

  // No longer wanted, entry left behind: a launch is refused and the entry removed.
  fs::remove(data / "autostart.on");
  auto leftover = autostart_state(data);
  EXPECT_FALSE(leftover.wanted || leftover.on);
  EXPECT_EQ(leftover.command, autostart_command());
  EXPECT_FALSE(autostart_launch_allowed(data));
  EXPECT_FALSE(fs::exists(entry));
}

TEST(Autostart, ExecQuotingOfAnUnusualPathRoundTrips) {
  Scratch s;
  EnvGuard config("XDG_CONFIG_HOME", (s / "config").string());
  const std::string command = R"("/opt/my \$dir/100%%/q\"v" --autostart)";
  ASSERT_TRUE(write_run_value(command));
  EXPECT_EQ(read_run_value(), command);
}

TEST(SingleInstance, TheKeyIgnoresSpellingButNotLetterCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/data/lib", "/data/lib/", true},     {"/data/lib", "/data/lib//", true},
      {"/data/lib", "/data/./lib", true},    {"/data/lib", "/data/x/../lib", true},
      {"/data/lib", "/Data/lib", false},     {"/data/lib", "/data/lib2", false},
      {"/", "//", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instance_name(c.a) == instance_name(c.b), c.same) << c.a << " vs " << c.b;
  }
  std::string name = instance_name("/data/lib");
  ASSERT_EQ(name.size(), std::string("com.quarvel.odsk.single.").size() + 16);
  EXPECT_EQ(name.rfind("com.quarvel.odsk.single.", 0), 0u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 24), std::string::npos);
  EXPECT_EQ(instance_path_key("/"), "/");
}

// A folder is known by what it is: ".." after a link is the parent of where
// the link leads, and a folder made again under its path is another folder.
TEST(SingleInstance, TheKeyIsTheFolderTheSystemFinds) {
  Scratch s;
  fs::create_directories(s / "parent" / "data");
  fs::create_directories(s / "other" / "sub");
  fs::create_directories(s / "other" / "data");
  fs::create_directory_symlink(s / "other" / "sub", s / "parent" / "olink");
  const fs::path spelled = s / "parent" / "olink" / ".." / "data";
  EXPECT_EQ(instance_path_key(spelled), instance_path_key(s / "other" / "data"));
  EXPECT_NE(instance_path_key(spelled), instance_path_key(s / "parent" / "data"));
  EXPECT_EQ(instance_name(spelled), instance_name(s / "other" / "data"));
  EXPECT_NE(instance_name(spelled), instance_name(s / "parent" / "data"));
  // Not yet made: ".." past the link still counts from where the link leads.
  EXPECT_EQ(instance_path_key(s / "parent" / "olink" / ".." / "new"), instance_path_key(s / "other" / "new"));

  const fs::path data = s / "parent" / "data";
  const std::string before = instance_name(data);
  fs::rename(data, s / "parent" / "data-was");
  fs::create_directories(data);
  EXPECT_NE(instance_name(data), before);
  EXPECT_EQ(instance_name(s / "parent" / "data-was"), before);
}

TEST(SingleInstance, InstanceLockIsWrittenOnce) {
  Scratch s;
  fs::path data = s / "deep" / "data";
  ASSERT_TRUE(write_instance_lock(data));
  std::string expected = "pid=" + std::to_string(getpid()) + "\n";
  EXPECT_EQ(read_text(data / "instance.lock"), expected);
  write_text(data / "instance.lock", "changed");
  EXPECT_TRUE(write_instance_lock(s / "elsewhere"));  // later calls touch nothing
  EXPECT_EQ(read_text(data / "instance.lock"), "changed");
  EXPECT_FALSE(fs::exists(s / "elsewhere"));
}

// A made-up machine: sdb (removable) with partition sdb1 mounted at a path
// with a blank, sda1 (fixed) at /, and the UUID link of sdb1.
class FakeDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(s_ / "dev");
    write_text(s_ / "dev" / "sdb1", "");
    write_text(s_ / "dev" / "sda1", "");
    make_disk("sdb", "1", "sdb1");
    make_disk("sda", "0", "sda1");
    fs::create_directories(s_ / "by-uuid");
    fs::create_symlink(s_ / "dev" / "sdb1", s_ / "by-uuid" / "ABCD-1234");
    usb_ = (s_ / "media" / "USB STICK").string();
    fs::create_directories(usb_);
    std::string esc = usb_;
    esc.replace(esc.find(' '), 1, "\\040");
    write_text(s_ / "mounts", (s_ / "dev" / "sda1").string() + " / ext4 rw 0 0\n" + "tmpfs /run tmpfs rw 0 0\n" +
                                  (s_ / "dev" / "sdb1").string() + " " + esc + " vfat rw 0 0\n");
    roots_ = DriveRoots{s_ / "mounts", s_ / "sys" / "class" / "block", s_ / "by-uuid"};
  }

  // /sys/class/block/<part> links to .../<disk>/<part>, which has "partition";
  // the disk folder has "removable".
  void make_disk(const std::string& disk, const std::string& removable, const std::string& part) {
    fs::path dev = s_ / "sys" / "devices" / disk;
    fs::create_directories(dev / part);
    write_text(dev / "removable", removable + "\n");
    write_text(dev / part / "partition", "1\n");
    fs::create_directories(s_ / "sys" / "class" / "block");
    fs::create_symlink(dev / part, s_ / "sys" / "class" / "block" / part);
  }

  Scratch s_;
  std::string usb_;
  DriveRoots roots_;
};

TEST_F(FakeDrives, RemovableDrivesAndWhereAPathLies) {
  EXPECT_EQ(list_removable_drives(roots_), std::vector<std::string>{usb_});
  EXPECT_TRUE(is_on_removable_drive(usb_, roots_));
  EXPECT_TRUE(is_on_removable_drive(fs::path(usb_) / "Photos" / "a.jpg", roots_));
  EXPECT_FALSE(is_on_removable_drive(usb_ + "2/x", roots_));  // component by component
  EXPECT_FALSE(is_on_removable_drive("/home/u/Documents", roots_));
}

TEST_F(FakeDrives, IdentityFollowsTheVolumeEvenForFoldersNotMadeYet) {
  EXPECT_EQ(device_identity(fs::path(usb_) / "not" / "made" / "yet", roots_), "uuid:abcd-1234");
  auto fixed = device_identity(s_.root(), roots_);  // on "/", which has no UUID link here
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->rfind("fsid:", 0), 0u);
  EXPECT_EQ(fixed->size(), 5u + 16u);
}

TEST(Drives, LabelFreeSpaceAndMountTable) {
  auto label = removable_drive_label("/media/u/USB");
  EXPECT_EQ(label.text, "移动硬盘 /media/u/USB");
  EXPECT_EQ(label.key, "msg.source.removable");
  EXPECT_EQ(label.args, Json::object({{"path", "/media/u/USB"}}));

  EXPECT_DOUBLE_EQ(bytes_to_gb_1dp(1'234'567'890), 1.2);
  EXPECT_DOUBLE_EQ(bytes_to_gb_1dp(1'250'000'000), 1.3);
  EXPECT_DOUBLE_EQ(bytes_to_gb_1dp(0), 0.0);
  EXPECT_GT(free_disk_gb(fs::temp_directory_path() / "no" / "such" / "folder"), 0.0);

  auto m = parse_mount_table("/dev/sdc1 /media/a\\040b\\011c vfat rw 0 0\nbroken\n");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].mount_point, "/media/a b\tc");
  EXPECT_EQ(m[0].fs_type, "vfat");
}

TEST(KnownFolders, UserDirsFileAndDefaults) {
  Scratch s;
  EnvGuard home("HOME", (s / "home").string());
  EnvGuard config("XDG_CONFIG_HOME", (s / "config").string());
  // Before any look has answered, and after one that found no file: the defaults.
  EXPECT_EQ(known_folder_path(KnownFolderId::Documents), s / "home" / "Documents");
  ASSERT_TRUE(look_up_known_folders());
  EXPECT_EQ(known_folder_path(KnownFolderId::Documents), s / "home" / "Documents");
  write_text(s / "config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n"
             "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
             "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  // The kept answer stands until the next look.
  EXPECT_EQ(known_folder_path(KnownFolderId::Documents), s / "home" / "Documents");
  ASSERT_TRUE(look_up_known_folders());
  EXPECT_EQ(known_folder_path(KnownFolderId::Desktop), s / "home" / "桌面");
  EXPECT_EQ(known_folder_path(KnownFolderId::Documents), fs::path("/srv/docs"));
  EXPECT_EQ(known_folder_path(KnownFolderId::Downloads), std::nullopt);  // switched off
}

TEST(OpenFiles, PageOpenPlansByReader) {
  const fs::path pdf = "/docs/R&D plan.pdf";
  struct Case {
    const char* reader;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"/usr/bin/evince", {"-i", "5", pdf.string()}},
      {"/usr/bin/okular", {"-p", "5", pdf.string()}},
      {"C:\\Tools\\SumatraPDF.exe", {"-page", "5", pdf.string()}},
      {"/opt/foxitreader", {"/A", "page=5", pdf.string()}},
      {"/usr/bin/chromium", {"file:///docs/R%26D%20plan.pdf#page=5"}},
  };
  for (const auto& c : cases) {
    auto plan = pdf_page_open_plan(pdf, "pdf", 5, std::string(c.reader));
    EXPECT_EQ(plan.program, std::string(c.reader));
    EXPECT_EQ(plan.arguments, c.args) << c.reader;
    EXPECT_TRUE(plan.page_applied);
  }
  // The plain plan: page 1, another extension, no or an unknown reader.
  for (auto plan : {pdf_page_open_plan(pdf, "pdf", 1, std::string("/usr/bin/evince")),
                    pdf_page_open_plan(pdf, "docx", 5, std::string("/usr/bin/evince")),
                    pdf_page_open_plan(pdf, "pdf", 5, std::nullopt),
                    pdf_page_open_plan(pdf, "pdf", 5, std::string("/usr/bin/xpdf"))}) {
    EXPECT_EQ(plan.program, std::nullopt);
    EXPECT_EQ(plan.arguments, std::vector<std::string>{pdf.string()});
    EXPECT_FALSE(plan.page_applied);
  }
  EXPECT_EQ(browser_page_url("relative.pdf", 2), std::nullopt);
  EXPECT_EQ(browser_page_url("/a/#1 ?%.pdf", 3), "file:///a/%231%20%3F%25.pdf#page=3");
  EXPECT_EQ(pdf_reader_kind("/x/ACRORD32.EXE.exe"), PdfReaderKind::Acrobat);
  EXPECT_EQ(pdf_reader_kind("/x/foxi"), PdfReaderKind::Unknown);
}

TEST(OpenFiles, ErrorTextsAndAMissingFileStartsNothing) {
  struct Case {
    int code;
    const char* key;
  };
  const Case cases[] = {{0, "msg.open.lowMemory"}, {8, "msg.open.lowMemory"}, {2, "msg.open.notFound"},
                        {3, "msg.open.notFound"},  {5, "msg.open.denied"},    {26, "msg.open.inUse"},
                        {27, "msg.open.noApp"},    {31, "msg.open.noApp"},    {28, "msg.open.noResponse"},
                        {30, "msg.open.noResponse"}, {1, "msg.open.failed"},  {99, "msg.open.failed"}};
  for (const auto& c : cases) EXPECT_EQ(open_error_text(c.code).key, c.key) << c.code;
  EXPECT_EQ(ShellOpenError{31}.display_text(),
            "电脑上没有能打开这种文件的软件，先装一个（比如 PDF 阅读器）（打开程序的代码 31）");
  EXPECT_EQ(ShellOpenError{31}.display_text_en().find("ShellExecute"), std::string::npos);
  EXPECT_NE(ShellOpenError{31}.display_text_en().find(" (opener code 31)"), std::string::npos);

  Scratch s;
  auto missing = shell_open(s / "gone.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 2);
  EXPECT_FALSE(open_file_default_app(s / "gone.pdf", "pdf", 5));
  EXPECT_FALSE(reveal_in_file_manager(s / "gone.pdf"));
}

// Showing a file in its folder: the file manager on the session bus, else the
// folder opened by the desktop's opener. A session where neither can show a
// folder (a browser tab on a machine without a desktop) is told so.
TEST(OpenFiles, ShowInFolderSaysWhenNothingCanShowTheFolder) {
  Scratch s;
  fs::create_directories(s / "docs");
  write_text(s / "docs" / "report.pdf", "%PDF-1.4\n");
  fs::create_directories(s / "bin");
  const fs::path calls = s / "calls.log";
  auto program = [&](const char* name, int code) {
    write_text(s / "bin" / name, "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> '" + calls.string() + "'\nexit " +
                                      std::to_string(code) + "\n");
    fs::permissions(s / "bin" / name, fs::perms::owner_all, fs::perm_options::replace);
  };
  EnvGuard path("PATH", (s / "bin").string() + ":/usr/bin:/bin");
  struct Case {
    int bus, opener;
    bool shown;
    const char* last_call;
  } cases[] = {
      {0, 0, true, "dbus-send"},   // the file manager shows the file selected
      {1, 0, true, "xdg-open"},    // no file manager on the bus: the folder opens
      {1, 3, false, "xdg-open"},   // nothing can open a folder in this session
      {1, 4, false, "xdg-open"},
  };
  for (const auto& c : cases) {
    fs::remove(calls);
    program("dbus-send", c.bus);
    program("xdg-open", c.opener);
    auto shown = reveal_in_file_manager(s / "docs" / "report.pdf");
    EXPECT_EQ(bool(shown), c.shown) << c.bus << "/" << c.opener;
    const std::string log = read_text(calls);
    const size_t last = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
    EXPECT_EQ(log.substr(last == std::string::npos ? 0 : last + 1).rfind(c.last_call, 0), 0u) << log;
    if (c.bus != 0) {
      EXPECT_NE(log.find("xdg-open " + (s / "docs").string() + "\n"), std::string::npos) << log;
    }
  }
}

TEST(WarningBox, GoesToTheInstalledHandler) {
  std::vector<std::string> seen;
  auto old = set_warning_box_handler(
      [&seen](std::string_view caption, std::string_view text) { seen.push_back(std::string(caption) + "|" + std::string(text)); });
  show_warning_box("览匣 / Morvanta", "logs");
  set_warning_box_handler(old);
  EXPECT_EQ(seen, std::vector<std::string>{"览匣 / Morvanta|logs"});
}

TEST(PagePolicy, NonceOnlyInScriptSrc) {
  const std::string_view hashes[] = {"'sha256-abc='"};
  std::string csp = app::content_security_policy(hashes, "N0nce", "'self'");
  EXPECT_EQ(csp,
            "default-src 'self'; script-src 'self' 'sha256-abc=' 'nonce-N0nce'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-src 'none'");
}

}  // namespace
}  // namespace qv
