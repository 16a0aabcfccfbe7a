// The callables of DashboardHandle and start_dashboard, described for the
// binding engine.
#pragma once

#include <span>

#include "dashboard/binding.hpp"

namespace velmaris {

// The members of DashboardHandle, in the order of the class namespace.
std::span<const CallableSpec> handle_members();
const CallableSpec& start_dashboard_spec();

}  // namespace velmaris
