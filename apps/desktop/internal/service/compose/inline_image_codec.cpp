#include "internal/service/compose/inline_image_codec.h"

#include <dlfcn.h>
#include <png.h>
#include <vips/vips.h>

#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace varlo::service {

namespace {

constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kJPEGSignature = "\xFF\xD8\xFF";

// libvips is opened on the first image, not linked: with the two dozen
// libraries only it pulls in (for formats never read here) it would add
// tens of milliseconds to every start of the program, for a composer that
// may never take an image.
struct vipsLibrary {
// clang-format off
#define VARLO_VIPS_FUNCTIONS(X)                                                            \
  X(vips_init) X(vips_cache_set_max) X(vips_block_untrusted_set) X(vips_error_buffer_copy) \
  X(vips_pngload_buffer) X(vips_jpegload_buffer) X(vips_image_new_from_memory)            \
  X(vips_image_get_width) X(vips_image_get_height) X(vips_image_copy_memory)              \
  X(vips_resize) X(vips_embed) X(vips_pngsave_buffer) X(vips_jpegsave_buffer)
// clang-format on
#define VARLO_VIPS_MEMBER(name) decltype(&::name) name = nullptr;
  VARLO_VIPS_FUNCTIONS(VARLO_VIPS_MEMBER)
#undef VARLO_VIPS_MEMBER
};

// Loaded once startVips has succeeded; read-only afterwards.
vipsLibrary vips;

struct imageRef {
  VipsImage* image = nullptr;
  ~imageRef() {
    if (image != nullptr) g_object_unref(image);
  }
  VipsImage* release() { return std::exchange(image, nullptr); }
};

// libvips' error buffer, taken and cleared.
std::string takeVipsError() {
  char* text = vips.vips_error_buffer_copy();
  std::string out(base::TrimAsciiSpace(text != nullptr ? text : ""));
  g_free(text);
  return out.empty() ? "image library error" : out;
}

base::Result<vipsLibrary> loadVips() {
  void* handle = ::dlopen(VARLO_VIPS_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::Errorf("image library could not be loaded: %s", why != nullptr ? why : "");
  }
  // Kept open for the life of the process: images it made may outlive any
  // owner here.
  vipsLibrary lib;
#define VARLO_VIPS_RESOLVE(name)                                                    \
  lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(handle, #name));          \
  if (lib.name == nullptr) {                                                        \
    return base::Errorf("image library could not be loaded: %s is missing", #name); \
  }
  VARLO_VIPS_FUNCTIONS(VARLO_VIPS_RESOLVE)
#undef VARLO_VIPS_RESOLVE
#undef VARLO_VIPS_FUNCTIONS
  return lib;
}

base::Status startVips() {
  static std::once_flag once;
  static base::Status started;
  std::call_once(once, [] {
    auto lib = loadVips();
    if (!lib) {
      started = lib.error();
      return;
    }
    if (lib->vips_init("varlo") != 0) {
      started = base::Error::New("image library could not start");
      return;
    }
    vips = *lib;
    // Cached operations are keyed on the buffer's address, which a later
    // call may reuse for other bytes; and only the two loaders named here
    // may ever read bytes from a mail.
    vips.vips_cache_set_max(0);
    vips.vips_block_untrusted_set(TRUE);
  });
  return started;
}

// A lazy image over `bytes` (which must outlive it): only the header is read.
base::Result<VipsImage*> openImage(std::string_view bytes, inlineImageFormat format) {
  TRY(startVips());
  VipsImage* out = nullptr;
  void* data = const_cast<char*>(bytes.data());
  int rc = format == inlineImageFormat::kPNG
               ? vips.vips_pngload_buffer(data, bytes.size(), &out, "fail_on", VIPS_FAIL_ON_ERROR,
                                          nullptr)
               : vips.vips_jpegload_buffer(data, bytes.size(), &out, "fail_on", VIPS_FAIL_ON_ERROR,
                                           nullptr);
  if (rc != 0) return base::Error::New(takeVipsError());
  return out;
}

}  // namespace

std::string_view inlineImageFormatName(inlineImageFormat format) {
  return format == inlineImageFormat::kPNG ? "png" : "jpeg";
}

struct inlineImagePixels::Rep {
  std::vector<unsigned char> pixels;  // the memory of `ref` when libpng decoded it
  imageRef ref;                       // declared last: unreferenced before `pixels` goes
};

namespace {

// PNG pixels through libpng's own reader, 8 bits a sample. libvips' PNG
// loader reports a truncated image's read error only some of the time (it
// surfaces on whichever pool thread filled the rows), and otherwise hands
// back the image with blank rows; libpng's reader fails every time.
base::Result<inlineImagePixels> decodePNG(std::string_view bytes) {
  TRY(startVips());
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) {
    return base::Error::New(std::string("png: ") + png.message);
  }
  png.format &= ~static_cast<png_uint_32>(PNG_FORMAT_FLAG_LINEAR | PNG_FORMAT_FLAG_COLORMAP);
  auto rep = std::make_unique<inlineImagePixels::Rep>();
  rep->pixels.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, rep->pixels.data(), 0, nullptr) == 0) {
    std::string message = png.message;
    png_image_free(&png);
    return base::Error::New("png: " + message);
  }
  int bands = static_cast<int>(PNG_IMAGE_SAMPLE_CHANNELS(png.format));
  rep->ref.image = vips.vips_image_new_from_memory(
      rep->pixels.data(), rep->pixels.size(), static_cast<int>(png.width),
      static_cast<int>(png.height), bands, VIPS_FORMAT_UCHAR);
  png_image_free(&png);
  if (rep->ref.image == nullptr) return base::Error::New(takeVipsError());
  rep->ref.image->Type = bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  return inlineImagePixels(std::move(rep));
}

}  // namespace

inlineImagePixels::inlineImagePixels(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
inlineImagePixels::~inlineImagePixels() = default;
inlineImagePixels::inlineImagePixels(inlineImagePixels&&) noexcept = default;
inlineImagePixels& inlineImagePixels::operator=(inlineImagePixels&&) noexcept = default;

int inlineImagePixels::width() const { return vips.vips_image_get_width(rep_->ref.image); }
int inlineImagePixels::height() const { return vips.vips_image_get_height(rep_->ref.image); }

base::Result<inlineImageHeader> readInlineImageHeader(std::string_view bytes) {
  inlineImageHeader header;
  if (bytes.starts_with(kPNGSignature)) {
    header.format = inlineImageFormat::kPNG;
  } else if (bytes.starts_with(kJPEGSignature)) {
    header.format = inlineImageFormat::kJPEG;
  } else {
    return base::Error::New("image: unknown format");
  }
  imageRef ref{TRY(openImage(bytes, header.format))};
  header.width = vips.vips_image_get_width(ref.image);
  header.height = vips.vips_image_get_height(ref.image);
  return header;
}

base::Result<inlineImagePixels> decodeInlineImage(std::string_view bytes,
                                                  inlineImageFormat format) {
  if (format == inlineImageFormat::kPNG) return decodePNG(bytes);
  imageRef lazy{TRY(openImage(bytes, format))};
  imageRef decoded{vips.vips_image_copy_memory(lazy.image)};
  if (decoded.image == nullptr) return base::Error::New(takeVipsError());
  auto rep = std::make_unique<inlineImagePixels::Rep>();
  rep->ref.image = decoded.release();
  return inlineImagePixels(std::move(rep));
}

base::Result<inlineImagePixels> resizeInlineImage(const inlineImagePixels& image, int width,
                                                  int height) {
  VipsImage* in = image.rep_->ref.image;
  if (width < 1 || height < 1) return base::Error::New("image: invalid target size");
  double hscale = static_cast<double>(width) / vips.vips_image_get_width(in);
  double vscale = static_cast<double>(height) / vips.vips_image_get_height(in);
  // A gap of 0 keeps libvips from box-shrinking first: the whole reduction
  // is the Lanczos3 kernel.
  imageRef resized;
  if (vips.vips_resize(in, &resized.image, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3,
                       "gap", 0.0, nullptr) != 0) {
    return base::Error::New(takeVipsError());
  }
  // libvips rounds the output size itself; a pixel off either way is cut or
  // repeated so the image is exactly the size asked for.
  if (vips.vips_image_get_width(resized.image) != width ||
      vips.vips_image_get_height(resized.image) != height) {
    imageRef exact;
    if (vips.vips_embed(resized.image, &exact.image, 0, 0, width, height, "extend",
                        VIPS_EXTEND_COPY, nullptr) != 0) {
      return base::Error::New(takeVipsError());
    }
    std::swap(resized.image, exact.image);
  }
  imageRef done{vips.vips_image_copy_memory(resized.image)};
  if (done.image == nullptr) return base::Error::New(takeVipsError());
  auto rep = std::make_unique<inlineImagePixels::Rep>();
  rep->ref.image = done.release();
  return inlineImagePixels(std::move(rep));
}

base::Result<std::string> encodeInlineImage(const inlineImagePixels& image,
                                            inlineImageFormat format) {
  VipsImage* in = image.rep_->ref.image;
  void* buf = nullptr;
  size_t len = 0;
  int rc = format == inlineImageFormat::kPNG
               ? vips.vips_pngsave_buffer(in, &buf, &len, "strip", TRUE, nullptr)
               : vips.vips_jpegsave_buffer(in, &buf, &len, "Q", 85, "strip", TRUE, nullptr);
  if (rc != 0) return base::Error::New(takeVipsError());
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace varlo::service
