#include "domains/domain.h"

#include "domains/site_change.h"

namespace varnel {

const char* const maintenanceHost = VARNEL_MAINTENANCE_HOST;

bool Domain::operator==(const Domain& other) const {
  if (name != other.name || hosts != other.hosts || enable != other.enable || tls != other.tls) return false;
  if (change == other.change) return true;
  return change && other.change && *change == *other.change;
}

Domain fixedEntry() { return Domain{maintenanceHost, {maintenanceHost}, true, false}; }

}  // namespace varnel
