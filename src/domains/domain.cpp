/*
 * Keeps the maintenance host behind a read-only reference, so that a host set at start shows in
 * each fixed entry built afterwards, and compares records by value.
 */
#include "domains/domain.h"

#include "domains/site_change.h"

namespace varnel {

namespace {
std::string theMaintenanceHost = VARNEL_MAINTENANCE_HOST;
}  // namespace

const std::string& maintenanceHost = theMaintenanceHost;

void setMaintenanceHost(std::string host) { theMaintenanceHost = std::move(host); }

bool Domain::operator==(const Domain& other) const {
  if (name != other.name || hosts != other.hosts || enable != other.enable || tls != other.tls ||
      outlastsChange != other.outlastsChange) {
    return false;
  }
  if (change == other.change) return true;
  // One note set and the other null makes the records differ.
  return change && other.change && *change == *other.change;
}

Domain fixedEntry() { return Domain{maintenanceHost, {maintenanceHost}, true, false}; }

}  // namespace varnel
