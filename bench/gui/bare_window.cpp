// The reference for the idle-window benchmark: a bare Dear ImGui window with
// the same stack (GLFW, OpenGL 3, ImGui's default font) and the same loop as
// the application: wake at least every 120 ms, two frames at once after input.
// Prints "bare.shown window=<X id>" after its first frame and, with
// TOLLGATE_FRAME_STATS set, "bare.frame_stats frames=N mean_ms=M max_ms=X"
// every second, measured as the application measures its own.
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

// Declared by hand with an unsigned long result, matching the X window id printed with %lu below.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);

namespace {
// Atomic because a signal handler sets it; the input counter is only touched by GLFW callbacks on
// the main thread during event processing.
std::atomic<bool> g_stop{false};
int g_input = 0;
void on_stop(int) { g_stop = true; }
void on_cursor(GLFWwindow*, double, double) { ++g_input; }
void on_button(GLFWwindow*, int, int, int) { ++g_input; }
void on_key(GLFWwindow*, int, int, int, int) { ++g_input; }
}  // namespace

int main() {
  std::signal(SIGTERM, on_stop);
  std::signal(SIGINT, on_stop);
  if (glfwInit() == GLFW_FALSE) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  GLFWwindow* window = glfwCreateWindow(420, 720, "Bare ImGui", nullptr, nullptr);
  if (window == nullptr) return 1;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  ImGui::CreateContext();
  // No imgui.ini is read or written, so every run starts from the same layout.
  ImGui::GetIO().IniFilename = nullptr;
  // Set before the ImGui backend is initialised with callback installation on, so the backend
  // chains to these and they keep firing.
  glfwSetCursorPosCallback(window, on_cursor);
  glfwSetMouseButtonCallback(window, on_button);
  glfwSetKeyCallback(window, on_key);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330 core");

  bool shown = false;
  // Number of upcoming frames that poll instead of waiting.
  int fast = 0;
  const bool stats = std::getenv("TOLLGATE_FRAME_STATS") != nullptr;
  using Clock = std::chrono::steady_clock;
  auto since = Clock::now();
  int frames = 0;
  double total_ms = 0, max_ms = 0;
  while (!glfwWindowShouldClose(window) && !g_stop) {
    if (fast > 0) {
      --fast;
      glfwPollEvents();
    } else {
      // Idle: sleeps until an event or 0.12 s, giving at least one frame every 120 ms.
      glfwWaitEventsTimeout(0.12);
    }
    // Timed from the wake-up, so waiting never counts as frame time.
    const auto start = Clock::now();
    if (g_input > 0) {
      // After input, the next two iterations poll, giving two frames at once: input, then a polled
      // frame, another polled frame, then back to waiting.
      fast = 2;
      g_input = 0;
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##bare", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted("Authentication unavailable");
    ImGui::Button("Retry", ImVec2(-1, 48));
    ImGui::End();
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.04f, 0.05f, 0.07f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    if (!shown) {
      shown = true;
      // Printed once, after the first frame has been swapped; the flush makes it visible at once
      // through a pipe.
      std::printf("bare.shown window=%lu\n", glfwGetX11Window(window));
      std::fflush(stdout);
    }
    if (stats) {
      const auto end = Clock::now();
      const double ms = std::chrono::duration<double, std::milli>(end - start).count();
      ++frames;
      total_ms += ms;
      max_ms = std::max(max_ms, ms);
      // A report goes out only at the end of a frame at least one second after the last one, so it
      // can lag by up to one idle wait.
      if (end - since >= std::chrono::seconds(1)) {
        std::printf("bare.frame_stats frames=%d mean_ms=%.4f max_ms=%.4f\n", frames, total_ms / frames, max_ms);
        std::fflush(stdout);
        frames = 0;
        total_ms = max_ms = 0;
        since = end;
      }
    }
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
