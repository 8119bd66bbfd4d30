/* A small GTK window with one multi-line text field, for the desktop tests.
 *
 *   text_probe [title] [x y [feature...]]
 *
 * Features: "two" adds a second field below the first and gives it the
 * focus; "menu" adds a menu bar with a "_File" menu, and the window prints
 * "menu shown" whenever a menu of it opens; "quiet" leaves out the lines of
 * key events (a benchmark's field does no more work than a plain one).
 *
 * Prints to stdout, one line each: "ready <xid>" once shown, "focus" when it
 * gains the keyboard focus, "press <key>" / "release <key>" for every key
 * event it receives. Commands on stdin: "text" answers "text <hex>" with the
 * focused field's content as UTF-8 in hexadecimal; "await <hex>" answers
 * "has" as soon as the focused field holds that text (at once, or at the
 * change that makes it so), without being asked again; "clear" empties the
 * field and answers "cleared"; "quit" ends it. */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static GtkTextBuffer *buffer; /* of the focused field */
static int quiet;             /* no lines for key events */
static gchar *awaited;        /* the text "await" waits for, or NULL */

static void say(const char *fmt, const char *arg) {
  printf(fmt, arg);
  putchar('\n');
  fflush(stdout);
}

static gboolean on_key(GtkWidget *w, GdkEventKey *e, gpointer data) {
  (void)w;
  (void)data;
  if (quiet) return FALSE;
  const char *name = gdk_keyval_name(e->keyval);
  say(e->type == GDK_KEY_PRESS ? "press %s" : "release %s", name ? name : "?");
  return FALSE;
}

static gboolean on_focus(GtkWidget *w, GdkEvent *e, gpointer data) {
  (void)w;
  (void)e;
  (void)data;
  say("focus%s", "");
  return FALSE;
}

static gboolean on_map(GtkWidget *w, GdkEvent *e, gpointer data) {
  (void)e;
  (void)data;
  char id[32];
  snprintf(id, sizeof id, "%lu", (unsigned long)GDK_WINDOW_XID(gtk_widget_get_window(w)));
  say("ready %s", id);
  return FALSE;
}

/* Says "has" once the field holds the awaited text. */
static void check_awaited(void) {
  if (!awaited) return;
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(buffer, &a, &b);
  gchar *t = gtk_text_buffer_get_text(buffer, &a, &b, TRUE);
  if (strcmp(t, awaited) == 0) {
    g_free(awaited);
    awaited = NULL;
    say("has%s", "");
  }
  g_free(t);
}

static void on_changed(GtkTextBuffer *b, gpointer data) {
  (void)b;
  (void)data;
  check_awaited();
}

static gboolean on_stdin(GIOChannel *ch, GIOCondition cond, gpointer data) {
  (void)cond;
  (void)data;
  gchar *line = NULL;
  gsize len = 0;
  GIOStatus st = g_io_channel_read_line(ch, &line, &len, NULL, NULL);
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return FALSE;
  }
  if (!line) return TRUE;
  g_strchomp(line);
  if (strcmp(line, "text") == 0) {
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buffer, &a, &b);
    gchar *t = gtk_text_buffer_get_text(buffer, &a, &b, TRUE);
    GString *hex = g_string_new("text ");
    for (const unsigned char *p = (const unsigned char *)t; *p; ++p) g_string_append_printf(hex, "%02x", *p);
    say("%s", hex->str);
    g_string_free(hex, TRUE);
    g_free(t);
  } else if (strncmp(line, "await ", 6) == 0) {
    const char *hex = line + 6;
    size_t n = strlen(hex) / 2;
    g_free(awaited);
    awaited = g_malloc(n + 1);
    for (size_t i = 0; i < n; ++i) {
      char byte[3] = {hex[2 * i], hex[2 * i + 1], 0};
      awaited[i] = (char)strtol(byte, NULL, 16);
    }
    awaited[n] = 0;
    check_awaited();
  } else if (strcmp(line, "clear") == 0) {
    gtk_text_buffer_set_text(buffer, "", 0);
    say("cleared%s", "");
  } else if (strcmp(line, "quit") == 0) {
    gtk_main_quit();
  }
  g_free(line);
  return TRUE;
}

static void on_menu_show(GtkWidget *w, gpointer data) {
  (void)w;
  (void)data;
  say("menu shown%s", "");
}

static int has_feature(int argc, char **argv, const char *name) {
  for (int i = 4; i < argc; ++i)
    if (strcmp(argv[i], name) == 0) return 1;
  return 0;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), argc > 1 ? argv[1] : "text-probe");
  gtk_window_set_default_size(GTK_WINDOW(win), 400, 300);
  if (argc > 3) gtk_window_move(GTK_WINDOW(win), atoi(argv[2]), atoi(argv[3]));
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  if (has_feature(argc, argv, "menu")) {
    GtkWidget *bar = gtk_menu_bar_new();
    GtkWidget *file = gtk_menu_item_new_with_mnemonic("_File");
    GtkWidget *menu = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label("Open"));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(file), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), file);
    g_signal_connect(menu, "show", G_CALLBACK(on_menu_show), NULL);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  }
  GtkWidget *view = gtk_text_view_new();
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  if (has_feature(argc, argv, "two")) {
    gtk_box_pack_start(GTK_BOX(box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 4);
    view = gtk_text_view_new();
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  }
  buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  quiet = has_feature(argc, argv, "quiet");
  g_signal_connect(buffer, "changed", G_CALLBACK(on_changed), NULL);
  g_signal_connect(win, "key-press-event", G_CALLBACK(on_key), NULL);
  g_signal_connect(win, "key-release-event", G_CALLBACK(on_key), NULL);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus), NULL);
  g_signal_connect(win, "map-event", G_CALLBACK(on_map), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GIOChannel *in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_stdin, NULL);
  gtk_widget_show_all(win);
  gtk_widget_grab_focus(view);
  gtk_main();
  return 0;
}
