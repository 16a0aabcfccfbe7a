// Storage at a fixed address, initialised at compile time and never destroyed:
// static destructors run at exit, when the interpreter may already be gone, so
// module-wide references must not be released then.
#pragma once

namespace velmaris {

template <class T>
union Immortal {
    T value;
    constexpr Immortal() : value() {}
    ~Immortal() {}
};

}  // namespace velmaris
