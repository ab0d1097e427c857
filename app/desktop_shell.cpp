// The desktop window: a GTK window without native decorations holding a
// WebKitGTK view of the embedded page, served under the content-security
// policy from the private scheme quarvel://app/. The page reaches the program
// through the script message handler "qv" (with replies): commands go to the
// command pool, window and dialog operations the page uses run on the main
// loop, and every other operation is refused. Events reach the page through
// `window.__qvShellEvent` on the main loop.
//
// Everything here runs on the main thread except the command answers and
// events, which are handed to the main loop with g_idle_add.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app_config.h"
#include "app/command_bridge.h"
#include "app/drop_paths.h"
#include "app/entry_modes.h"
#include "app/page_files.h"
#include "app/shells.h"
#include "app/desktop_x11.h"
#include "app/window_placement.h"
#include "qv-base/json_read.h"
#include "qv-core/core/log.h"
#include "qv-core/platform/platform_instance.h"
#include "qv-core/platform/platform_message_box.h"

namespace qv::app {
namespace {

constexpr const char* kScheme = "quarvel";
constexpr const char* kPageUrl = "quarvel://app/index.html";
// Subtracted from the monitor's work area (per axis) before sizing the window.
constexpr int kWorkAreaMargin = 24;
// Smallest minimum size set on a small screen.
constexpr int kSmallestMinWidth = 640;
constexpr int kSmallestMinHeight = 480;
// Edge of the window icon at scale 1.
constexpr int kIconEdge = 32;

struct Desktop {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<CommandTarget> target;
  std::shared_ptr<CommandBridge> bridge;
  std::atomic<bool> hidden_launch{false};
  std::thread::id main_thread;
};

Desktop* g_desktop = nullptr;  // lives for the whole run on the main thread

std::string envelope_ok(const Json& value) { return json_write(Json::object({{"ok", true}, {"value", value}})); }
std::string envelope_error(std::string text) {
  return json_write(Json::object({{"ok", false}, {"error", Json(std::move(text))}}));
}

// ---- page files --------------------------------------------------------------

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = resolve_page_file(path ? path : "/");
  std::optional<std::string> body = asset ? decode_page_file(*asset) : std::nullopt;
  if (!body) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* bytes = new std::string(std::move(*body));
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()),
                                                             nullptr);
  // The stream borrows the bytes; they are freed with the stream's last reference.
  g_object_set_data_full(G_OBJECT(stream), "qv-bytes", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  std::string mime(asset->mime);
  std::string type = mime.substr(0, mime.find(';'));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              content_security_policy(embedded_script_hashes(), "", "'self'").c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- replies and events on the main loop -------------------------------------

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string envelope;
};

void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
  JSCValue* value = jsc_value_new_from_json(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

gboolean deliver_reply(gpointer data) {
  std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
  send_reply(p->reply, p->context, p->envelope);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  return G_SOURCE_REMOVE;
}

struct PendingEvent {
  std::string script;
};

gboolean deliver_event(gpointer data) {
  std::unique_ptr<PendingEvent> e(static_cast<PendingEvent*>(data));
  if (g_desktop && g_desktop->view)
    webkit_web_view_evaluate_javascript(g_desktop->view, e->script.c_str(), static_cast<gssize>(e->script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

void push_event(std::string_view name, std::string payload) {
  std::string script = "window.__qvShellEvent&&window.__qvShellEvent(";
  json_write_string(script, name);
  script += ",";
  script += payload;  // JSON text is a JavaScript expression
  script += ")";
  g_idle_add(deliver_event, new PendingEvent{std::move(script)});
}

// ---- drag and drop -------------------------------------------------------------
// The window takes file drags before WebKit does, so a drop never navigates the
// page: the page hears "enter" once per drag, "leave", and "drop" with the local
// paths, as the shell event "qv://drop". Main thread only.

bool g_drag_inside = false;

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!g_drag_inside) {
    g_drag_inside = true;
    push_event("qv://drop", drop_event_payload("enter", {}));
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  g_signal_stop_emission_by_name(widget, "drag-motion");
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer) {
  // GTK also sends a leave just before a drop; the page clears its cover either way.
  if (g_drag_inside) push_event("qv://drop", drop_event_payload("leave", {}));
  g_drag_inside = false;
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  g_drag_inside = false;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  g_signal_stop_emission_by_name(widget, "drag-drop");
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer) {
  std::vector<std::string> paths;
  const guchar* raw = data ? gtk_selection_data_get_data(data) : nullptr;
  gint len = data ? gtk_selection_data_get_length(data) : -1;
  if (raw && len > 0) paths = decode_uri_list(std::string_view(reinterpret_cast<const char*>(raw), static_cast<size_t>(len)));
  push_event("qv://drop", drop_event_payload("drop", paths));
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
}

void take_drags(GtkWidget* view) {
  static const GtkTargetEntry kUriList[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_dest_set(view, static_cast<GtkDestDefaults>(0), kUriList, 1, GDK_ACTION_COPY);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
}

// ---- the page's operations ---------------------------------------------------

std::optional<std::string> pick_path(const Json& payload) {
  const Json* dir = payload.find("directory");
  bool directory = dir && dir->as_bool().value_or(false);
  const Json* title = payload.find("title");
  std::string t = title && title->is_string() ? *title->as_string() : "选择要收录的文件夹";
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      t.c_str(), g_desktop->window,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (f) {
      chosen = f;
      g_free(f);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

void start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(g_desktop->window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(g_desktop->window, 1, x, y, GDK_CURRENT_TIME);
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_json(message, 0);
  auto parsed = json_value_from_str(text ? text : "null");
  g_free(text);
  JSCContext* context = jsc_value_get_context(message);
  const Json* op = parsed ? parsed->find("op") : nullptr;
  const Json* payload = parsed ? parsed->find("payload") : nullptr;
  static const Json kNull;
  const Json& pl = payload ? *payload : kNull;
  std::string name = op && op->is_string() ? *op->as_string() : "";

  if (name == "qv_call") {
    const Json* cmd = pl.find("cmd");
    const Json* args = pl.find("args");
    if (!cmd || !cmd->is_string() || !args || !g_desktop->bridge) {
      send_reply(reply, context, envelope_error("qv_call 需要 {cmd: 文本, args: JSON}"));
      return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    g_desktop->bridge->qv_call(*cmd->as_string(), *args, [reply, context](CommandAnswer answer) {
      g_idle_add(deliver_reply, new PendingReply{reply, context, answer_envelope_text(answer)});
    });
    return TRUE;
  }
  GtkWindow* w = g_desktop->window;
  if (name == "window.minimize") {
    gtk_window_iconify(w);
  } else if (name == "window.toggle_maximize") {
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
  } else if (name == "window.close") {
    gtk_window_close(w);
  } else if (name == "window.start_dragging") {
    start_dragging();
  } else if (name == "dialog.open") {
    auto chosen = pick_path(pl);
    send_reply(reply, context, envelope_ok(chosen ? Json(*chosen) : Json()));
    return TRUE;
  } else {
    send_reply(reply, context, envelope_error("不允许的操作：" + name));
    return TRUE;
  }
  send_reply(reply, context, envelope_ok(Json()));
  return TRUE;
}

// Keeps the view on the page: no navigation elsewhere, no new windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    const char* uri = webkit_uri_request_get_uri(req);
    if (!uri || g_str_has_prefix(uri, "quarvel://app/")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// ---- window set-up -----------------------------------------------------------

void set_window_icon(std::vector<BilingualText>& pending) {
  int edge = kIconEdge * gtk_widget_get_scale_factor(GTK_WIDGET(g_desktop->window));
  const EmbeddedAsset* asset = resolve_page_file("/favicon.svg");
  std::optional<std::string> svg = asset ? decode_page_file(*asset) : std::nullopt;
  std::string error;
  if (svg) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_set_size(loader, edge, edge);
    GError* err = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg->data()), svg->size(), &err) &&
              gdk_pixbuf_loader_close(loader, &err);
    GdkPixbuf* pix = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pix) {
      gtk_window_set_icon(g_desktop->window, pix);
      std::string n = std::to_string(gdk_pixbuf_get_width(pix));
      pending.push_back(bilingual_text(fill_template("窗口大图标：已从程序文件设上（{}×{}），任务栏按钮用新图标", {n, n}),
                                       fill_template("Window large icon: set from the program file ({}×{}); the "
                                                     "taskbar button uses the new icon",
                                                     {n, n})));
      g_object_unref(loader);
      return;
    }
    error = err ? err->message : "设上以后读回还是空的";
    if (err) g_error_free(err);
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  } else {
    error = "程序文件里读不到图标资源";
  }
  pending.push_back(bilingual_text(fill_template("窗口大图标：没设成（{}），任务栏可能显示旧图标", {error}),
                                   fill_template("Window large icon: not set ({}); the taskbar may show the old icon",
                                                 {error})));
}

// Sizes and places the window in its monitor's work area; true when maximised.
bool place_window() {
  GtkWindow* w = g_desktop->window;
  gtk_widget_realize(GTK_WIDGET(w));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(w)));
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    return false;
  }
  // GDK's work area is in logical pixels already: the scale is applied.
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  int avail_w = work.width - kWorkAreaMargin;
  int avail_h = work.height - kWorkAreaMargin;
  if (avail_w >= kWindowMinWidth && avail_h >= kWindowMinHeight) {
    int width = std::min(avail_w, kWindowWidth);
    int height = std::min(avail_h, kWindowHeight);
    gtk_window_resize(w, width, height);
    gtk_window_move(w, work.x + (work.width - width) / 2, work.y + (work.height - height) / 2);
    return false;
  }
  int min_w = std::max(std::min(avail_w, kWindowMinWidth), kSmallestMinWidth);
  int min_h = std::max(std::min(avail_h, kWindowMinHeight), kSmallestMinHeight);
  GdkGeometry geo{};
  geo.min_width = min_w;
  geo.min_height = min_h;
  gtk_window_set_geometry_hints(w, nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_maximize(w);
  return true;
}

// ---- keeping the window on its monitor -----------------------------------------
// GDK gives the work area and the window's frame in the desktop's logical
// pixels. The window has no decorations of its own, so the frame the window
// manager reports is what the person sees; where the desktop places windows
// itself (Wayland) there is no position to read or set and nothing is done.

Rect to_rect(const GdkRectangle& r) { return Rect{r.x, r.y, r.x + r.width, r.y + r.height}; }

// The window's outer rectangle: the frame the window manager reports once the
// window is shown, the position and size asked for before.
Rect window_frame(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (gw && gtk_widget_get_mapped(GTK_WIDGET(w))) {
    GdkRectangle fe;
    gdk_window_get_frame_extents(gw, &fe);
    return to_rect(fe);
  }
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w, &x, &y);
  gtk_window_get_size(w, &width, &height);
  return Rect{x, y, x + width, y + height};
}

// Lets the window manager answer the requests made so far, within a bound.
void settle_window() {
  gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(g_desktop->window)));
  for (int i = 0; i < 200 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

bool window_minimised();

// Moves (and where needed shrinks) the window so that its frame keeps the
// margin inside its monitor's work area; the description of the correction,
// or none when the window was left alone.
std::optional<std::string> keep_window_on_monitor(GtkWindow* w, int margin) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gw || !display_places_windows(w) || gtk_window_is_maximized(w) || window_minimised()) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(w)), gw);
  if (!monitor) return std::nullopt;
  GdkRectangle wa;
  gdk_monitor_get_workarea(monitor, &wa);
  const Rect work = to_rect(wa);
  const Rect frame = window_frame(w);
  auto target = fit_frame_to_work_area(frame, frame, work, margin);
  if (!target) return std::nullopt;
  int client_w = 0, client_h = 0;
  gtk_window_get_size(w, &client_w, &client_h);
  gtk_window_move(w, target->left, target->top);
  gtk_window_resize(w, std::max(1, client_w - (frame.width() - target->width())),
                    std::max(1, client_h - (frame.height() - target->height())));
  // Second pass, which only moves: the window manager may have placed the
  // frame otherwise than asked (a panel it keeps clear, a size it rounds).
  if (gtk_widget_get_mapped(GTK_WIDGET(w))) settle_window();
  const Rect placed = window_frame(w);
  if (auto [dx, dy] = shift_into_work_area(placed, work); dx != 0 || dy != 0) {
    gtk_window_move(w, placed.left + dx, placed.top + dy);
    if (gtk_widget_get_mapped(GTK_WIDGET(w))) settle_window();
  }
  return adjustment_text(frame, window_frame(w), work);
}

void log_adjustment(std::vector<BilingualText>& pending, const std::optional<std::string>& zh, bool before) {
  if (!zh) return;
  pending.push_back(bilingual_text(fill_template(before ? "显示前校正：{}" : "显示后校正：{}", {*zh}),
                                   fill_template(before ? "Adjusted before showing: {}" : "Adjusted after showing: {}",
                                                 {adjustment_text_en(*zh)})));
}

// Shows the window minimised without the focus; false when the window could
// not be made, and the caller shows it normally.
bool minimize_and_pass_focus(GtkWindow* w) {
  gtk_widget_realize(GTK_WIDGET(w));
  if (!gtk_widget_get_window(GTK_WIDGET(w))) return false;
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_iconify(w);
  gtk_widget_show_all(GTK_WIDGET(w));
  settle_window();
  if (gtk_window_is_active(w)) {
    pass_focus_to_another_program(w);
    settle_window();
  }
  return true;
}

bool window_minimised() {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(g_desktop->window));
  return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
}

// After a start with the session left the window minimised, the first time the
// user brings it up the shell's record is brought in line, once.
void sync_after_hidden_launch() {
  if (!g_desktop->hidden_launch.load()) return;
  if (!gtk_widget_get_visible(GTK_WIDGET(g_desktop->window)) || window_minimised()) return;
  if (!g_desktop->hidden_launch.exchange(false)) return;
  gtk_widget_show(GTK_WIDGET(g_desktop->window));
  if (g_desktop->target)
    g_desktop->target->log_info("window", bilingual_text("开机自启后用户点开了窗口，已同步窗口状态",
                                                         "After a start with the desktop session the user opened the window; "
                                                         "window state synced"));
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer) {
  sync_after_hidden_launch();
  return FALSE;
}
gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer) {
  sync_after_hidden_launch();
  return FALSE;
}

gboolean on_quit_signal(gpointer) {
  // The same road as closing the window.
  mark_instance_closing();
  if (g_desktop && g_desktop->window) gtk_window_close(g_desktop->window);
  return G_SOURCE_REMOVE;
}

// The window is going, however it was closed: a start from now on is told this
// instance is closing, never that its window is there.
void on_window_destroyed(GtkWidget*, gpointer) {
  mark_instance_closing();
  gtk_main_quit();
}

gboolean raise_window(gpointer) {
  if (g_desktop && g_desktop->window) {
    gtk_window_deiconify(g_desktop->window);
    gtk_window_present(g_desktop->window);
  }
  return G_SOURCE_REMOVE;
}

void show_box_now(std::string_view caption, std::string_view text) {
  GtkWidget* dialog = gtk_message_dialog_new(g_desktop ? g_desktop->window : nullptr, GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", std::string(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(caption).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// The warning box from any thread: drawn on the main loop; the caller waits
// until it is closed.
void warning_box(std::string_view caption, std::string_view text) {
  if (!g_desktop || std::this_thread::get_id() == g_desktop->main_thread) {
    show_box_now(caption, text);
    return;
  }
  struct Box {
    std::string caption, text;
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  auto box = std::make_shared<Box>();
  box->caption = caption;
  box->text = text;
  auto* keep = new std::shared_ptr<Box>(box);
  g_idle_add(
      [](gpointer p) -> gboolean {
        std::unique_ptr<std::shared_ptr<Box>> b(static_cast<std::shared_ptr<Box>*>(p));
        show_box_now((*b)->caption, (*b)->text);
        {
          std::lock_guard lk((*b)->mu);
          (*b)->closed = true;
        }
        (*b)->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      keep);
  std::unique_lock lk(box->mu);
  while (!box->closed) box->cv.wait_for(lk, std::chrono::milliseconds(250));
}

}  // namespace

bool desktop_shell_available() { return true; }

void show_desktop_notice(std::string_view text) {
  if (gtk_init_check(nullptr, nullptr)) show_box_now(app_display_name(), text);
}

int run_desktop_shell(const ShellOptions& opts) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("览匣启动失败：没有可用的图形显示（DISPLAY / WAYLAND_DISPLAY）；没有显示时设置 QV_WEB_SHELL=0\n", stderr);
    return kExitShellFailed;
  }
  static Desktop desktop;
  g_desktop = &desktop;
  desktop.main_thread = std::this_thread::get_id();
  set_warning_box_handler(warning_box);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_page_file, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::qv", G_CALLBACK(on_page_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qv", nullptr);

  desktop.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, nullptr));
  g_object_unref(content);
  g_signal_connect(desktop.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  take_drags(GTK_WIDGET(desktop.view));
  WebKitSettings* settings = webkit_web_view_get_settings(desktop.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  desktop.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* w = desktop.window;
  gtk_window_set_title(w, std::string(kWindowTitle).c_str());
  gtk_window_set_decorated(w, FALSE);  // the page draws its own title bar
  gtk_window_set_default_size(w, kWindowWidth, kWindowHeight);
  GdkGeometry geo{};
  geo.min_width = kWindowMinWidth;
  geo.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(w, nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(desktop.view));
  g_signal_connect(w, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
  g_signal_connect(w, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  g_signal_connect(w, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);

  // Set-up, in order: icon, size and place, keep on the monitor, show, keep on
  // the monitor again (the window manager may have placed it), then the core.
  std::vector<BilingualText> pending;
  set_window_icon(pending);
  const bool maximised = place_window();
  if (!maximised) log_adjustment(pending, keep_window_on_monitor(w, kOnMonitorMargin), true);
  if (opts.autostart) {
    if (minimize_and_pass_focus(w)) {
      desktop.hidden_launch.exchange(true);
      bool visible = gtk_widget_get_visible(GTK_WIDGET(w));
      bool minimised = window_minimised();
      bool foreground = gtk_window_is_active(w);
      auto tf = [](bool b) { return b ? "true" : "false"; };
      pending.push_back(bilingual_text(
          fill_template("开机自启：窗口已缩小（可见={}，缩小={}，在最前={}）",
                        {tf(visible), tf(minimised), tf(foreground)}),
          fill_template("Started with the desktop session: window minimized (visible={}, minimized={}, foreground={})",
                        {tf(visible), tf(minimised), tf(foreground)})));
    } else {
      gtk_widget_show_all(GTK_WIDGET(w));
      pending.push_back(bilingual_text("开机自启：缩小显示没成功，改为正常显示",
                                       "Started with the desktop session: could not show minimized, showing normally "
                                       "instead"));
    }
  } else {
    gtk_widget_show_all(GTK_WIDGET(w));
    settle_window();
    if (!maximised) log_adjustment(pending, keep_window_on_monitor(w, kOnMonitorMargin), false);
  }
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);

  desktop.target = open_core_for_shell(opts.start, pending);
  desktop.bridge = std::make_shared<CommandBridge>(desktop.target);
  desktop.target->set_event_sink(push_event);
  finish_setup(*desktop.target, pending);
  set_raise_handler([] { g_idle_add(raise_window, nullptr); });
  // A stop signal (taken by the stop signals' waiter, which marks the instance
  // closing at once) closes the window on the main loop.
  set_stop_action([] { g_idle_add(on_quit_signal, nullptr); });

  webkit_web_view_load_uri(desktop.view, kPageUrl);
  mark_instance_serving();
  gtk_main();
  set_stop_action(nullptr);

  // The window is gone: a start from now on is told this one is closing.
  mark_instance_closing();
  desktop.bridge->stop();
  desktop.target->shutdown();
  set_warning_box_handler(nullptr);
  desktop.view = nullptr;
  desktop.window = nullptr;
  // Dropped here, so only what a stop left behind still holds the core when
  // the process ends.
  desktop.bridge.reset();
  desktop.target.reset();
  return kExitOk;
}

}  // namespace qv::app
