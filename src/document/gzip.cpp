/*
 * Compresses a whole text in memory into one gzip member, with the compressor picked at compile
 * time: libdeflate when both macros are defined, else zlib, else a stub that gives nullopt.
 */
#include "document/gzip.h"

#if defined(VARNEL_HAVE_LIBDEFLATE)
#include <libdeflate.h>

#include <memory>
#elif defined(VARNEL_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace varnel {

// Level 6 compresses a large document to about a fortieth in a few
// milliseconds; it runs once per version of the list.
constexpr int kLevel = 6;

#if defined(VARNEL_HAVE_LIBDEFLATE)
std::optional<std::string> gzipCompress(std::string_view text) {
  const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(kLevel), libdeflate_free_compressor);
  if (!compressor) return std::nullopt;
  // Sized for the worst case, so output that grows on incompressible text still fits; cut to the
  // real size below.
  std::string out(libdeflate_gzip_compress_bound(compressor.get(), text.size()), '\0');
  const std::size_t size = libdeflate_gzip_compress(compressor.get(), text.data(), text.size(), out.data(), out.size());
  if (size == 0) return std::nullopt;
  out.resize(size);
  return out;
}
#elif defined(VARNEL_HAVE_ZLIB)
std::optional<std::string> gzipCompress(std::string_view text) {
  z_stream stream{};
  // 15 + 16: the largest window, with a gzip header and trailer.
  if (deflateInit2(&stream, kLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // Asked after deflateInit2, since the bound depends on the stream's window and gzip wrapper.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // One call must finish the stream: any result but Z_STREAM_END is dropped as incomplete, after
  // deflateEnd has freed the state on either path.
  const int result = deflate(&stream, Z_FINISH);
  const std::size_t size = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::nullopt;
  out.resize(size);
  return out;
}
#else
std::optional<std::string> gzipCompress(std::string_view) { return std::nullopt; }
#endif

// True promises a compressor, not success: gzipCompress may still give nullopt, and
// DocumentHandler::answer then sends the plain form.
bool gzipAvailable() {
#if defined(VARNEL_HAVE_LIBDEFLATE) || defined(VARNEL_HAVE_ZLIB)
  return true;
#else
  return false;
#endif
}

}  // namespace varnel
