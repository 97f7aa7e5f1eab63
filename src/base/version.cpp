/*
 * Defines the version text, external only through the header's extern declaration.
 */
#include "base/version.h"

namespace varnel {

const char* const version = VARNEL_VERSION;

}  // namespace varnel
