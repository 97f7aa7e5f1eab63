// The version text, fixed when the program is built (VARNEL_VERSION).
#pragma once

namespace varnel {

extern const char* const version;

}  // namespace varnel
