// The desktop window of the real program on a virtual display (Xvfb): the page
// loads and reaches the program before the start-up watchdog's limit, the
// window shows something, and SIGTERM closes it like the window's close button.
#include <gtest/gtest.h>


#if QV_DESKTOP
#include <gtk/gtk.h>
#endif

#include "app/tests/program_runner.h"
#include "qv-core/platform/platform_spawn.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace std::chrono_literals;

// A virtual display for one test; the X server picks a free display number.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    auto xvfb = find_in_path("Xvfb");
    if (!xvfb) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string fd = std::to_string(fds[1]);
      execl(xvfb->c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10'000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

#if QV_DESKTOP
// The screen's centre pixel and its corner (the bare root window), as 0xRRGGBB;
// the screenshot is saved for a person to look at.
std::pair<uint32_t, uint32_t> centre_and_corner(const std::string& display, const fs::path& save_as) {
  gdk_set_allowed_backends("x11");
  setenv("DISPLAY", display.c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) return {0, 0};
  GdkDisplay* d = gdk_display_get_default();
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(d));
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  GdkPixbuf* pix = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (!pix) return {0, 0};
  gdk_pixbuf_save(pix, save_as.c_str(), "png", nullptr, nullptr);
  const guchar* px = gdk_pixbuf_get_pixels(pix);
  int stride = gdk_pixbuf_get_rowstride(pix), n = gdk_pixbuf_get_n_channels(pix);
  auto at = [&](int x, int y) {
    const guchar* p = px + y * stride + x * n;
    return static_cast<uint32_t>((p[0] << 16) | (p[1] << 8) | p[2]);
  };
  std::pair<uint32_t, uint32_t> out{at(w / 2, h / 2), at(1, 1)};
  g_object_unref(pix);
  return out;
}
#endif

TEST(DesktopWindow, PageReachesTheProgramAndTheWindowShows) {
#if !QV_DESKTOP
  GTEST_SKIP() << "built without the desktop window";
#else
  VirtualDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "no Xvfb on this machine";
  Scratch s;
  fs::path data = s / "library";
  auto env = isolated_env(s);
  env["DISPLAY"] = display.name();
  env["QV_DATA_DIR"] = data.string();
  Process program({}, env);

  // Past the watchdog's limit: silence means the page called the program.
  auto still = program.wait(33s);
  ASSERT_FALSE(still) << "ended early with " << *still << "\n" << program.err();
  std::string log = log_text(data);
  EXPECT_EQ(log.find("界面等了"), std::string::npos) << log;
  EXPECT_NE(log.find("\tinfo\twindow\t\t"), std::string::npos) << log;  // the icon line of the set-up

  fs::path shot = fs::path(QV_BINARY_DIR) / "app" / "desktop-window.png";
  // The window, centred on the screen, is painted by the page over the bare root.
  auto [centre, corner] = centre_and_corner(display.name(), shot);
  EXPECT_NE(centre, corner) << "the screen is blank; see " << shot;

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(30s), 0) << program.err();
  log = log_text(data);
  EXPECT_TRUE(log.find("\tClosed normally\n") != std::string::npos || log.find("\t正常关闭\n") != std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(data / ".running"));
#endif
}

}  // namespace
}  // namespace qv::app
