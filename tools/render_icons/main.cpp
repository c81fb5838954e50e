// Build-time renderer of the application's icons: one SVG drawn as a square PNG of the given size
// (through gdk-pixbuf's SVG loader). Usage: render_icons <in.svg> <size> <out.png>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: render_icons <in.svg> <size> <out.png>\n");
    return 2;
  }
  const int size = std::atoi(argv[2]);
  if (size <= 0) {
    std::fprintf(stderr, "render_icons: bad size %s\n", argv[2]);
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_scale(argv[1], size, size, FALSE, &error);
  if (!pb) {
    std::fprintf(stderr, "render_icons: %s: %s\n", argv[1], error ? error->message : "cannot load");
    return 1;
  }
  const gboolean saved = gdk_pixbuf_save(pb, argv[3], "png", &error, nullptr);
  g_object_unref(pb);
  if (!saved) {
    std::fprintf(stderr, "render_icons: %s: %s\n", argv[3], error ? error->message : "cannot save");
    return 1;
  }
  return 0;
}
