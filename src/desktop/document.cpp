#include "desktop/document.h"

#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "config/icon_frames.h"
#include "core/encoding.h"

namespace murvane::embedded {
extern const unsigned char desktop_page_html[];
extern const std::size_t desktop_page_html_size;
extern const unsigned char desktop_shared_css[];
extern const std::size_t desktop_shared_css_size;
extern const unsigned char desktop_shared_js[];
extern const std::size_t desktop_shared_js_size;
extern const unsigned char desktop_settings_js[];
extern const std::size_t desktop_settings_js_size;
extern const unsigned char desktop_main_js[];
extern const std::size_t desktop_main_js_size;
extern const unsigned char desktop_actions_json[];
extern const std::size_t desktop_actions_json_size;
}  // namespace murvane::embedded

namespace murvane::desktop {

namespace {

std::string_view text(const unsigned char* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

// The PNG bytes of the icon's 256-pixel frame (a width byte of 0), or none.
std::span<const uint8_t> logoPNG() {
  auto ico = config::EmbeddedIcon();
  if (ico.size() < 6) return {};
  size_t count = size_t{ico[4]} | size_t{ico[5]} << 8;
  for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    size_t e = 6 + 16 * i;
    if (ico[e] != 0 || ico[e + 1] != 0) continue;
    uint32_t size = le32(ico, e + 8);
    uint32_t offset = le32(ico, e + 12);
    if (offset <= ico.size() && size <= ico.size() - offset) return ico.subspan(offset, size);
  }
  return {};
}

void replaceFirst(std::string& s, std::string_view what, std::string_view with) {
  auto at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

std::string_view embeddedActions() {
  return text(embedded::desktop_actions_json, embedded::desktop_actions_json_size);
}

std::string_view embeddedTemplate() {
  return text(embedded::desktop_page_html, embedded::desktop_page_html_size);
}

std::string desktopDocument(std::string_view bridgeKey) {
  std::string page(embeddedTemplate());
  replaceFirst(page, "__ICON__", Base64Encode(logoPNG()));
  replaceFirst(page, "/*SHARED*/",
               text(embedded::desktop_shared_css, embedded::desktop_shared_css_size));
  std::string mainScript(text(embedded::desktop_main_js, embedded::desktop_main_js_size));
  replaceFirst(mainScript, "__KEY__", bridgeKey);
  std::string joined(text(embedded::desktop_shared_js, embedded::desktop_shared_js_size));
  joined += '\n';
  joined += text(embedded::desktop_settings_js, embedded::desktop_settings_js_size);
  joined += '\n';
  joined += mainScript;
  replaceFirst(joined, "__VERSION__", fmt::format("{}.{}.{}", 1, 8, 0));
  replaceFirst(page, "/*APP*/", joined);
  return page;
}

std::string startupDocument(std::string_view bridgeKey, bool dark) {
  std::string page = desktopDocument(bridgeKey);
  replaceFirst(page, "<html lang=\"zh-CN\">",
               dark ? "<html lang=\"zh-CN\" data-startup=\"native\">"
                    : "<html lang=\"zh-CN\" data-startup=\"native\" class=\"light\">");
  return page;
}

}  // namespace murvane::desktop
