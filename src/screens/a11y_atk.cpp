// The Linux accessibility bridge: ATK objects published on the desktop's
// accessibility bus by the AT-SPI adaptor (atk-bridge).
//
// One GLib thread owns every ATK object and runs a main loop on a context of
// its own, on which the adaptor talks to the bus; it sleeps in poll() until a
// screen reader asks something or the GUI thread hands over a new list. The
// GUI thread compares each shown frame's list with the one it published last
// (no allocation), and only on a change copies it under the mutex and wakes
// the GLib thread with g_main_context_invoke. There the list is matched
// against the objects (a11y::match): continued entries are updated in place
// (name-changed, state-changed), others added or removed (children-changed),
// and a moved focus raises the focus events. Actions and focus requests from
// the screen reader are queued for the GUI thread, which is woken to apply
// them at its next frame.
#include <atk-bridge.h>
#include <atk/atk.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "infra/log.hpp"
#include "screens/a11y.hpp"

namespace screens::toolkit::a11y {
namespace {

constexpr infra::log::Target kLog{"tollgate::screens::a11y"};

class Tree;

enum class Kind : std::uint8_t { Application, Window, Node };

// The C++ side of one accessible object (GLib thread only).
struct Item {
  Kind kind = Kind::Node;
  AtkObject* object = nullptr;  // one reference, ours
  Item* parent = nullptr;
  std::vector<Item*> children;
  A11yNode node;
  Tree* tree = nullptr;
};

}  // namespace
}  // namespace screens::toolkit::a11y

// ---- the GObject types ----------------------------------------------------------

extern "C" {

struct QvAccessible {
  AtkObject parent_instance;
  screens::toolkit::a11y::Item* item;  // null once the entry is gone
};
struct QvAccessibleClass {
  AtkObjectClass parent_class;
};
// The window: the same, plus the window interface whose signals screen
// readers follow (activate, deactivate).
struct QvFrame {
  QvAccessible parent_instance;
};
struct QvFrameClass {
  QvAccessibleClass parent_class;
};

}  // extern "C"

namespace screens::toolkit::a11y {
namespace {

void component_init(AtkComponentIface* iface);
void action_init(AtkActionIface* iface);

}  // namespace
}  // namespace screens::toolkit::a11y

G_DEFINE_TYPE_WITH_CODE(QvAccessible, qv_accessible, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, screens::toolkit::a11y::component_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, screens::toolkit::a11y::action_init))

G_DEFINE_TYPE_WITH_CODE(QvFrame, qv_frame, qv_accessible_get_type(), G_IMPLEMENT_INTERFACE(ATK_TYPE_WINDOW, nullptr))

namespace screens::toolkit::a11y {
namespace {

Item* item_of(gpointer object) { return reinterpret_cast<QvAccessible*>(object)->item; }

// ---- the tree (GLib thread) ---------------------------------------------------------

class Tree {
 public:
  Tree(std::string title, std::function<void(Request)> request) : title_(std::move(title)), request_(std::move(request)) {}

  void build() {
    app_.kind = Kind::Application;
    app_.tree = this;
    app_.object = make(qv_accessible_get_type(), &app_, ATK_ROLE_APPLICATION, title_);
    window_.kind = Kind::Window;
    window_.tree = this;
    window_.parent = &app_;
    window_.object = make(qv_frame_get_type(), &window_, ATK_ROLE_FRAME, title_);
    atk_object_set_parent(window_.object, app_.object);
    app_.children.push_back(&window_);
  }

  AtkObject* root() const { return app_.object; }
  const WindowState& window_state() const { return state_; }

  void request(Request r) { request_(r); }

  // Brings the objects in line with `nodes` and raises the events.
  void update(const std::vector<A11yNode>& nodes, const WindowState& state) {
    if (state.active != state_.active) {
      state_ = state;
      atk_object_notify_state_change(window_.object, ATK_STATE_ACTIVE, state.active);
      g_signal_emit_by_name(window_.object, state.active ? "activate" : "deactivate");
    }
    state_ = state;

    std::vector<Item*>& old_items = window_.children;
    match(applied_, nodes, matches_, taken_);

    // Removed entries first, from the end, so every index sent is right.
    for (std::size_t j = old_items.size(); j-- > 0;) {
      if (taken_[j]) continue;
      Item* gone = old_items[j];
      old_items.erase(old_items.begin() + static_cast<std::ptrdiff_t>(j));
      g_signal_emit_by_name(window_.object, "children-changed::remove", static_cast<guint>(j), gone->object);
      retire(gone);
    }
    // Then the rest in the new order: survivors updated, newcomers inserted.
    Item* focused = nullptr;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      Item* item = nullptr;
      if (matches_[i] >= 0) {
        item = old_items[kept++];
        refresh(*item, nodes[i]);
      } else {
        item = new Item{Kind::Node, nullptr, &window_, {}, nodes[i], this};
        item->object = make(qv_accessible_get_type(), item, role_of(nodes[i]), nodes[i].label);
        if (!nodes[i].description.empty()) atk_object_set_description(item->object, nodes[i].description.c_str());
        atk_object_set_parent(item->object, window_.object);
        old_items.insert(old_items.begin() + static_cast<std::ptrdiff_t>(i), item);
        ++kept;
        g_signal_emit_by_name(window_.object, "children-changed::add", static_cast<guint>(i), item->object);
      }
      if (item->node.focused) focused = item;
    }
    applied_ = nodes;  // element-wise: the strings keep their buffers
    if (focused != focused_) {
      if (focused_ != nullptr) atk_object_notify_state_change(focused_->object, ATK_STATE_FOCUSED, FALSE);
      focused_ = focused;
      if (focused_ != nullptr) {
        atk_object_notify_state_change(focused_->object, ATK_STATE_FOCUSED, TRUE);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        atk_focus_tracker_notify(focused_->object);
        G_GNUC_END_IGNORE_DEPRECATIONS
      }
    }
  }

  // Everything defunct, before the adaptor goes.
  void clear() {
    for (std::size_t j = window_.children.size(); j-- > 0;) retire(window_.children[j]);
    window_.children.clear();
    applied_.clear();
    focused_ = nullptr;
  }

  void release_roots() {
    for (Item* it : {&window_, &app_}) {
      if (it->object == nullptr) continue;
      reinterpret_cast<QvAccessible*>(it->object)->item = nullptr;
      g_object_unref(it->object);
      it->object = nullptr;
    }
  }

  static AtkRole role_of(const A11yNode& n) {
    switch (n.role) {
      case Role::Button: return ATK_ROLE_PUSH_BUTTON;
      case Role::Switch: return ATK_ROLE_TOGGLE_BUTTON;
      case Role::Link: return ATK_ROLE_LINK;
      case Role::ComboBox: return ATK_ROLE_COMBO_BOX;
      case Role::ListItem: return ATK_ROLE_LIST_ITEM;
      case Role::Heading: return ATK_ROLE_HEADING;
      case Role::Text: return ATK_ROLE_LABEL;
      case Role::Image: return ATK_ROLE_IMAGE;
      case Role::Spinner: return ATK_ROLE_PROGRESS_BAR;
      case Role::ProgressBar: return ATK_ROLE_PROGRESS_BAR;
      case Role::Tooltip: return ATK_ROLE_TOOL_TIP;
    }
    return ATK_ROLE_UNKNOWN;
  }

  // The states of an entry as a bit set (every ATK state is below 64).
  std::uint64_t states(const Item& it) const {
    std::uint64_t s = 0;
    const auto set = [&s](AtkStateType t) { s |= std::uint64_t{1} << static_cast<unsigned>(t); };
    switch (it.kind) {
      case Kind::Application:
        break;
      case Kind::Window:
        set(ATK_STATE_ENABLED);
        set(ATK_STATE_SENSITIVE);
        set(ATK_STATE_VISIBLE);
        set(ATK_STATE_SHOWING);
        set(ATK_STATE_RESIZABLE);
        set(ATK_STATE_FOCUSABLE);
        if (state_.active) set(ATK_STATE_ACTIVE);
        break;
      case Kind::Node: {
        const A11yNode& n = it.node;
        set(ATK_STATE_VISIBLE);
        set(ATK_STATE_SHOWING);
        if (n.enabled) {
          set(ATK_STATE_ENABLED);
          set(ATK_STATE_SENSITIVE);
        }
        if (n.interactive && n.enabled) set(ATK_STATE_FOCUSABLE);
        if (n.focused) set(ATK_STATE_FOCUSED);
        if (n.role == Role::Switch) {
          set(ATK_STATE_CHECKABLE);
          if (n.checked.value_or(false)) set(ATK_STATE_CHECKED);
        }
        if (n.role == Role::Button && n.checked) {  // a section that opens and closes
          set(ATK_STATE_EXPANDABLE);
          if (*n.checked) set(ATK_STATE_EXPANDED);
        }
        if (n.role == Role::ListItem && n.checked) {
          set(ATK_STATE_SELECTABLE);
          if (*n.checked) set(ATK_STATE_SELECTED);
        }
        if (n.role == Role::Spinner) {
          set(ATK_STATE_BUSY);
          set(ATK_STATE_INDETERMINATE);
        }
        if (n.role == Role::Text || n.role == Role::Heading) set(ATK_STATE_MULTI_LINE);
        break;
      }
    }
    return s;
  }

 private:
  static AtkObject* make(GType type, Item* item, AtkRole role, const std::string& name) {
    auto* object = ATK_OBJECT(g_object_new(type, nullptr));
    reinterpret_cast<QvAccessible*>(object)->item = item;
    atk_object_set_role(object, role);
    atk_object_set_name(object, name.c_str());
    return object;
  }

  void refresh(Item& item, const A11yNode& n) {
    const std::uint64_t was = states(item);
    const bool renamed = item.node.label != n.label;
    const bool redescribed = item.node.description != n.description;
    item.node = n;
    if (renamed) atk_object_set_name(item.object, n.label.c_str());
    if (redescribed) atk_object_set_description(item.object, n.description.c_str());
    const std::uint64_t now = states(item);
    for (unsigned t = 0; t < 64; ++t) {
      const std::uint64_t bit = std::uint64_t{1} << t;
      if (t == ATK_STATE_FOCUSED) continue;  // raised once all entries are in place
      if ((was ^ now) & bit) {
        atk_object_notify_state_change(item.object, static_cast<AtkState>(t), (now & bit) != 0);
      }
    }
  }

  void retire(Item* item) {
    if (item == focused_) focused_ = nullptr;
    reinterpret_cast<QvAccessible*>(item->object)->item = nullptr;
    atk_object_notify_state_change(item->object, ATK_STATE_DEFUNCT, TRUE);
    g_object_unref(item->object);
    delete item;
  }

  std::string title_;
  std::function<void(Request)> request_;
  Item app_;
  Item window_;
  Item* focused_ = nullptr;
  WindowState state_;
  std::vector<A11yNode> applied_;  // the list the objects show, in their order
  std::vector<int> matches_;
  std::vector<char> taken_;
};

// ---- AtkObject -----------------------------------------------------------------

gint n_children(AtkObject* object) {
  const Item* it = item_of(object);
  return it != nullptr ? static_cast<gint>(it->children.size()) : 0;
}

AtkObject* ref_child(AtkObject* object, gint i) {
  const Item* it = item_of(object);
  if (it == nullptr || i < 0 || static_cast<std::size_t>(i) >= it->children.size()) return nullptr;
  return ATK_OBJECT(g_object_ref(it->children[static_cast<std::size_t>(i)]->object));
}

gint index_in_parent(AtkObject* object) {
  const Item* it = item_of(object);
  if (it == nullptr || it->parent == nullptr) return -1;
  const auto& siblings = it->parent->children;
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i] == it) return static_cast<gint>(i);
  }
  return -1;
}

AtkStateSet* ref_state_set(AtkObject* object) {
  AtkStateSet* set = ATK_OBJECT_CLASS(qv_accessible_parent_class)->ref_state_set(object);
  const Item* it = item_of(object);
  if (it == nullptr) {
    atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
    return set;
  }
  const std::uint64_t s = it->tree->states(*it);
  for (unsigned t = 0; t < 64; ++t) {
    if (s & (std::uint64_t{1} << t)) atk_state_set_add_state(set, static_cast<AtkStateType>(t));
  }
  return set;
}

// ---- AtkComponent ------------------------------------------------------------------

void get_extents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType coords) {
  *x = *y = *width = *height = 0;
  const Item* it = item_of(component);
  if (it == nullptr || it->kind == Kind::Application) return;
  const ImRect screen = it->tree->window_state().screen;
  ImRect r = it->kind == Kind::Window ? ImRect(0, 0, screen.GetWidth(), screen.GetHeight()) : it->node.rect;
  // Entries are in window coordinates; the window's parent is the desktop.
  if (coords == ATK_XY_SCREEN || it->kind == Kind::Window) {
    r.Translate(screen.Min);
  }
  *x = static_cast<gint>(std::lround(r.Min.x));
  *y = static_cast<gint>(std::lround(r.Min.y));
  *width = static_cast<gint>(std::lround(r.GetWidth()));
  *height = static_cast<gint>(std::lround(r.GetHeight()));
}

gboolean grab_focus(AtkComponent* component) {
  Item* it = item_of(component);
  if (it == nullptr || it->kind == Kind::Application) return FALSE;
  if (it->kind == Kind::Window) {
    it->tree->request({Request::Kind::Focus, 0});
    return TRUE;
  }
  if (!it->node.interactive || !it->node.enabled) return FALSE;
  it->tree->request({Request::Kind::Focus, it->node.id});
  return TRUE;
}

AtkLayer get_layer(AtkComponent* component) {
  const Item* it = item_of(component);
  return it != nullptr && it->kind == Kind::Window ? ATK_LAYER_WINDOW : ATK_LAYER_WIDGET;
}

// ---- AtkAction ------------------------------------------------------------------------

gint n_actions(AtkAction* action) {
  const Item* it = item_of(action);
  return it != nullptr && it->kind == Kind::Node && is_control(it->node) ? 1 : 0;
}

const gchar* action_name_of(AtkAction* action, gint i) {
  const Item* it = item_of(action);
  if (i != 0 || it == nullptr || it->kind != Kind::Node || !is_control(it->node)) return nullptr;
  return action_name(it->node) == "toggle" ? "toggle" : "click";
}

gboolean do_action(AtkAction* action, gint i) {
  Item* it = item_of(action);
  if (i != 0 || it == nullptr || it->kind != Kind::Node || !is_control(it->node) || !it->node.enabled) {
    return FALSE;
  }
  it->tree->request({Request::Kind::Activate, it->node.id});
  return TRUE;
}

void component_init(AtkComponentIface* iface) {
  iface->get_extents = get_extents;
  iface->grab_focus = grab_focus;
  iface->get_layer = get_layer;
}

void action_init(AtkActionIface* iface) {
  iface->get_n_actions = n_actions;
  iface->get_name = action_name_of;
  iface->get_localized_name = action_name_of;
  iface->do_action = do_action;
}

// ---- AtkUtil: our application is the root --------------------------------------------

AtkObject* g_root = nullptr;

AtkObject* util_root() { return g_root; }
const gchar* util_toolkit_name() { return "Quorvelink"; }
const gchar* util_toolkit_version() { return "1"; }

// ---- the bridge ------------------------------------------------------------------------

// A session bus is where the accessibility bus is found. Without one,
// libdbus would start a bus of its own (autolaunch): look first.
bool session_bus_reachable() {
  for (const char* name : {"AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st{};
  return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// State shared by the GUI thread and the GLib thread; the thread keeps it
// alive on its own if the window closes while the thread still works.
struct Shared {
  std::function<void()> wake;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::unique_ptr<Tree> tree;

  std::mutex mu;
  std::condition_variable done_cv;
  std::vector<A11yNode> pending;  // the newest list, waiting for the GLib thread
  WindowState pending_window;
  bool update_scheduled = false;
  std::vector<Request> requests;
  bool done = false;  // the GLib thread has finished
  std::atomic<bool> has_requests{false};
  std::atomic<bool> usable{true};  // false once the bus proved unreachable

  // GLib thread only.
  std::vector<A11yNode> current;
  WindowState current_window;

  ~Shared() {
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
  }
};

gboolean apply_pending(gpointer data) {
  auto* s = static_cast<Shared*>(data);
  {
    std::lock_guard lock(s->mu);
    if (!s->update_scheduled) return G_SOURCE_REMOVE;  // taken already
    s->current.swap(s->pending);
    s->current_window = s->pending_window;
    s->update_scheduled = false;
  }
  if (s->tree) s->tree->update(s->current, s->current_window);
  return G_SOURCE_REMOVE;
}

gboolean stop_loop(gpointer data) {
  auto* s = static_cast<Shared*>(data);
  if (s->tree) {
    // The adaptor's own clean-up is left out: it removes its sources from
    // the default context, where they are not, and the registry notices the
    // process leaving the bus anyway.
    s->tree->clear();
    s->tree->release_roots();
    s->tree.reset();
    g_root = nullptr;
  }
  g_main_loop_quit(s->loop);
  return G_SOURCE_REMOVE;
}

void collect_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
  auto* text = static_cast<std::string*>(data);
  if (!text->empty()) *text += "; ";
  *text += message != nullptr ? message : "";
}

void run_thread(std::shared_ptr<Shared> s, std::string title) {
  g_main_context_push_thread_default(s->context);
  s->tree = std::make_unique<Tree>(std::move(title), [raw = s.get()](Request r) {
    {
      std::lock_guard lock(raw->mu);
      raw->requests.push_back(r);
    }
    raw->has_requests.store(true, std::memory_order_release);
    raw->wake();
  });
  s->tree->build();
  g_root = s->tree->root();
  auto* util = static_cast<AtkUtilClass*>(g_type_class_ref(ATK_TYPE_UTIL));
  util->get_root = util_root;
  util->get_toolkit_name = util_toolkit_name;
  util->get_toolkit_version = util_toolkit_version;
  g_type_class_unref(util);

  // The adaptor reports a missing bus as GLib warnings: they go into the one
  // log line that says why the window is not exposed.
  std::string warnings;
  const guint handler = g_log_set_handler(
      nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_MESSAGE),
      collect_warning, &warnings);
  const int rc = atk_bridge_adaptor_init(nullptr, nullptr);
  g_log_remove_handler(nullptr, handler);
  if (rc != 0) {
    s->usable.store(false);
    kLog.debug("a11y.unavailable: no accessibility bus; screen readers cannot see the window",
               {{"reason", warnings.empty() ? std::string("the accessibility bridge did not start") : warnings}});
    s->tree->release_roots();
    s->tree.reset();
    g_root = nullptr;
  } else {
    atk_bridge_set_event_context(s->context);
    kLog.debug("a11y.ready");
    apply_pending(s.get());
    g_main_loop_run(s->loop);
  }
  g_main_context_pop_thread_default(s->context);
  std::lock_guard lock(s->mu);
  s->done = true;
  s->done_cv.notify_all();
}

class AtkBridge final : public Bridge {
 public:
  AtkBridge(std::string_view title, std::function<void()> wake) : s_(std::make_shared<Shared>()) {
    s_->wake = std::move(wake);
    s_->context = g_main_context_new();
    s_->loop = g_main_loop_new(s_->context, FALSE);
    thread_ = std::thread(run_thread, s_, std::string(title));
  }

  ~AtkBridge() override {
    if (s_->usable.load()) g_main_context_invoke(s_->context, stop_loop, s_.get());
    std::unique_lock lock(s_->mu);
    // The thread may be stuck in a bus call that never returns: it is let
    // go (it owns its state) rather than holding up the window's exit.
    if (s_->done_cv.wait_for(lock, std::chrono::seconds(2), [&] { return s_->done; })) {
      lock.unlock();
      thread_.join();
    } else {
      lock.unlock();
      kLog.debug("a11y: the bridge thread did not stop in time");
      thread_.detach();
    }
  }

  void publish(const std::vector<A11yNode>& nodes, const WindowState& window) override {
    if (!s_->usable.load(std::memory_order_relaxed)) return;
    if (published_once_ && nodes == last_ && window == last_window_) return;
    published_once_ = true;
    last_.assign(nodes.begin(), nodes.end());
    last_window_ = window;
    bool schedule = false;
    {
      std::lock_guard lock(s_->mu);
      s_->pending.assign(nodes.begin(), nodes.end());
      s_->pending_window = window;
      schedule = !s_->update_scheduled;
      s_->update_scheduled = true;
    }
    if (schedule) g_main_context_invoke(s_->context, apply_pending, s_.get());
  }

  void take_requests(std::vector<Request>& out) override {
    if (!s_->has_requests.load(std::memory_order_acquire)) return;
    std::lock_guard lock(s_->mu);
    out.insert(out.end(), s_->requests.begin(), s_->requests.end());
    s_->requests.clear();
    s_->has_requests.store(false, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<Shared> s_;
  std::thread thread_;
  std::vector<A11yNode> last_;
  WindowState last_window_;
  bool published_once_ = false;
};

}  // namespace

std::unique_ptr<Bridge> start(std::string_view title, std::function<void()> wake) {
  const char* off = std::getenv("NO_AT_BRIDGE");
  if (off != nullptr && std::string_view(off) == "1") {
    kLog.debug("a11y.unavailable: NO_AT_BRIDGE=1; screen readers cannot see the window");
    return nullptr;
  }
  if (!session_bus_reachable()) {
    kLog.debug("a11y.unavailable: no session bus; screen readers cannot see the window");
    return nullptr;
  }
  return std::make_unique<AtkBridge>(title, std::move(wake));
}

}  // namespace screens::toolkit::a11y

// ---- class set-up (the names the type macros expect) -------------------------------

static void qv_accessible_class_init(QvAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_n_children = screens::toolkit::a11y::n_children;
  atk->ref_child = screens::toolkit::a11y::ref_child;
  atk->get_index_in_parent = screens::toolkit::a11y::index_in_parent;
  atk->ref_state_set = screens::toolkit::a11y::ref_state_set;
}

static void qv_accessible_init(QvAccessible* self) { self->item = nullptr; }

static void qv_frame_class_init(QvFrameClass*) {}

static void qv_frame_init(QvFrame*) {}
