// A list's records made from plain values, for tests of what is made from a list.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "domains/domain_list.h"

namespace varnel::testing {

inline Records recordsOf(std::vector<Domain> domains) {
  Records records;
  for (auto& domain : domains) records.push_back(std::make_shared<const Domain>(std::move(domain)));
  return records;
}

}  // namespace varnel::testing
