// Build-time tool: draws the application's icon (a router with its signal arcs on a rounded tile)
// at the given sizes and writes one PNG per size into a folder.
//
//   draw_icon <folder> <size…>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

void rounded_rectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

bool draw(const std::string& path, int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, size / 64.0, size / 64.0);

    // The tile.
    rounded_rectangle(cr, 2, 2, 60, 60, 12);
    cairo_pattern_t* fill = cairo_pattern_create_linear(0, 2, 0, 62);
    cairo_pattern_add_color_stop_rgb(fill, 0, 0.10, 0.47, 0.55);
    cairo_pattern_add_color_stop_rgb(fill, 1, 0.05, 0.30, 0.38);
    cairo_set_source(cr, fill);
    cairo_fill(cr);
    cairo_pattern_destroy(fill);

    // The router's body and its lights.
    cairo_set_source_rgb(cr, 1, 1, 1);
    rounded_rectangle(cr, 12, 38, 40, 14, 4);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.10, 0.47, 0.55);
    for (int i = 0; i < 3; ++i) {
        cairo_arc(cr, 20 + i * 8, 45, 2.2, 0, 2 * M_PI);
        cairo_fill(cr);
    }

    // Its signal arcs.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 3.5);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (double r : {7.0, 14.0, 21.0}) {
        cairo_arc(cr, 32, 34, r, M_PI * 1.25, M_PI * 1.75);
        cairo_stroke(cr);
    }

    cairo_destroy(cr);
    bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: draw_icon <folder> <size…>\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        int size = std::stoi(argv[i]);
        std::string path = std::string(argv[1]) + "/icon-" + std::to_string(size) + ".png";
        if (!draw(path, size)) {
            std::fprintf(stderr, "draw_icon: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
