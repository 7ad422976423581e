// The GL renderer probe: a throwaway EGL context without any surface, read and let go.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <glob.h>

#include <cstdlib>
#include <cstring>

#include "core/env.hpp"
#include "platform/render_policy.hpp"

namespace ot::shell {

namespace {

bool has_render_node() {
  glob_t found{};
  const bool any = glob("/dev/dri/renderD*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
  globfree(&found);
  return any;
}

bool has_extension(EGLDisplay display, const char* name) {
  const char* all = eglQueryString(display, EGL_EXTENSIONS);
  if (!all) return false;
  const std::size_t length = std::strlen(name);
  for (const char* at = std::strstr(all, name); at; at = std::strstr(at + 1, name)) {
    if ((at == all || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0')) return true;
  }
  return false;
}

constexpr const char* kToolkitGl = "GDK_GL";
constexpr const char* kGlDrivers = "__EGL_VENDOR_LIBRARY_FILENAMES";

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

GlDriverKeptOut::GlDriverKeptOut()
    : toolkit_gl_(core::env_value(kToolkitGl)), gl_drivers_(core::env_value(kGlDrivers)) {
  setenv(kToolkitGl, "disable", 1);
  setenv(kGlDrivers, "", 1);
  // The dispatch library reads the list at its first call, whenever the engine makes it; made
  // here, the empty list holds for the whole run. With a render node the probe has made that
  // call already, and the driver is in.
  eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
}

GlDriverKeptOut::~GlDriverKeptOut() {
  restore_env(kToolkitGl, toolkit_gl_);
  restore_env(kGlDrivers, gl_drivers_);
}

std::optional<std::string> probe_gl_renderer() {
  // Without a render node every GL driver is a software one; loading one only to hear that
  // would cost the process tens of MiB.
  if (!has_render_node()) return std::nullopt;

  EGLDisplay display = EGL_NO_DISPLAY;
  // The surfaceless platform needs no window system, like the engine's own drawing.
  if (has_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) {
    auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display) {
      display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
  }
  if (display == EGL_NO_DISPLAY) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return std::nullopt;

  std::optional<std::string> renderer;
  EGLConfig config = nullptr;
  EGLint count = 0;
  const EGLint config_attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  if (eglBindAPI(EGL_OPENGL_ES_API) && eglChooseConfig(display, config_attrs, &config, 1, &count) &&
      count > 0) {
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attrs);
    if (context != EGL_NO_CONTEXT) {
      if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) {
          renderer = text;
        }
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      eglDestroyContext(display, context);
    }
  }
  eglTerminate(display);
  eglReleaseThread();
  return renderer;
}

}  // namespace ot::shell
