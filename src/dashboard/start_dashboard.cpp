// start_dashboard: the module-level helper that makes, stores and starts a
// DashboardHandle for a trader.
#include "dashboard/callables.hpp"
#include "dashboard/constants.hpp"
#include "dashboard/messages.hpp"

namespace velmaris {
namespace {

constexpr const char* kSourceFile = "src/dashboard/start_dashboard.cpp";

enum class StartDashboardSlot { trader, host, port, auto_open, log_level };
constexpr Parameter kParameters[] = {
    {.name = "trader"},
    {.name = "host",
     .keyword_only = true,
     .default_value = default_to(g_constants.value.default_host),
     .exact_type = ExactType::str},
    {.name = "port",
     .keyword_only = true,
     .default_value = default_to(g_constants.value.default_port),
     .conversion = Conversion::to_int,
     .exact_type = ExactType::int_},
    {.name = "auto_open",
     .keyword_only = true,
     .default_value = default_to(g_constants.value.true_),
     .conversion = Conversion::truth},
    {.name = "log_level",
     .keyword_only = true,
     .default_value = default_to(g_constants.value.default_log_level),
     .exact_type = ExactType::str},
};
// parameter_index gives -1 for a name the table lacks, so renaming, dropping or moving a row
// without changing the enumeration stops the build instead of handing the body the wrong value.
static_assert(parameter_index(kParameters, "trader") == int(StartDashboardSlot::trader));
static_assert(parameter_index(kParameters, "host") == int(StartDashboardSlot::host));
static_assert(parameter_index(kParameters, "port") == int(StartDashboardSlot::port));
static_assert(parameter_index(kParameters, "auto_open") == int(StartDashboardSlot::auto_open));
static_assert(parameter_index(kParameters, "log_level") == int(StartDashboardSlot::log_level));

constexpr Annotation kAnnotations[] = {
    {"trader", "'Trader'"}, {"host", "str"},      {"port", "int"},
    {"auto_open", "bool"},  {"log_level", "str"}, {"return", "DashboardHandle"},
};
constexpr const char* kLocals[] = {"handle"};

PyObject* start_dashboard(Arguments& args) {
    PyObject* trader = args[StartDashboardSlot::trader];
    // The class is looked up at each call, before the trader is read, so a missing class is
    // reported ahead of a missing bot_id or symbols.
    Ref handle_class = global_lookup(args.scope, name(Name::DashboardHandle));
    if (!handle_class) return nullptr;
    Ref bot_id = get_attr(trader, Name::bot_id);
    if (!bot_id) return nullptr;
    Ref symbols = get_attr(trader, Name::symbols);
    if (!symbols) return nullptr;
    // The empty first slot goes with PY_VECTORCALL_ARGUMENTS_OFFSET, which lets the callee
    // overwrite the element before its arguments for a while. The positional count is zero, so
    // handle_keywords must name these five values in this order.
    PyObject* stack[] = {nullptr,
                         bot_id.get(),
                         symbols.get(),
                         args[StartDashboardSlot::host],
                         args[StartDashboardSlot::port],
                         args[StartDashboardSlot::log_level]};
    Ref handle = Ref::steal(PyObject_Vectorcall(handle_class.get(), stack + 1,
                                                PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                constants().handle_keywords.get()));
    if (!handle) return nullptr;
    // The trader gets the handle before the start, so a start that raises leaves the attribute set
    // while the caller gets the exception.
    if (set_attr(trader, Name::_dashboard_handle, handle.get()) < 0) return nullptr;
    // The reduced flag is passed, not the raw argument: auto_open=[] arrives here as False, though
    // args still holds the list.
    if (!call_start(handle.get(), boolean(args.flag))) return nullptr;
    return handle.release();
}

// The table derives positional 1 and required 1, conversions at 2 and 3 and exact-type tests at 1,
// 2 and 4. has_checks is therefore true, so calls enter through vectorcall_bound.
constexpr CallableSpec kStartDashboard = define_callable({
    .short_name = "start_dashboard",
    .qualname = "start_dashboard",
    .traceback_name = VELMARIS_MODULE_NAME ".start_dashboard",
    .parameters = kParameters,
    .extra_locals = kLocals,
    .annotations = kAnnotations,
    .doc = doc::kStartDashboard,
    .body = start_dashboard,
    .first_line = __LINE__,
    .source_file = kSourceFile,
});

}  // namespace

const CallableSpec& start_dashboard_callable() {
    return kStartDashboard;
}

}  // namespace velmaris
