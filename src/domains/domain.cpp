#include "domains/domain.h"

namespace varnel {

const char* const maintenanceHost = VARNEL_MAINTENANCE_HOST;

domain fixedEntry() { return domain{maintenanceHost, {maintenanceHost}, true, false}; }

}  // namespace varnel
