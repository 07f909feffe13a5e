// PNG and JPEG reading, Lanczos3 resampling and writing for the inline
// images of an outgoing draft, over libvips.
//
// Only the PNG and JPEG loaders are ever run on the bytes (never libvips'
// sniffing of every format it knows), the header is read without decoding
// pixels, and truncated or corrupt pixel data is an error rather than grey
// filler. Written images carry their pixels only: no metadata of the source
// (orientation, colour profile, text chunks) is copied.
//
// Thread-safety: the functions may run on any number of threads at once; an
// inlineImagePixels belongs to one task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varlo::service {

enum class inlineImageFormat { kPNG, kJPEG };

// "png" or "jpeg".
std::string_view inlineImageFormatName(inlineImageFormat format);

struct inlineImageHeader {
  inlineImageFormat format;
  int width = 0;
  int height = 0;
};

// The format (by its signature) and the dimensions. Fails when the bytes are
// neither PNG nor JPEG or the header cannot be read.
base::Result<inlineImageHeader> readInlineImageHeader(std::string_view bytes);

// Decoded pixels.
class inlineImagePixels {
 public:
  ~inlineImagePixels();
  inlineImagePixels(inlineImagePixels&&) noexcept;
  inlineImagePixels& operator=(inlineImagePixels&&) noexcept;

  int width() const;
  int height() const;

  // The codec's own representation (opaque outside it).
  struct Rep;
  explicit inlineImagePixels(std::unique_ptr<Rep> rep);

 private:
  friend base::Result<inlineImagePixels> decodeInlineImage(std::string_view, inlineImageFormat);
  friend base::Result<inlineImagePixels> resizeInlineImage(const inlineImagePixels&, int, int);
  friend base::Result<std::string> encodeInlineImage(const inlineImagePixels&, inlineImageFormat);
  std::unique_ptr<Rep> rep_;
};

// Every pixel of `bytes` read as `format`.
base::Result<inlineImagePixels> decodeInlineImage(std::string_view bytes, inlineImageFormat format);

// `image` resampled with the Lanczos3 kernel to exactly width by height.
base::Result<inlineImagePixels> resizeInlineImage(const inlineImagePixels& image, int width,
                                                  int height);

// The image written as PNG (the encoder's default compression) or as JPEG at
// quality 85.
base::Result<std::string> encodeInlineImage(const inlineImagePixels& image,
                                            inlineImageFormat format);

}  // namespace varlo::service
