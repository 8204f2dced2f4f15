// The selection reader's steps over the source seam.
#include "shell/selection_reader.h"

#include <filesystem>

namespace murvane::shell {

std::optional<std::vector<std::string>> selectedFromView(const shellSelection& src,
                                                         const shellItem& item) {
  if (!src.selectedItems) return std::nullopt;
  auto items = src.selectedItems(item);
  if (!items) return std::nullopt;
  std::vector<std::string> paths;
  paths.reserve(items->size());
  for (const auto& entry : *items) {
    // One entry without a file system path refuses the whole selection.
    if (!entry || entry->empty() || !std::filesystem::path(*entry).is_absolute()) {
      return std::nullopt;
    }
    paths.push_back(*entry);
  }
  return paths;
}

std::vector<std::string> checkedSelection(
    uint64_t view, const std::function<uint64_t()>& currentView,
    const std::function<std::optional<std::vector<std::string>>()>& read,
    const std::function<bool()>& quiet) {
  if (view == 0 || currentView() != view) return {};
  if (!quiet()) return {};
  auto first = read();
  if (!first || first->empty() || !quiet()) return {};
  if (currentView() != view) return {};
  auto second = read();
  if (!second || *second != *first) return {};
  if (currentView() != view) return {};
  return *first;
}

namespace {

std::vector<std::string> stableViewFiles(const shellSelection& src, const shellItem& item,
                                         const selectionOrigin& origin, uint32_t t,
                                         const quietTest& lastInputAtMost) {
  return checkedSelection(
      origin.view, [&] { return src.visibleView ? src.visibleView(item) : 0; },
      [&] { return selectedFromView(src, item); },
      [&] { return lastInputAtMost && lastInputAtMost(t); });
}

}  // namespace

std::vector<std::string> selectedFiles(const shellSelection& src, const selectionOrigin& origin,
                                       uint32_t t, const quietTest& lastInputAtMost) {
  if (origin.view == 0 || !src.focusedOrigin) return {};
  if (src.focusedOrigin(origin.window) != origin) return {};
  if (!lastInputAtMost || !lastInputAtMost(t)) return {};
  std::vector<std::string> files;
  if (origin.desktop) {
    auto item = src.desktop ? src.desktop() : std::nullopt;
    if (!item) return {};
    files = stableViewFiles(src, *item, origin, t, lastInputAtMost);
  } else {
    auto items = src.windows ? src.windows() : std::nullopt;
    if (!items) return {};
    int matches = 0;
    for (const auto& item : *items) {
      const bool same = static_cast<uint32_t>(item.window) == static_cast<uint32_t>(origin.window);
      if (same && src.visibleView && src.visibleView(item) != 0) {
        files = stableViewFiles(src, item, origin, t, lastInputAtMost);
        ++matches;
      }
    }
    if (matches != 1) return {};
  }
  for (const auto& p : files) {
    std::error_code ec;
    const auto status = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(status)) return {};
  }
  if (!src.foreground || src.foreground() != origin.window) return {};
  return files;
}

}  // namespace murvane::shell
