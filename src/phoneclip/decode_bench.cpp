// Benchmark (built on demand: ninja phoneclip_bench): the time and the peak
// memory of decoding a 25 MiB text answer, of the PNG check that refuses an
// oversized image before any decode, and of a full decode of an image at
// the pixel limit (8192 x 4096, one channel).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "phoneclip/decode.h"
#include "phoneclip/test_util.h"

using namespace murvane;
using namespace murvane::phoneclip;

namespace {

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

template <typename F>
void measure(const char* name, F&& f) {
  long before = peakKiB();
  auto start = std::chrono::steady_clock::now();
  bool ok = f();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  std::printf("%-40s %s %6lld ms  peak RSS %ld MiB (was %ld MiB)\n", name, ok ? "ok " : "err",
              static_cast<long long>(ms), peakKiB() / 1024, before / 1024);
}

}  // namespace

int main() {
  measure("25 MiB text answer", [] {
    std::string body(kMaxClipboardBody, 'a');
    StringReader r(body);
    LimitedReader limited(r, kMaxClipboardBody + 1);
    auto h = testing::H({{"X-Murvane-Kind", "text"}, {"X-Murvane-Mime", "text/plain"}});
    return decode(h, limited).has_value();
  });
  measure("PNG claiming 8193 x 4096 (refused)", [] {
    std::string png = testing::PngClaiming(8193, 4096);
    StringReader r(png);
    auto h = testing::H({{"X-Murvane-Kind", "image"}, {"X-Murvane-Mime", "image/png"}});
    return !decode(h, r).has_value();
  });
  measure("PNG 8192 x 4096 decoded", [] {
    std::vector<unsigned char> gray(size_t{8192} * 4096, 0x40);
    std::string png;
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) {
          static_cast<std::string*>(ctx)->append(static_cast<const char*>(data),
                                                 static_cast<size_t>(size));
        },
        &png, 8192, 4096, 1, gray.data(), 8192);
    gray = {};
    StringReader r(png);
    auto h = testing::H({{"X-Murvane-Kind", "image"}, {"X-Murvane-Mime", "image/png"}});
    return decode(h, r).has_value();
  });
  return 0;
}
