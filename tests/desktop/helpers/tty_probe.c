/* Runs inside a terminal emulator (xterm -e tty_probe) and records what the
 * terminal sends for the keys it receives, for the desktop tests.
 *
 * The test talks to it through two inherited descriptors: commands arrive on
 * descriptor 3, answers leave on descriptor 4, one line each, in the protocol
 * of text_probe: "ready <xid>" (the terminal's window, from $WINDOWID) once
 * running, "focus" when the terminal gains the keyboard focus (its focus
 * reports are turned on), "text" answers "text <hex>" with what was typed
 * (UTF-8, a Return read as a line feed), "clear" answers "cleared", "quit"
 * ends it. The terminal is put in non-canonical mode without echo, so every
 * byte arrives as it is typed. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static char text[1 << 16];
static size_t text_len;

static void say(const char *s) {
  size_t n = strlen(s);
  while (n > 0) {
    ssize_t w = write(4, s, n);
    if (w <= 0) exit(1);
    s += w;
    n -= (size_t)w;
  }
  if (write(4, "\n", 1) != 1) exit(1);
}

/* Bytes from the terminal; focus reports (ESC [ I, ESC [ O) are taken out. */
static void take(const char *buf, size_t n) {
  static char esc[3];
  static size_t esc_len;
  for (size_t i = 0; i < n; ++i) {
    char c = buf[i];
    if (esc_len > 0 || c == '\033') {
      esc[esc_len++] = c;
      if (esc_len == 2 && c != '[') {
        esc_len = 0; /* not a report: keep nothing of it */
      } else if (esc_len == 3) {
        if (esc[2] == 'I') say("focus");
        esc_len = 0;
      }
      continue;
    }
    if (text_len < sizeof text) text[text_len++] = c;
  }
}

static void command(const char *line) {
  if (strcmp(line, "text") == 0) {
    static char hex[sizeof text * 2 + 8];
    strcpy(hex, "text ");
    size_t o = 5;
    for (size_t i = 0; i < text_len; ++i) o += (size_t)sprintf(hex + o, "%02x", (unsigned char)text[i]);
    say(hex);
  } else if (strcmp(line, "clear") == 0) {
    text_len = 0;
    say("cleared");
  } else if (strcmp(line, "quit") == 0) {
    exit(0);
  }
}

int main(void) {
  struct termios t;
  if (tcgetattr(0, &t) == 0) {
    t.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ISIG);
    t.c_iflag |= ICRNL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &t);
  }
  static const char focus_reports[] = "\033[?1004h";
  if (write(1, focus_reports, sizeof focus_reports - 1) < 0) return 1;
  char ready[64];
  const char *wid = getenv("WINDOWID");
  snprintf(ready, sizeof ready, "ready %s", wid ? wid : "0");
  say(ready);

  char cmd[256];
  size_t cmd_len = 0;
  for (;;) {
    struct pollfd p[2] = {{0, POLLIN, 0}, {3, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) return 1;
    char buf[4096];
    if (p[0].revents) {
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      take(buf, (size_t)n);
    }
    if (p[1].revents) {
      ssize_t n = read(3, buf, sizeof buf);
      if (n <= 0) return 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          cmd[cmd_len] = 0;
          command(cmd);
          cmd_len = 0;
        } else if (cmd_len + 1 < sizeof cmd) {
          cmd[cmd_len++] = buf[i];
        }
      }
    }
  }
}
