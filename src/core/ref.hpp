// Owning reference to a Python object.
//
// A Ref holds one strong reference and releases it when it goes out of scope,
// so every owned PyObject* in this module has exactly one owner and error
// paths need no manual decref ladders. Errors still travel the CPython way: a
// null Ref with the interpreter's error indicator set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace velmaris {

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // Takes over a reference the caller owns (typically a "new reference"
    // returned by the C API, possibly null).
    [[nodiscard]] static Ref steal(PyObject* object) noexcept {
        Ref ref;
        ref.ptr_ = object;
        return ref;
    }
    // Adds a reference to a borrowed object.
    [[nodiscard]] static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return steal(object);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Gives the reference away (to the C API or a caller).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    // A new reference for a caller, keeping this one.
    [[nodiscard]] PyObject* new_reference() const noexcept { return Py_XNewRef(ptr_); }

    // Replaces the held object; the old one is released after the swap so a
    // finaliser it triggers never sees a half-updated owner.
    void reset(PyObject* object = nullptr) noexcept {
        PyObject* old = std::exchange(ptr_, object);
        Py_XDECREF(old);
    }

  private:
    PyObject* ptr_ = nullptr;
};

}  // namespace velmaris
