// desktop_probe: the X side of the desktop benchmark. Starts a terminal and times how long its
// prompt takes to show on screen (and to come back after a command, and in a new window), and
// times keystrokes from the X server to the glyph on screen.
// Reads the screen back itself (XShm for whole-screen scans, small XGetImage reads per key) so
// polling costs well under a millisecond. Run by desktop_bench.js on a private Xvfb.
#define _GNU_SOURCE
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

// The prompt the benchmark's shells draw: a run of cells with this exact background.
static const unsigned long kPromptPixel = 0xFF00FFul;
static const int kPromptCells = 6;

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void sleep_ms(double ms) {
  struct timespec ts = {(time_t)(ms / 1000), (long)((ms - (time_t)(ms / 1000) * 1000) * 1e6)};
  nanosleep(&ts, NULL);
}

static int fail(const char* what) {
  fprintf(stderr, "desktop_probe: %s\n", what);
  return 1;
}

typedef struct {
  long count;
  int x0, y0, x1, y1;
} Box;

// The prompt block's box among the rows from first_row down.
static Box find_prompt(XImage* img, int first_row) {
  Box b = {0, img->width, img->height, -1, -1};
  for (int y = first_row < 0 ? 0 : first_row; y < img->height; y++) {
    const unsigned char* row = (const unsigned char*)img->data + (long)y * img->bytes_per_line;
    for (int x = 0; x < img->width; x++) {
      const unsigned long px = ((const uint32_t*)row)[x] & 0xFFFFFFul;
      if (px != kPromptPixel) continue;
      b.count++;
      if (x < b.x0) b.x0 = x;
      if (y < b.y0) b.y0 = y;
      if (x > b.x1) b.x1 = x;
      if (y > b.y1) b.y1 = y;
    }
  }
  return b;
}

// An image of the whole screen in shared memory, refilled by XShmGetImage.
static XImage* screen_image(Display* dpy, XShmSegmentInfo* shm) {
  const int screen = DefaultScreen(dpy);
  if (!XShmQueryExtension(dpy)) return NULL;
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap,
                                NULL, shm, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen));
  if (!img || img->bits_per_pixel != 32) return NULL;
  shm->shmid = shmget(IPC_PRIVATE, (size_t)img->bytes_per_line * img->height, IPC_CREAT | 0600);
  if (shm->shmid < 0) return NULL;
  shm->shmaddr = img->data = shmat(shm->shmid, NULL, 0);
  shmctl(shm->shmid, IPC_RMID, NULL);
  shm->readOnly = False;
  XShmAttach(dpy, shm);
  XSync(dpy, False);
  return img;
}

// Polls the screen until a prompt block lies wholly below the row `below`: true when one did
// within timeout_ms of start, with its box (read again a moment later, once drawn whole).
static int wait_prompt(Display* dpy, XImage* img, double start, int timeout_ms, int below,
                       double* at, Box* box) {
  for (;;) {
    XShmGetImage(dpy, DefaultRootWindow(dpy), img, 0, 0, AllPlanes);
    *at = now_ms();
    Box b = find_prompt(img, below + 1);
    if (b.count >= 100 && b.x1 - b.x0 >= 2 * kPromptCells) {
      sleep_ms(300);
      XShmGetImage(dpy, DefaultRootWindow(dpy), img, 0, 0, AllPlanes);
      Box settled = find_prompt(img, below + 1);
      *box = settled.count > 0 ? settled : b;
      return 1;
    }
    if (*at - start > timeout_ms) return 0;
    sleep_ms(1);
  }
}

// Starts argv in a session of its own; its pid, or -1.
static pid_t start_program(char** argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The program must not hold our output open: the caller reads it to its end.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
    }
    setsid();
    execvp(argv[0], argv);
    _exit(127);
  }
  return pid;
}

// launch <timeout-ms> <program> [args...]: prints "pid <n>", then "prompt <ms> <x> <y> <w> <h>"
// once the prompt's block is on screen, or "prompt none".
static int launch(Display* dpy, int timeout_ms, char** argv) {
  XShmSegmentInfo shm = {0};
  XImage* img = screen_image(dpy, &shm);
  if (!img) return fail("needs MIT-SHM and a 24/32-bit screen");
  const double start = now_ms();
  const pid_t pid = start_program(argv);
  if (pid < 0) return fail("fork failed");
  printf("pid %d\n", (int)pid);
  fflush(stdout);
  double at;
  Box b;
  if (!wait_prompt(dpy, img, start, timeout_ms, -1, &at, &b)) {
    printf("prompt none\n");
    return 0;
  }
  printf("prompt %.1f %d %d %d %d\n", at - start, b.x0, b.y0, b.x1 - b.x0 + 1, b.y1 - b.y0 + 1);
  return 0;
}

// after <y> <timeout-ms>: prints "ready", then, once a prompt block shows below row y (the
// shell is back after a command), "prompt <ms since ready>", or "prompt none".
static int after(Display* dpy, int below, int timeout_ms) {
  XShmSegmentInfo shm = {0};
  XImage* img = screen_image(dpy, &shm);
  if (!img) return fail("needs MIT-SHM and a 24/32-bit screen");
  printf("ready\n");
  fflush(stdout);
  const double start = now_ms();
  double at;
  Box b;
  if (wait_prompt(dpy, img, start, timeout_ms, below, &at, &b)) {
    printf("prompt %.1f\n", at - start);
  } else {
    printf("prompt none\n");
  }
  return 0;
}

// A chord as xdotool writes it ("ctrl+shift+n"): the modifiers held down around the last key.
static int chord(Display* dpy, const char* text) {
  char copy[128];
  snprintf(copy, sizeof copy, "%s", text);
  KeyCode codes[8];
  int n = 0;
  for (char* part = strtok(copy, "+"); part && n < 8; part = strtok(NULL, "+")) {
    KeySym sym = NoSymbol;
    if (strcmp(part, "ctrl") == 0)
      sym = XK_Control_L;
    else if (strcmp(part, "shift") == 0)
      sym = XK_Shift_L;
    else if (strcmp(part, "alt") == 0)
      sym = XK_Alt_L;
    else if (strcmp(part, "super") == 0)
      sym = XK_Super_L;
    else
      sym = XStringToKeysym(part);
    if (sym == NoSymbol) return 1;
    codes[n++] = XKeysymToKeycode(dpy, sym);
  }
  for (int i = 0; i < n; i++) XTestFakeKeyEvent(dpy, codes[i], True, 0);
  for (int i = n - 1; i >= 0; i--) XTestFakeKeyEvent(dpy, codes[i], False, 0);
  XFlush(dpy);
  return 0;
}

// The prompt's pixels that the screen showed before: a new window's prompt is the block of
// prompt pixels that are not among them.
static unsigned char* prompt_mask(XImage* img) {
  unsigned char* mask = calloc((size_t)img->width * img->height, 1);
  if (!mask) return NULL;
  for (int y = 0; y < img->height; y++) {
    const uint32_t* row = (const uint32_t*)(img->data + (long)y * img->bytes_per_line);
    for (int x = 0; x < img->width; x++)
      mask[(long)y * img->width + x] = (row[x] & 0xFFFFFFul) == kPromptPixel;
  }
  return mask;
}

static Box find_new_prompt(XImage* img, const unsigned char* old) {
  Box b = {0, img->width, img->height, -1, -1};
  for (int y = 0; y < img->height; y++) {
    const uint32_t* row = (const uint32_t*)(img->data + (long)y * img->bytes_per_line);
    for (int x = 0; x < img->width; x++) {
      if ((row[x] & 0xFFFFFFul) != kPromptPixel || old[(long)y * img->width + x]) continue;
      b.count++;
      if (x < b.x0) b.x0 = x;
      if (y < b.y0) b.y0 = y;
      if (x > b.x1) b.x1 = x;
      if (y > b.y1) b.y1 = y;
    }
  }
  return b;
}

// window <timeout-ms> key <chord> | window <timeout-ms> exec <program> [args...]: asks for a new
// window (a key to the focused window, or a start of the program, which hands over to the one
// running) and prints "prompt <ms>" once a prompt block shows where none was, or "prompt none".
static int new_window(Display* dpy, int timeout_ms, char** argv) {
  XShmSegmentInfo shm = {0};
  XImage* img = screen_image(dpy, &shm);
  if (!img) return fail("needs MIT-SHM and a 24/32-bit screen");
  XShmGetImage(dpy, DefaultRootWindow(dpy), img, 0, 0, AllPlanes);
  unsigned char* old = prompt_mask(img);
  if (!old) return fail("out of memory");
  const double start = now_ms();
  if (strcmp(argv[0], "key") == 0) {
    if (chord(dpy, argv[1])) return fail("unknown key");
  } else {
    if (start_program(argv + 1) < 0) return fail("fork failed");
  }
  for (;;) {
    XShmGetImage(dpy, DefaultRootWindow(dpy), img, 0, 0, AllPlanes);
    const double at = now_ms();
    const Box b = find_new_prompt(img, old);
    if (b.count >= 100 && b.x1 - b.x0 >= 2 * kPromptCells) {
      printf("prompt %.1f\n", at - start);
      break;
    }
    if (at - start > timeout_ms) {
      printf("prompt none\n");
      break;
    }
    sleep_ms(1);
  }
  free(old);
  return 0;
}

static void key(Display* dpy, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  XTestFakeKeyEvent(dpy, code, True, 0);
  XTestFakeKeyEvent(dpy, code, False, 0);
  XFlush(dpy);
}

// Backspaces rather than a line-editing chord, which a terminal may bind to a command of its own.
static void erase(Display* dpy, int n) {
  for (int i = 0; i < n; i++) key(dpy, XK_BackSpace);
}

static long changed_pixels(XImage* a, XImage* b) {
  long n = 0;
  for (int y = 0; y < a->height; y++)
    for (int x = 0; x < a->width; x++) n += XGetPixel(a, x, y) != XGetPixel(b, x, y);
  return n;
}

// Gives the keyboard to the top-level window at (x, y), as a click on it would, with the
// pointer there too. 0 when there was one.
static int focus(Display* dpy, int x, int y) {
  const Window root = DefaultRootWindow(dpy);
  int wx, wy;
  Window child = None;
  XTranslateCoordinates(dpy, root, root, x, y, &wx, &wy, &child);
  if (child == None) return 1;
  XTestFakeMotionEvent(dpy, -1, x, y, 0);
  XSetInputFocus(dpy, child, RevertToPointerRoot, CurrentTime);
  XSync(dpy, False);
  return 0;
}

// keys <x> <y> <w> <h> <count>: the prompt block's box from launch. Types "w" into the cells
// after the prompt and its space, one key at a time (erasing them every 20 keys), and prints each
// key's milliseconds until its cell (less the bar cursor's first columns) changed on screen, or -1
// after two seconds.
static int keys(Display* dpy, int px, int py, int pw, int ph, int count) {
  const Window root = DefaultRootWindow(dpy);
  const double cell = (double)pw / kPromptCells;
  const double first = px + pw + cell;
  const int top = py + 1, rows = ph - 2;
  if (cell < 4 || rows < 4) return fail("prompt box too small");

  if (focus(dpy, px + pw / 2, py + ph / 2)) return fail("no window under the prompt");
  sleep_ms(300);

  const int kPerLine = 20;
  for (int i = 0; i < count; i++) {
    const int col = i % kPerLine;
    if (col == 0 && i > 0) {
      erase(dpy, kPerLine);  // the cursor back after the prompt
      sleep_ms(300);
    }
    const int x0 = (int)(first + col * cell) + 3;
    const int x1 = (int)(first + (col + 1) * cell) - 2;
    XImage* before =
        XGetImage(dpy, root, x0, top, (unsigned)(x1 - x0), (unsigned)rows, AllPlanes, ZPixmap);
    if (!before) return fail("screen read failed");
    const double start = now_ms();
    key(dpy, XK_w);
    double took = -1;
    for (;;) {
      XImage* now =
          XGetImage(dpy, root, x0, top, (unsigned)(x1 - x0), (unsigned)rows, AllPlanes, ZPixmap);
      const double at = now_ms();
      const long n = now ? changed_pixels(before, now) : 0;
      if (now) XDestroyImage(now);
      if (n >= 3) {
        took = at - start;
        break;
      }
      if (at - start > 2000) break;
      sleep_ms(0.2);
    }
    XDestroyImage(before);
    printf("key %.2f\n", took);
    fflush(stdout);
    sleep_ms(40 + rand() % 60);  // off the beat of any timer, and the screen settled
  }
  erase(dpy, count % kPerLine == 0 ? kPerLine : count % kPerLine);
  sleep_ms(300);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2)
    return fail(
        "usage: launch <timeout-ms> <program...> | after <y> <timeout-ms> | focus <x> <y> | keys "
        "<x> <y> <w> <h> <n> | window <timeout-ms> key <chord> | window <timeout-ms> exec "
        "<program...>");
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) return fail("cannot open the display");
  int ev, er, major, minor;
  if (!XTestQueryExtension(dpy, &ev, &er, &major, &minor)) return fail("the X server has no XTest");
  if (strcmp(argv[1], "launch") == 0 && argc >= 4) return launch(dpy, atoi(argv[2]), argv + 3);
  if (strcmp(argv[1], "after") == 0 && argc == 4) return after(dpy, atoi(argv[2]), atoi(argv[3]));
  if (strcmp(argv[1], "focus") == 0 && argc == 4) {
    return focus(dpy, atoi(argv[2]), atoi(argv[3])) ? fail("no window there") : 0;
  }
  if (strcmp(argv[1], "window") == 0 && argc >= 5 &&
      (strcmp(argv[3], "key") == 0 || strcmp(argv[3], "exec") == 0)) {
    return new_window(dpy, atoi(argv[2]), argv + 3);
  }
  if (strcmp(argv[1], "keys") == 0 && argc == 7) {
    return keys(dpy, atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]));
  }
  return fail("unknown mode");
}
