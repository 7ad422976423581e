// Another X client for the hot-key tests: x_key_grabber <mods+key> (xdotool spelling,
// "ctrl+alt+k") grabs the combination on the root window in every Caps Lock and Num Lock state,
// prints "held" or "refused" and keeps what it holds until its standard input ends.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool refused = false;

int note_error(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) refused = true;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x_key_grabber <mods+key>\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x_key_grabber: no X display\n");
    return 2;
  }
  unsigned modifiers = 0;
  std::string rest = argv[1];
  for (auto plus = rest.find('+'); plus != std::string::npos; plus = rest.find('+')) {
    const std::string mod = rest.substr(0, plus);
    modifiers |= mod == "ctrl"    ? ControlMask
                 : mod == "alt"   ? Mod1Mask
                 : mod == "super" ? Mod4Mask
                                  : ShiftMask;
    rest.erase(0, plus + 1);
  }
  const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(rest.c_str()));
  if (code == 0) {
    std::fprintf(stderr, "x_key_grabber: no key %s\n", rest.c_str());
    return 2;
  }
  XSetErrorHandler(note_error);
  for (unsigned locks :
       {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
    XGrabKey(display, code, modifiers | locks, DefaultRootWindow(display), False, GrabModeAsync,
             GrabModeAsync);
  }
  XSync(display, False);
  std::printf("%s\n", refused ? "refused" : "held");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
  }
  XCloseDisplay(display);
  return 0;
}
