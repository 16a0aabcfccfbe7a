// The module's callables, described for the binding engine: the members of
// DashboardHandle (handle.cpp) and start_dashboard (start_dashboard.cpp).
#pragma once

#include <span>

#include "function/callable.hpp"

namespace velmaris {

// A member of DashboardHandle's class namespace: a function object, or a
// property made from one (a getter alone).
struct ClassMember {
    CallableSpec callable;
    bool is_property;
};

// In the order of the class namespace.
std::span<const ClassMember> handle_members();
const CallableSpec& start_dashboard_callable();

// self.start(auto_open=value), looked up on the handle by name; shared by
// ensure_running and start_dashboard.
Ref call_start(PyObject* handle, PyObject* auto_open);

}  // namespace velmaris
