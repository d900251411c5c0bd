#include "host/qr_image.hpp"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <csetjmp>
#include <memory>
#include <vector>

#include "common/encoding.hpp"
#include "common/errors.hpp"
#include "platform/shared_library.hpp"

// The build names the libraries to open (Linux); without a name the program was linked with them.
#ifndef VELMORA_QRENCODE_SONAME
#define VELMORA_QRENCODE_SONAME ""
#endif
#ifndef VELMORA_PNG_SONAME
#define VELMORA_PNG_SONAME ""
#endif

namespace velmora {

namespace {

// libqrencode and libpng are opened at the first QR image (see platform/shared_library.hpp).
#define VELMORA_QR_CALLS(X) X(QRcode_encodeData) X(QRcode_free)
// A libpng function has to be listed here before write_png can call it through the table.
#define VELMORA_PNG_CALLS(X) X(png_create_info_struct) X(png_create_write_struct) X(png_destroy_write_struct) \
  X(png_get_io_ptr) X(png_set_IHDR) X(png_set_longjmp_fn) X(png_set_write_fn) X(png_write_end) \
  X(png_write_info) X(png_write_row)

VELMORA_LIBRARY_CALLS(QrCalls, VELMORA_QRENCODE_SONAME, "libqrencode", VELMORA_QR_CALLS);
VELMORA_LIBRARY_CALLS(PngCalls, VELMORA_PNG_SONAME, "libpng", VELMORA_PNG_CALLS);
const PngCalls& png_lib() { return first_use<PngCalls>(); }

constexpr int MODULE_PIXELS = 6;
constexpr int QUIET_MODULES = 4;

struct QrDeleter {
  void operator()(QRcode* code) const { first_use<QrCalls>().QRcode_free(code); }
};

void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_lib().png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// Given null, libpng would use its stdio flush, and the io pointer here is a string, not a FILE.
void flush_nothing(png_structp) {}

// Writes a 1-bit grey image row by row. Kept free of objects with destructors between setjmp and any
// longjmp from libpng, as setjmp requires.
bool write_png(std::string& out, const std::vector<std::vector<unsigned char>>& rows, int side) {
  const PngCalls& p = png_lib();
  // With null error handlers libpng keeps its default one, which ends in the longjmp caught below.
  png_structp png = p.png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = p.png_create_info_struct(png);
  if (!info) {
    p.png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // png_jmpbuf(png), through the table.
  if (setjmp(*p.png_set_longjmp_fn(png, longjmp, sizeof(jmp_buf)))) {
    p.png_destroy_write_struct(&png, &info);
    return false;
  }
  p.png_set_write_fn(png, &out, append_png_bytes, flush_nothing);
  p.png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 1, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  p.png_write_info(png, info);
  // IHDR declared side rows, so rows must hold exactly side entries, each of at least (side + 7) /
  // 8 bytes.
  for (const auto& row : rows) p.png_write_row(png, row.data());
  p.png_write_end(png, nullptr);
  p.png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::vector<std::vector<bool>> qr_modules(std::string_view text) {
  std::unique_ptr<QRcode, QrDeleter> code(
      first_use<QrCalls>().QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M));
  if (!code) throw Failure(FailureKind::qr, errno == ERANGE ? "Text too long for a QR code" : "QR encoding failed");
  std::vector<std::vector<bool>> rows(static_cast<std::size_t>(code->width));
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x) rows[static_cast<std::size_t>(y)].push_back(code->data[y * code->width + x] & 1);
  return rows;
}

std::string qr_png(std::string_view text) {
  const auto code = qr_modules(text);
  const int width = static_cast<int>(code.size());
  const int modules = width + 2 * QUIET_MODULES;
  const int side = modules * MODULE_PIXELS;
  const std::size_t row_bytes = (static_cast<std::size_t>(side) + 7) / 8;
  // 1 bit per pixel, 1 = white. Each module row repeats MODULE_PIXELS times.
  std::vector<std::vector<unsigned char>> rows;
  rows.reserve(static_cast<std::size_t>(side));
  for (int my = 0; my < modules; ++my) {
    std::vector<unsigned char> row(row_bytes, 0xFF);
    int y = my - QUIET_MODULES;
    for (int mx = 0; mx < modules; ++mx) {
      int x = mx - QUIET_MODULES;
      bool dark = y >= 0 && y < width && x >= 0 && x < width && code[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
      if (!dark) continue;
      for (int p = 0; p < MODULE_PIXELS; ++p) {
        int px = mx * MODULE_PIXELS + p;
        row[static_cast<std::size_t>(px / 8)] &= static_cast<unsigned char>(~(0x80 >> (px % 8)));
      }
    }
    for (int p = 0; p < MODULE_PIXELS; ++p) rows.push_back(row);
  }
  std::string out;
  if (!write_png(out, rows, side)) throw Failure(FailureKind::qr, "PNG encoding failed");
  return out;
}

std::string qr_data_url(std::string_view text) {
  return "data:image/png;base64," + base64_encode(qr_png(text));
}

}  // namespace velmora
