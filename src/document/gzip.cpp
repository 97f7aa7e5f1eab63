#include "document/gzip.h"

#ifdef VARNEL_HAVE_LIBDEFLATE
#include <libdeflate.h>

#include <memory>
#endif

namespace varnel {

#ifdef VARNEL_HAVE_LIBDEFLATE
std::optional<std::string> gzipCompress(std::string_view text) {
  // Level 6 compresses a large document to about a fortieth in a few
  // milliseconds; it runs once per version of the list.
  const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(6), libdeflate_free_compressor);
  if (!compressor) return std::nullopt;
  std::string out(libdeflate_gzip_compress_bound(compressor.get(), text.size()), '\0');
  const std::size_t size = libdeflate_gzip_compress(compressor.get(), text.data(), text.size(), out.data(), out.size());
  if (size == 0) return std::nullopt;
  out.resize(size);
  return out;
}
#else
std::optional<std::string> gzipCompress(std::string_view) { return std::nullopt; }
#endif

}  // namespace varnel
