// The rounded shape of the GTK windows of the UI port, as a region for
// gtk_widget_shape_combine_region.
#pragma once

#include <cairo.h>

namespace murvane::platform {

// The rounded rectangle (0, 0, w, h) with corners of ellipse/2 as a region,
// as CreateRoundRectRgn(0, 0, w + 1, h + 1, e, e) covers the window; a plain
// rectangle for ellipse 0. The caller destroys it.
[[nodiscard]] cairo_region_t* RoundedWindowRegion(int w, int h, int ellipse);

}  // namespace murvane::platform
