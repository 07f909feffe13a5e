// Downscaling a 4000x3000 pasted image to 600 px wide inside a draft's HTML,
// as Send does before a message leaves. The image is a smooth gradient with
// camera-like noise, so the PNG compresses about as a photo does.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <cstdlib>
#include <string>

#include "internal/base/base64.h"
#include "internal/service/compose/inline_image.h"

namespace {

// Decodes nothing and reads no file: the picture is made in memory, so the benchmark needs no
// fixture. libvips evaluates lazily, so most of the pixel work happens in the save call at the
// end, still outside the timed loop.
std::string PhotoLike(bool png) {
  if (vips_init("inline_image_bench") != 0) std::abort();
  VipsImage *xyz = nullptr, *noise = nullptr, *sum = nullptr, *img = nullptr;
  // The || chain stops at the first step that fails, so no later step is handed a null image.
  if (vips_xyz(&xyz, 4000, 3000, "csize", 3, nullptr) != 0 ||
      vips_gaussnoise(&noise, 4000, 3000, "sigma", 6.0, "mean", 0.0, nullptr) != 0 ||
      vips_add(xyz, noise, &sum, nullptr) != 0 ||
      vips_cast(sum, &img, VIPS_FORMAT_UCHAR, nullptr) != 0) {
    std::abort();
  }
  void* buf = nullptr;
  size_t len = 0;
  int rc = png ? vips_pngsave_buffer(img, &buf, &len, nullptr)
               : vips_jpegsave_buffer(img, &buf, &len, "Q", 90, nullptr);
  if (rc != 0) std::abort();
  // The encoded bytes are copied out before g_free, since libvips allocated buf and the caller has
  // to release it.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  for (VipsImage* i : {xyz, noise, sum, img}) g_object_unref(i);
  return out;
}

void Downscale(benchmark::State& state, bool png) {
  std::string bytes = PhotoLike(png);
  // The width in the style attribute is the only size the tag gives, so it is what asks for the
  // reduction to 600 px.
  std::string html = "<p>Look at this:</p><img src=\"data:image/" +
                     std::string(png ? "png" : "jpeg") + ";base64," +
                     varlo::base::EncodeBase64(bytes) + "\" style=\"width: 600px\"><p>Thanks</p>";
  for (auto _ : state) {
    varlo::service::preparedInlineImages r = varlo::service::prepareInlineImages(html);
    // One image goes in, so anything but one transformed image means the work was skipped, and its
    // short time would pass for a good result.
    if (r.error || r.transformed != 1) {
      state.SkipWithError("preparation failed");
      break;
    }
    benchmark::DoNotOptimize(r.html);
  }
  state.counters["image_bytes"] = static_cast<double>(bytes.size());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(html.size()));
}

void BM_DownscaleJPEG4000x3000To600(benchmark::State& state) { Downscale(state, false); }
void BM_DownscalePNG4000x3000To600(benchmark::State& state) { Downscale(state, true); }

BENCHMARK(BM_DownscaleJPEG4000x3000To600)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownscalePNG4000x3000To600)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
