// What the runtime calls on the dashboard server (velmaris.dashboard.server).
//
// Every access looks the attribute or method up on the server object at the
// moment of use, so instance attributes and subclass overrides count. Results
// of start(), stop() and publish() are discarded by the callers; exceptions
// pass out unchanged.
#pragma once

#include "dashboard/constants.hpp"

namespace velmaris::server_contract {

// DashboardServer(bot_id=..., symbols=..., host=..., port=..., log_level=..., log_dir=...):
// no positional arguments, exactly these six keywords in this order.
inline Ref construct(PyObject* server_class, PyObject* bot_id, PyObject* symbols, PyObject* host,
                     PyObject* port, PyObject* log_level, PyObject* log_dir) {
    PyObject* stack[] = {nullptr, bot_id, symbols, host, port, log_level, log_dir};
    return Ref::steal(PyObject_Vectorcall(server_class, stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          constants().server_keywords.get()));
}

// server.is_running: an attribute read, never a call; any object.
inline Ref is_running(PyObject* server) {
    return get_attr(server, Name::is_running);
}

// server.url: the address the browser is sent to.
inline Ref url(PyObject* server) {
    return get_attr(server, Name::url);
}

// server.start(), server.stop(): no arguments.
inline Ref start(PyObject* server) {
    return call_method(server, Name::start);
}
inline Ref stop(PyObject* server) {
    return call_method(server, Name::stop);
}

// server.publish(payload): the caller's payload, one positional argument.
inline Ref publish(PyObject* server, PyObject* payload) {
    return call_method(server, Name::publish, payload);
}

}  // namespace velmaris::server_contract
