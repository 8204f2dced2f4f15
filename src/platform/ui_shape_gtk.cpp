// A one-bit mask of the rounded rectangle, drawn without antialiasing so
// that the shape has exactly the pixels the window paints.
#include "platform/ui_shape_gtk.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>

namespace murvane::platform {

cairo_region_t* RoundedWindowRegion(int w, int h, int ellipse) {
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, w, h);
  cairo_t* cr = cairo_create(mask);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  const double r = std::min({ellipse / 2.0, w / 2.0, h / 2.0});
  if (r > 0) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, w - r, h - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
  } else {
    cairo_rectangle(cr, 0, 0, w, h);
  }
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  cairo_surface_destroy(mask);
  return region;
}

}  // namespace murvane::platform
