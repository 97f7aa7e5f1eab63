// gzip, for the document's compressed form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// `text` as a gzip member, or nullopt where the build has no compressor
// (the answer is then sent as it is).
std::optional<std::string> gzipCompress(std::string_view text);

// Whether the build has a compressor.
bool gzipAvailable();

}  // namespace varnel
