#include "screens/native.hpp"

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <stb_image.h>  // the implementation is Debian's libstb

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "infra/log.hpp"
#include "screens/a11y.hpp"

namespace screens::toolkit {

namespace {

// The X11 window id, for tools that look at the window (0 elsewhere). Declared
// here rather than through glfw3native.h, which needs the X extension headers.
#if defined(__linux__)
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);  // NOLINT: GLFW's own name
std::uint64_t native_window_id(GLFWwindow* window) { return glfwGetX11Window(window); }
#else
std::uint64_t native_window_id(GLFWwindow*) { return 0; }
#endif

constexpr infra::log::Target kLog{"tollgate::screens::toolkit"};

using Clock = std::chrono::steady_clock;
const Clock::time_point g_process_start = Clock::now();

// Frame times for the benchmark (kFrameStatsEnv); off unless asked for.
class FrameStats {
 public:
  FrameStats() {
    const char* v = std::getenv(kFrameStatsEnv);
    on_ = v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }
  void add(Clock::time_point start, Clock::time_point end) {
    if (!on_) return;
    const double ms = std::chrono::duration<double, std::milli>(end - start).count();
    ++frames_;
    total_ms_ += ms;
    max_ms_ = std::max(max_ms_, ms);
    if (end - since_ < std::chrono::seconds(1)) return;
    kLog.info("frame.stats", {{"frames", frames_}, {"mean_ms", total_ms_ / frames_}, {"max_ms", max_ms_}});
    frames_ = 0;
    total_ms_ = max_ms_ = 0;
    since_ = end;
  }

 private:
  bool on_ = false;
  int frames_ = 0;
  double total_ms_ = 0, max_ms_ = 0;
  Clock::time_point since_ = Clock::now();
};

std::string g_glfw_error;
std::atomic<bool> g_stop{false};

// Input since the last frame, and other reasons to draw at once.
struct LoopState {
  int input_events = 0;
  a11y::WindowState window;  // for the accessibility bridge
  bool damaged = false;
  bool scale_changed = false;
  std::vector<int> pressed;  // keys pressed since the last frame
  std::vector<int> tapped;   // keys held down for one frame after a quick tap
};
LoopState g_loop;

void on_glfw_error(int code, const char* text) {
  g_glfw_error = text != nullptr ? text : "unknown error";
  kLog.debug("glfw error", {{"code", code}, {"error", g_glfw_error}});
}

void on_stop_signal(int) { g_stop.store(true, std::memory_order_relaxed); }

// Ours are installed first; the ImGui back-end keeps and chains them.
void cb_focus(GLFWwindow*, int focused) {
  ++g_loop.input_events;
  g_loop.window.active = focused == GLFW_TRUE;
}
void cb_position(GLFWwindow*, int x, int y) {
  const ImVec2 size = g_loop.window.screen.GetSize();
  g_loop.window.screen = ImRect(static_cast<float>(x), static_cast<float>(y), static_cast<float>(x) + size.x,
                                static_cast<float>(y) + size.y);
}
void cb_size(GLFWwindow*, int w, int h) {
  g_loop.window.screen.Max = ImVec2(g_loop.window.screen.Min.x + static_cast<float>(w),
                                    g_loop.window.screen.Min.y + static_cast<float>(h));
}
void cb_enter(GLFWwindow*, int) { ++g_loop.input_events; }
void cb_cursor(GLFWwindow*, double, double) { ++g_loop.input_events; }
void cb_button(GLFWwindow*, int, int, int) { ++g_loop.input_events; }
void cb_scroll(GLFWwindow*, double, double) { ++g_loop.input_events; }
void cb_key(GLFWwindow*, int key, int, int action, int) {
  ++g_loop.input_events;
  if (action == GLFW_PRESS && key >= 0) g_loop.pressed.push_back(key);
}

// ImGui 1.86 keeps keys as up/down state: a key pressed and released between
// two frames would never be seen down. Such a key is held down for one frame.
void apply_key_taps(GLFWwindow* window) {
  ImGuiIO& io = ImGui::GetIO();
  const int count = static_cast<int>(IM_ARRAYSIZE(io.KeysDown));
  for (int key : g_loop.tapped) io.KeysDown[key] = glfwGetKey(window, key) == GLFW_PRESS;
  g_loop.tapped.clear();
  for (int key : g_loop.pressed) {
    if (key < count && !io.KeysDown[key]) {
      io.KeysDown[key] = true;
      g_loop.tapped.push_back(key);
    }
  }
  g_loop.pressed.clear();
  io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
  io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
  io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
  io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
}
void cb_char(GLFWwindow*, unsigned int) { ++g_loop.input_events; }
void cb_refresh(GLFWwindow*) { g_loop.damaged = true; }
void cb_framebuffer(GLFWwindow*, int, int) { g_loop.damaged = true; }
void cb_scale(GLFWwindow*, float, float) { g_loop.scale_changed = true; }

ImTextureID upload_rgba(const std::uint8_t* pixels, int width, int height) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(tex));
}

float content_scale(GLFWwindow* window) {
  float xs = 1, ys = 1;
  glfwGetWindowContentScale(window, &xs, &ys);
  return xs > 0 ? xs : 1;
}

WindowInfo query_window(GLFWwindow* window) {
  WindowInfo info;
  int x = 0, y = 0, w = 0, h = 0;
  glfwGetWindowPos(window, &x, &y);
  glfwGetWindowSize(window, &w, &h);
  info.inner = ImRect(static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + w),
                      static_cast<float>(y + h));
  int left = 0, top = 0, right = 0, bottom = 0;
  glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
  info.outer = ImRect(static_cast<float>(x - left), static_cast<float>(y - top),
                      static_cast<float>(x + w + right), static_cast<float>(y + h + bottom));
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
    if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) {
      info.monitor_size = ImVec2(static_cast<float>(mode->width), static_cast<float>(mode->height));
    }
  }
  return info;
}

void set_icon(GLFWwindow* window, std::span<const std::uint8_t> png) {
  if (png.empty()) return;
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
  if (pixels == nullptr) {
    kLog.error("window icon could not be decoded");
    return;
  }
  GLFWimage image{w, h, pixels};
  glfwSetWindowIcon(window, 1, &image);
  stbi_image_free(pixels);
}

GLFWwindow* create_window(const WindowOptions& options, const std::string& app_name, std::string& glsl) {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown once placed
  glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, app_name.c_str());
  const int width = static_cast<int>(options.inner_size.x);
  const int height = static_cast<int>(options.inner_size.y);
  // OpenGL 3.3 core first, then 3.0 for older drivers.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  if (GLFWwindow* w = glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr)) {
    glsl = "#version 330 core";
    return w;
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_ANY_PROFILE);
  glsl = "#version 130";
  return glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr);
}

void set_limits(GLFWwindow* window, ImVec2 min_inner_size, float scale) {
  glfwSetWindowSizeLimits(window, static_cast<int>(std::lround(min_inner_size.x * scale)),
                          static_cast<int>(std::lround(min_inner_size.y * scale)), GLFW_DONT_CARE, GLFW_DONT_CARE);
}

void centre_window(GLFWwindow* window) {
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  if (monitor == nullptr) return;
  const GLFWvidmode* mode = glfwGetVideoMode(monitor);
  if (mode == nullptr) return;
  int mx = 0, my = 0;
  glfwGetMonitorPos(monitor, &mx, &my);
  int w = 0, h = 0;
  glfwGetWindowSize(window, &w, &h);
  // Centred, but never above the top of the work area: a window taller than
  // the monitor keeps its title bar reachable (and is then fitted to it).
  int ax = 0, ay = 0, aw = 0, ah = 0;
  glfwGetMonitorWorkarea(monitor, &ax, &ay, &aw, &ah);
  glfwSetWindowPos(window, mx + (mode->width - w) / 2, std::max(ay, my + (mode->height - h) / 2));
}

// FNV-1a over everything that decides the picture: vertices, indices,
// commands (clip rectangles, textures, ranges) and the framebuffer size.
std::uint64_t hash_draw_data(const ImDrawData* data, int width, int height) {
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&h](const void* bytes, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(&width, sizeof width);
  mix(&height, sizeof height);
  if (data == nullptr) return h;
  for (int i = 0; i < data->CmdListsCount; ++i) {
    const ImDrawList* list = data->CmdLists[i];
    mix(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.size_in_bytes()));
    mix(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.size_in_bytes()));
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      mix(&cmd.ClipRect, sizeof cmd.ClipRect);
      mix(&cmd.TextureId, sizeof cmd.TextureId);
      mix(&cmd.VtxOffset, sizeof cmd.VtxOffset);
      mix(&cmd.IdxOffset, sizeof cmd.IdxOffset);
      mix(&cmd.ElemCount, sizeof cmd.ElemCount);
      const bool callback = cmd.UserCallback != nullptr;
      mix(&callback, sizeof callback);
    }
  }
  return h;
}

void upload_fonts() {
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
  ImGui::GetIO().Fonts->ClearTexData();  // the GPU has its copy
}

}  // namespace

std::expected<void, std::string> run_native(std::string_view app_name_view, const WindowOptions& options,
                                            const CreateApp& create) {
  const std::string app_name(app_name_view);
  glfwSetErrorCallback(on_glfw_error);
  if (glfwInit() == GLFW_FALSE) {
    return std::unexpected("could not start the window system: " +
                           (g_glfw_error.empty() ? std::string("no display") : g_glfw_error));
  }
  std::string glsl;
  GLFWwindow* window = create_window(options, app_name, glsl);
  if (window == nullptr) {
    std::string error = "could not open the window: " + g_glfw_error;
    glfwTerminate();
    return std::unexpected(std::move(error));
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  float scale = content_scale(window);
  set_limits(window, options.min_inner_size, scale);
  if (options.centred) centre_window(window);
  set_icon(window, options.icon_png);

  g_stop.store(false);
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction old_term{}, old_int{};
  sigaction(SIGTERM, &action, &old_term);
  sigaction(SIGINT, &action, &old_int);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Our panels keep no layout worth saving, so nothing is written to disk.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;

  glfwSetWindowFocusCallback(window, cb_focus);
  glfwSetCursorEnterCallback(window, cb_enter);
  glfwSetCursorPosCallback(window, cb_cursor);
  glfwSetMouseButtonCallback(window, cb_button);
  glfwSetScrollCallback(window, cb_scroll);
  glfwSetKeyCallback(window, cb_key);
  glfwSetCharCallback(window, cb_char);
  glfwSetWindowRefreshCallback(window, cb_refresh);
  glfwSetFramebufferSizeCallback(window, cb_framebuffer);
  glfwSetWindowContentScaleCallback(window, cb_scale);
  glfwSetWindowPosCallback(window, cb_position);
  glfwSetWindowSizeCallback(window, cb_size);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init(glsl.c_str());

  auto ui = std::make_unique<Ui>();
  ui->set_scale(scale);
  ui->set_backend(Backend{
      .upload_texture = upload_rgba,
      .query_window = [window] { return query_window(window); },
      .set_inner_size =
          [window](ImVec2 p) {
            glfwSetWindowSize(window, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
          },
      .set_outer_position =
          [window](ImVec2 p) {
            int left = 0, top = 0, right = 0, bottom = 0;
            glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
            glfwSetWindowPos(window, static_cast<int>(std::lround(p.x)) + left,
                             static_cast<int>(std::lround(p.y)) + top);
          },
  });

  glfwShowWindow(window);
  std::unique_ptr<App> app = create(*ui);
  // The creation hook installed the fonts: build them before the back-end
  // uploads the atlas with its other device objects.
  ui->fonts().rebuild_if_needed(scale);
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  io.Fonts->ClearTexData();

  // The accessibility bridge starts once the first frame is up.
  std::unique_ptr<a11y::Bridge> bridge;
  std::vector<a11y::Request> requests;

  bool shown = false;
  bool must_present = true;
  std::uint64_t last_drawn = 0;
  int fast_frames = 1;
  FrameStats stats;
  while (!glfwWindowShouldClose(window) && !g_stop.load(std::memory_order_relaxed)) {
    const auto delay = ui->take_repaint_delay();
    if (fast_frames > 0 || g_loop.damaged || (delay && *delay <= Clock::duration::zero())) {
      glfwPollEvents();
    } else {
      // Nobody asked for a frame: still wake now and then to notice a stop signal.
      const double seconds = delay ? std::chrono::duration<double>(*delay).count() : 0.5;
      glfwWaitEventsTimeout(seconds);
    }
    const auto frame_start = Clock::now();
    if (fast_frames > 0) --fast_frames;
    // ImGui 1.86 reads input as state once per frame: after any input draw two
    // frames at once, so a press and its release are each seen promptly.
    if (g_loop.input_events > 0) {
      fast_frames = 2;
      g_loop.input_events = 0;
    }
    if (g_loop.damaged) must_present = true;
    g_loop.damaged = false;
    if (g_loop.scale_changed) {
      g_loop.scale_changed = false;
      const float now = content_scale(window);
      if (now != scale) {
        scale = now;
        ui->set_scale(scale);
        set_limits(window, options.min_inner_size, scale);
        if (ui->restyle) ui->restyle(*ui);
      }
    }
    if (ui->fonts().rebuild_if_needed(scale)) {
      upload_fonts();
      must_present = true;
    }

    apply_key_taps(window);
    if (bridge) {
      bridge->take_requests(requests);
      for (const a11y::Request& r : requests) {
        if (r.kind == a11y::Request::Kind::Activate) {
          ui->activate(r.id);
        } else {
          glfwFocusWindow(window);
          ui->focus_control(r.id);
        }
      }
      requests.clear();
    }
    for (int pass = 0;; ++pass) {
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      ImGui::NewFrame();
      ui->begin_pass();
      app->ui(*ui);
      if (!ui->end_pass(pass == 0)) break;
      ImGui::EndFrame();  // thrown away: nothing of it reaches the screen
    }
    ImGui::Render();
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(window, &fw, &fh);
    // A frame that draws exactly what is on screen is not drawn again (the
    // idle window repaints every 120 ms); damage, a resize or new fonts
    // always draw.
    const std::uint64_t drawn = hash_draw_data(ImGui::GetDrawData(), fw, fh);
    const bool reads_back = app->reads_back();
    if (!shown || must_present || drawn != last_drawn || reads_back) {
      glViewport(0, 0, fw, fh);
      const ImVec4 clear = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
      glClearColor(clear.x, clear.y, clear.z, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      if (reads_back) app->drawn(fw, fh);
      glfwSwapBuffers(window);
      last_drawn = drawn;
      must_present = false;
    }
    if (!shown || ui->tracing()) {
      // A round trip to the X server: once it returns, the server has the
      // picture, so whoever reads the events below can look at the window.
      glfwGetWindowAttrib(window, GLFW_FOCUSED);
    }
    ui->presented();
    stats.add(frame_start, Clock::now());
    if (bridge) bridge->publish(ui->accessibility_nodes(), g_loop.window);

    if (!shown) {
      shown = true;
      int w = 0, h = 0;
      glfwGetWindowSize(window, &w, &h);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - g_process_start).count();
      kLog.info("window.shown", {{"window", native_window_id(window)},
                                 {"width", w},
                                 {"height", h},
                                 {"scale", static_cast<double>(scale)},
                                 {"ms", std::lround(ms)}});
      int x = 0, y = 0;
      glfwGetWindowPos(window, &x, &y);
      g_loop.window.screen = ImRect(static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + w),
                                    static_cast<float>(y + h));
      g_loop.window.active = glfwGetWindowAttrib(window, GLFW_FOCUSED) == GLFW_TRUE;
      bridge = a11y::start(options.title, [] { glfwPostEmptyEvent(); });
      if (bridge) bridge->publish(ui->accessibility_nodes(), g_loop.window);
    }
  }

  bridge.reset();  // before the window goes: no request can wake it any more
  app->on_exit();
  app.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  ui.reset();
  glfwDestroyWindow(window);
  glfwTerminate();
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  kLog.debug("window closed");
  return {};
}

}  // namespace screens::toolkit
