#include "domains/domain.h"

namespace varnel {

const char* const maintenanceHost = VARNEL_MAINTENANCE_HOST;

Domain fixedEntry() { return Domain{maintenanceHost, {maintenanceHost}, true, false}; }

}  // namespace varnel
