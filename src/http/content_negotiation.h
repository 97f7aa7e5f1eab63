// Reading the request headers that choose a representation: which content
// codings a client accepts, and whether it already holds the current one.
#pragma once

#include <string_view>

namespace varnel {

// Whether an Accept-Encoding value allows gzip: "gzip", "x-gzip" or "*"
// with a weight above zero, unless gzip itself is given weight zero.
bool acceptsGzip(std::string_view acceptEncoding);

// Whether an Accept value prefers application/json to text/html: the
// weight that the most specific matching range gives each (an exact type,
// then "type/*", then "*/*"), JSON winning only when its weight is higher.
bool prefersJson(std::string_view accept);

// Whether an If-None-Match value names `etag` (a quoted entity tag, as
// sent in ETag), or is "*". The comparison is the weak one, as RFC 9110
// asks for If-None-Match: W/"x" matches "x".
bool etagMatches(std::string_view ifNoneMatch, std::string_view etag);

}  // namespace varnel
