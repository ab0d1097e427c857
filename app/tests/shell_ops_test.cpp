// The page's shell operations in the web shell, the test routes that stand in
// for the desktop's dialogs and drags, and the decoding of dropped URI lists.
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "app/drop_paths.h"
#include "app/folder_browse.h"
#include "app/tests/hung_drive.h"
#include "app/tests/program_runner.h"
#include "qv-base/json_read.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace std::chrono_literals;

// Each row compares the whole decoded list, so order and count matter as well as the paths. A line
// that cannot be used must vanish without leaving an empty entry, and must not take its neighbours
// with it: the malformed row still yields "/good%" after three bad lines.
TEST(DropPaths, DecodesLocalFileUris) {
  struct Case {
    const char* what;
    std::string list;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain", "file:///home/ann/a.txt\r\n", {"/home/ann/a.txt"}},
      {"percent escapes and UTF-8", "file:///home/ann/%E5%90%88%E5%90%8C%20v2.pdf", {"/home/ann/合同 v2.pdf"}},
      {"localhost host", "file://localhost/tmp/x\nFILE://LOCALHOST/tmp/y", {"/tmp/x", "/tmp/y"}},
      {"other schemes and hosts dropped",
       "https://example.com/a\nfile://server/share/b\nsmb://nas/c\nfile:///ok\n",
       {"/ok"}},
      {"comments, blanks and LF or CRLF", "# from the file manager\r\n\r\n  file:///a  \r\nfile:///b", {"/a", "/b"}},
      {"malformed escapes and NUL dropped", "file:///bad%2\nfile:///bad%zz\nfile:///nul%00x\nfile:///good%25", {"/good%"}},
      {"relative file URIs dropped", "file:relative\nfile://", {}},
      {"query and fragment are not part of the path", "file:///a%3Fb?x=1#f", {"/a?b"}},
      {"markup stays text", "file:///tmp/%3Cimg%20src=x%20onerror=alert(1)%3E.txt", {"/tmp/<img src=x onerror=alert(1)>.txt"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_uri_list(c.list), c.want) << c.what;
}

TEST(DropPaths, EventPayloadIsTheDropRecord) {
  // The payload is compared as text, so key order and the absence of blanks count too. The second
  // call has quotes inside a path, which must come out escaped or the record would no longer be
  // JSON.
  EXPECT_EQ(drop_event_payload("enter", {}), R"({"paths":[],"type":"enter"})");
  EXPECT_EQ(drop_event_payload("drop", {"/a \"b\"", "/c"}), R"({"paths":["/a \"b\"","/c"],"type":"drop"})");
}

// A port of 0 means no address was read from the program's output. proc is set even then, so a
// test first asserts that the port is above 0 and prints what the process wrote when it is not.
struct Shell {
  std::unique_ptr<Process> proc;
  int port = 0;
  std::string token;
};

// Starts the program on a library inside the test's own scratch folder and reads port and token
// from the line it prints. It reports failure through port 0 rather than an assertion, because it
// has to return a value.
Shell start_shell(const Scratch& s, bool test_routes) {
  auto env = isolated_env(s);
  env["QV_WEB_SHELL"] = "0";
  env["QV_DATA_DIR"] = (s / "library").string();
  if (test_routes) env["QV_WEB_SHELL_TEST"] = "1";
  Shell sh;
  sh.proc = std::make_unique<Process>(std::vector<std::string>{}, env);
  // Waiting for a line feed lets the address line arrive whole. The pattern below also ends in a
  // line feed, so a token that is only partly written can never be matched and used.
  if (!sh.proc->wait_for_output("\n", 60s)) return sh;
  std::smatch m;
  static const std::regex line(R"(web shell: http://127\.0\.0\.1:(\d+)/#token=([A-Za-z0-9_-]+)\n)");
  // The match results point into this string, so it has to be a named copy that lives until port
  // and token have been taken out.
  std::string out = sh.proc->out();
  if (std::regex_search(out, m, line)) {
    sh.port = std::stoi(m[1]);
    sh.token = m[2];
  }
  return sh;
}

// Answers null both for a request that got no reply and for a body that is not JSON, so a
// comparison with an expected object fails in either case.
Json body_of(const httplib::Result& r) {
  if (!r) return Json();
  auto v = json_value_from_str(r->body);
  return v ? *v : Json();
}

// The result is taken by value because httplib's Result can be moved but not copied. A failed
// ASSERT_TRUE leaves only this helper, so the calling test goes on to its next request.
void expect_status(httplib::Result r, int status, const char* what) {
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, status) << what << ": " << r->body;
}

TEST(WebShellOps, TestRoutesAreClosedWithoutTheVariable) {
  Scratch s;
  Shell sh = start_shell(s, false);
  ASSERT_GT(sh.port, 0) << sh.proc->out() << sh.proc->err();
  httplib::Client c("127.0.0.1", sh.port);
  httplib::Headers tok{{"X-QV-Token", sh.token}};

  // The page's operations are answered null, and only with the token.
  auto op = c.Post("/shell_op", tok, R"({"op":"window.minimize","payload":{}})", "application/json");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->status, 200);
  EXPECT_EQ(body_of(op), Json::object({{"ok", true}, {"value", Json()}}));
  auto refused = c.Post("/shell_op", R"({"op":"window.close","payload":{}})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  // These three carry the right token, so 404 shows that the routes do not exist here. With the
  // variable set, the same paths without a token answer 403, as the next test checks.
  expect_status(c.Post("/test/dialog", tok, R"({"path":"/tmp"})", "application/json"), 404, "dialog");
  expect_status(c.Post("/test/drop", tok, R"({"type":"enter","paths":[]})", "application/json"), 404, "drop");
  expect_status(c.Get("/test/shell_ops", tok), 404, "shell_ops");
}

TEST(WebShellOps, TestRoutesQueueDialogsPushDropsAndListOperations) {
  Scratch s;
  Shell sh = start_shell(s, true);
  ASSERT_GT(sh.port, 0) << sh.proc->out() << sh.proc->err();
  httplib::Client c("127.0.0.1", sh.port);
  c.set_read_timeout(10, 0);
  httplib::Headers tok{{"X-QV-Token", sh.token}};

  // With the routes open the token is still required. The refused dialog names "/tmp"; had it been
  // queued all the same, the first dialog.open below would answer "/tmp" instead of
  // "/home/ann/docs".
  expect_status(c.Post("/test/dialog", R"({"path":"/tmp"})", "application/json"), 403, "dialog");
  expect_status(c.Post("/test/drop", R"({"type":"enter","paths":[]})", "application/json"), 403, "drop");
  expect_status(c.Get("/test/shell_ops"), 403, "shell_ops");

  // Queued answers are given to the next folder dialogs in order, then null.
  ASSERT_EQ(c.Post("/test/dialog", tok, R"({"path":"/home/ann/docs"})", "application/json")->status, 200);
  // A null path is a queued answer in its own right and differs from an empty queue: the dialog
  // then answers null, while with nothing queued it answers the page's chooser. The number in the
  // next request gets 400 and must not take a place in the queue.
  ASSERT_EQ(c.Post("/test/dialog", tok, R"({"path":null})", "application/json")->status, 200);
  EXPECT_EQ(c.Post("/test/dialog", tok, R"({"path":3})", "application/json")->status, 400);
  const std::string open = R"({"op":"dialog.open","payload":{"directory":true}})";
  const Json page_chooser = Json::object({{"chooser", Json("page")}});
  // find points into the temporary that body_of returns. That temporary lives until the end of the
  // full expression, so the comparison must be made in the same statement; a pointer kept for the
  // next line would dangle.
  EXPECT_EQ(*body_of(c.Post("/shell_op", tok, open, "application/json")).find("value"), Json("/home/ann/docs"));
  EXPECT_EQ(*body_of(c.Post("/shell_op", tok, open, "application/json")).find("value"), Json());
  EXPECT_EQ(*body_of(c.Post("/shell_op", tok, R"({"op":"window.close","payload":{}})", "application/json")).find("value"), Json());
  // With nothing queued the page shows its own chooser.
  EXPECT_EQ(*body_of(c.Post("/shell_op", tok, open, "application/json")).find("value"), page_chooser);

  auto ops = body_of(c.Get("/test/shell_ops", tok));
  const Json* list = ops.find("value");
  ASSERT_TRUE(list && list->is_array()) << json_write(ops);
  std::vector<std::string> names;
  for (const auto& o : *list->as_array()) names.push_back(*o.find("op")->as_string());
  // The list holds the four accepted shell operations in call order. Posts to the test routes
  // themselves are not among them.
  EXPECT_EQ(names, (std::vector<std::string>{"dialog.open", "dialog.open", "window.close", "dialog.open"}));

  // A pushed drop reaches the page's event stream.
  std::atomic<bool> seen{false};
  // Only the reader thread touches this text until it is joined, so it needs no lock. The flag is
  // atomic because the main thread polls it while the reader runs.
  std::string stream;
  std::thread reader([&] {
    httplib::Client ev("127.0.0.1", sh.port);
    ev.set_read_timeout(10, 0);
    ev.Get(("/events?token=" + sh.token).c_str(), [&](const char* data, size_t n) {
      stream.append(data, n);
      // Searches all the text received so far and not just the newest piece, since an event may
      // arrive split over several calls.
      if (stream.find("event: qv://drop") != std::string::npos && stream.find("/tmp/a b") != std::string::npos) {
        seen = true;
        // Returning false makes httplib give up the otherwise endless request, which lets the
        // thread finish and the join below return.
        return false;
      }
      return true;
    });
  });
  // A drop pushed before the reader's stream is open may reach nobody, so it is sent again every
  // 100 ms until one is seen, at most 100 times or about ten seconds.
  for (int i = 0; i < 100 && !seen; ++i) {
    c.Post("/test/drop", tok, R"({"type":"drop","paths":["/tmp/a b"]})", "application/json");
    std::this_thread::sleep_for(100ms);
  }
  reader.join();
  EXPECT_TRUE(seen.load()) << stream;
}

TEST(WebShellOps, TheFolderChooserListsOnlyFoldersAndOnlyWithTheToken) {
  Scratch s;
  const fs::path home = s / "home";
  fs::create_directories(home / "Documents" / "inner");
  fs::create_directories(home / "b");
  fs::create_directories(home / ".hidden");
  fs::create_directories(s / "elsewhere");
  { std::ofstream(home / "a.txt") << "secret words"; }
  fs::create_directory_symlink(s / "elsewhere", home / "linked");
  fs::create_symlink(home / "a.txt", home / "file-link");
  Shell sh = start_shell(s, false);
  ASSERT_GT(sh.port, 0) << sh.proc->out() << sh.proc->err();
  httplib::Client c("127.0.0.1", sh.port);
  c.set_read_timeout(10, 0);
  httplib::Headers tok{{"X-QV-Token", sh.token}};
  // Takes the headers as an argument so that the very same request can be sent with the right
  // token, a wrong one, none, or a foreign origin.
  auto list = [&](const Json& path, const httplib::Headers& h) {
    return c.Post("/shell_op", h, json_write(Json::object({{"op", Json("dialog.list_folders")},
                                                            {"payload", Json::object({{"path", path}})}})),
                  "application/json");
  };

  expect_status(list(Json(""), {}), 403, "no token");
  expect_status(list(Json(""), {{"X-QV-Token", sh.token + "x"}}), 403, "wrong token");
  expect_status(list(Json(""), {{"X-QV-Token", sh.token}, {"Origin", "http://evil.example"}}), 403, "other origin");

  // The home folder: folders and links to folders, sorted ignoring case; no file, no hidden name.
  Json home_listing = body_of(list(Json(""), tok));
  const Json* v = home_listing.find("value");
  ASSERT_TRUE(v) << json_write(home_listing);
  // The order shows that case is ignored: by byte value "Documents" (D is 68) would come before
  // "b" (98). The link to a folder is listed under its own path in the home folder, not under the
  // path it leads to.
  EXPECT_EQ(json_write(*v),
            json_write(Json::object(
                {{"path", Json(home.string())},
                 {"parent", Json(s.root().string())},
                 {"folders", Json(JsonArray{
                                 Json::object({{"name", Json("b")}, {"path", Json((home / "b").string())}}),
                                 Json::object({{"name", Json("Documents")}, {"path", Json((home / "Documents").string())}}),
                                 Json::object({{"name", Json("linked")}, {"path", Json((home / "linked").string())}})})},
                 {"truncated", Json(false)}})));
  // The tilde becomes the home folder and ".." is folded away, so the listing names the plain
  // path. The root, checked next, has no parent and says so with an empty string.
  EXPECT_EQ(json_write(*body_of(list(Json("~/Documents/inner/.."), tok)).find("value")->find("path")),
            json_write(Json((home / "Documents").string())));
  EXPECT_EQ(json_write(*body_of(list(Json("/"), tok)).find("value")->find("parent")), "\"\"");

  // A file is "not a folder", whether named directly or through a link, but a path below a file is
  // "not found". The system gives ENOTDIR for opening either as a directory, so that error number
  // alone cannot tell the two apart.
  struct Case {
    std::string path, code, key;
  } cases[] = {
      {(home / "a.txt").string(), "E_BAD_REQUEST", "err.core.notAFolder"},
      {(home / "file-link").string(), "E_BAD_REQUEST", "err.core.notAFolder"},
      {(home / "gone").string(), "E_NOT_FOUND", "err.core.folderNotFound"},
      {(home / "a.txt" / "x").string(), "E_NOT_FOUND", "err.core.folderNotFound"},
  };
  for (const auto& k : cases) {
    Json reply = body_of(list(Json(k.path), tok));
    const Json* e = reply.find("error");
    ASSERT_TRUE(e && reply.find("ok") && *reply.find("ok") == Json(false)) << json_write(reply);
    EXPECT_EQ(json_write(*e->find("code")), json_write(Json(k.code))) << k.path;
    EXPECT_EQ(json_write(*e->find("key")), json_write(Json(k.key))) << k.path;
    EXPECT_EQ(json_write(*e->find("args")), json_write(Json::object({{"path", Json(k.path)}}))) << k.path;
  }
  EXPECT_EQ(json_write(*body_of(list(Json((home / "gone").string()), tok)).find("error")->find("msg")),
            json_write(Json("文件夹不存在：" + (home / "gone").string())));
  // The file's contents never leave the program.
  EXPECT_EQ(list(Json((home / "a.txt").string()), tok)->body.find("secret"), std::string::npos);

  if (::geteuid() != 0) {  // the superuser reads any folder
    fs::permissions(home / "b", fs::perms::none, fs::perm_options::replace);
    Json denied = body_of(list(Json((home / "b").string()), tok));
    // Access is given back before the reply is checked, so the folder is readable again whatever
    // the check finds.
    fs::permissions(home / "b", fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(json_write(*denied.find("error")->find("key")), "\"err.core.folderDenied\"") << json_write(denied);
  }
}

// The home folder is passed in and need not exist. "Docs/../Music" is relative, so it is set below
// "/home/ann" and folded to "/home/ann/Music"; blanks at the ends are trimmed, and ".." at the
// root stays at the root.
TEST(FolderBrowse, TypedPathsNameOneAbsoluteFolder) {
  struct Case {
    const char* typed;
    const char* folder;
  } cases[] = {
      {"", "/home/ann"},          {"  ", "/home/ann"},        {"~", "/home/ann"},
      {"~/Docs/", "/home/ann/Docs"}, {"Docs/../Music", "/home/ann/Music"}, {"/a/./b//c/", "/a/b/c"},
      {"/..", "/"},               {"/", "/"},                 {" /srv/共享 ", "/srv/共享"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_typed_folder(c.typed, "/home/ann"), c.folder) << c.typed;
}

TEST(FolderBrowse, OpenErrorsSayWhatIsWrongWithTheFolder) {
  struct Case {
    int err;
    const char* code;
    const char* key;
    std::string msg;
  } cases[] = {
      {ENOENT, "E_NOT_FOUND", "err.core.folderNotFound", "文件夹不存在：/x"},
      {EACCES, "E_IO", "err.core.folderDenied", "没有权限打开这个文件夹：/x"},
      {EPERM, "E_IO", "err.core.folderDenied", "没有权限打开这个文件夹：/x"},
      {EIO, "E_IO", "err.core.driveCannotBeRead",
       std::string("/x 所在的磁盘读不出来（") + std::strerror(EIO) + "）。请检查这个磁盘或网络共享后再试"},
      {EROFS, "E_IO", "err.core.folderUnreadable", std::string("读不了这个文件夹：/x（") + std::strerror(EROFS) + "）"},
      // Our words for a drive that does not answer, never the system's "Connection timed out".
      {ETIMEDOUT, "E_IO", "err.core.driveNotAnswering", "/x 所在的磁盘没有响应，现在看不了。请检查这个磁盘或网络共享，稍后再试"},
  };
  for (const auto& c : cases) {
    ApiError e = folder_open_error("/x", c.err);
    // The same path goes with each error number, so only the number decides code, key and wording.
    // EACCES and EPERM share one answer, while EIO blames the drive and EROFS only the folder.
    EXPECT_EQ(e.code, c.code) << c.err;
    EXPECT_EQ(e.key.value_or(""), c.key) << c.err;
    EXPECT_EQ(e.msg, c.msg) << c.err;
  }
}

// A home folder holding a link to a drive that does not answer: the rest is
// listed, and the link too, marked, each link looked at on its own drive.
TEST(FolderBrowse, AFolderWithALinkToADriveThatDoesNotAnswerListsTheRestAndMarksTheLink) {
  Scratch s;
  hung::HungDrive drive(s.root());
  if (!drive.usable()) GTEST_SKIP() << drive.why_not();
  // Made before the drive hangs, because from then on a call that touches it gets no answer.
  fs::create_directories(drive.root() / "share");
  const fs::path home = s / "home";
  fs::create_directories(home / "Music");
  fs::create_directories(home / "Work");
  fs::create_directories(s / "elsewhere");
  write_text(home / "notes.txt", "x");
  fs::create_directory_symlink(s / "elsewhere", home / "Linked");
  fs::create_directory_symlink(drive.root() / "share", home / "nas");
  fs::create_symlink(home / "notes.txt", home / "notes-link");
  drive.hang();

  auto listing = list_subfolders_bounded("", home.string());
  // The drive answers again before the first check: a failed ASSERT leaves the test at once and
  // would leave the drive hanging.
  drive.answer();
  ASSERT_TRUE(listing.has_value()) << listing.error().msg;
  // The "unreachable" member is added only when true. As the listings are compared as text, a
  // reachable folder that carried it as false would fail the test.
  auto entry = [&](const char* name, bool unreachable = false) {
    Json e = Json::object({{"name", Json(name)}, {"path", Json((home / name).string())}});
    if (unreachable) e.set("unreachable", Json(true));
    return e;
  };
  EXPECT_EQ(json_write(folder_listing_json(*listing)),
            json_write(Json::object({{"path", Json(home.string())},
                                     {"parent", Json(s.root().string())},
                                     {"folders", Json(JsonArray{entry("Linked"), entry("Music"), entry("nas", true),
                                                                entry("Work")})},
                                     {"truncated", Json(false)}})));
}

// The hung drive's mount point inside a folder is marked as a link to it is,
// looked at on its own drive; the hung folder itself answers in our words.
TEST(FolderBrowse, AHungDriveMountedInsideAFolderIsMarkedAndItsFolderSaysItDoesNotAnswer) {
  Scratch s;
  hung::HungDrive drive(s.root());
  if (!drive.usable()) GTEST_SKIP() << drive.why_not();
  fs::create_directories(s / "local");
  drive.hang();

  // Both listings are taken while the drive hangs: first the folder that holds its mount point,
  // then the mount point itself. The first must succeed with a mark, the second must fail.
  auto listing = list_subfolders_bounded("", s.root().string());
  auto inside = list_subfolders_bounded("", drive.root().string());
  drive.answer();
  ASSERT_TRUE(listing.has_value()) << listing.error().msg;
  // Both start as false, so a folder missing from the listing fails the test just as a wrong mark
  // does. Other folders in the scratch folder are ignored.
  bool marked = false, local = false;
  for (const auto& f : listing->folders) {
    if (f.path == drive.root().string()) marked = f.unreachable;
    if (f.name == "local") local = !f.unreachable;
  }
  EXPECT_TRUE(marked) << json_write(folder_listing_json(*listing));
  EXPECT_TRUE(local);
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().key.value_or(""), "err.core.driveNotAnswering") << inside.error().msg;
}

}  // namespace
}  // namespace qv::app
