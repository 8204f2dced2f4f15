// Linked into every executable of an AddressSanitizer build. The desktop
// libraries (GLib, GTK, WebKitGTK, fontconfig, D-Bus and their neighbours) keep caches
// and singletons for the life of the process that they never free; the leak
// checker would report them at every exit of a program or test that opened a
// display. Leaks whose allocation passes through our own code alone are
// still reported.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libfreetype.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libdbus-1.so\n"
         "leak:libdbusmenu-glib.so\n"
         "leak:libdbusmenu-gtk3.so\n"
         "leak:libayatana-appindicator3.so\n"
         "leak:libayatana-indicator3.so\n"
         "leak:libatk-1.0.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libatspi.so\n"
         "leak:libX11.so\n"
         "leak:libXi.so\n"
         "leak:libepoxy.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libsoup-3.0.so\n";
}
