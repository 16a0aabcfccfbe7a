/*
 * Builds the interned names, default values and keyword-name tuples for one load and installs them
 * in g_constants. make_constants fills a local set: the names first, since keyword_names takes its
 * tuple items from them, then the defaults and the tuples. The set is moved into place only once
 * its entries are known to be non-null, so a failure returns -1 and leaves the previous constants
 * untouched.
 */
#include "dashboard/constants.hpp"

#include <initializer_list>
#include <iterator>
#include <utility>

namespace velmaris {

constinit Immortal<Constants> g_constants;

namespace {

constexpr const char* kNameTexts[] = {
#define VELMARIS_NAME_TEXT(id, text) text,
    VELMARIS_NAMES(VELMARIS_NAME_TEXT)
#undef VELMARIS_NAME_TEXT
};
static_assert(std::size(kNameTexts) == static_cast<std::size_t>(Name::count));

Ref keyword_names(const Constants& made, std::initializer_list<Name> ids) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(ids.size())));
    if (!tuple) return tuple;
    Py_ssize_t index = 0;
    for (Name id : ids) {
        // PyTuple_SET_ITEM steals a reference, so the tuple gets a new one and the set keeps its
        // own.
        PyTuple_SET_ITEM(tuple.get(), index++, made.names[static_cast<int>(id)].new_reference());
    }
    return tuple;
}

}  // namespace

int make_constants() {
    Constants made;
    for (int i = 0; i < static_cast<int>(Name::count); ++i) {
        made.names[i] = Ref::steal(PyUnicode_InternFromString(kNameTexts[i]));
        if (!made.names[i]) return -1;
    }
    made.none = Ref::borrow(Py_None);
    made.true_ = Ref::borrow(Py_True);
    made.default_host = Ref::steal(PyUnicode_InternFromString(kDefaultHost));
    made.default_port = Ref::steal(PyLong_FromLong(kDefaultPort));
    made.default_log_level = Ref::steal(PyUnicode_InternFromString(kDefaultLogLevel));
    made.default_log_dir = Ref::steal(PyUnicode_InternFromString(kDefaultLogDir));
    made.new_tab = Ref::steal(PyLong_FromLong(2));
    made.server_keywords = keyword_names(made, {Name::bot_id, Name::symbols, Name::host, Name::port,
                                                Name::log_level, Name::log_dir});
    made.handle_keywords =
        keyword_names(made, {Name::bot_id, Name::symbols, Name::host, Name::port, Name::log_level});
    made.auto_open_keyword = keyword_names(made, {Name::auto_open});
    made.browser_keywords = keyword_names(made, {Name::new_, Name::autoraise});
    // The steps above are not checked one by one; a null from them is caught here, before the
    // swap. None and True need no check, being singletons.
    for (const Ref* ref :
         {&made.default_host, &made.default_port, &made.default_log_level, &made.default_log_dir,
          &made.new_tab, &made.server_keywords, &made.handle_keywords, &made.auto_open_keyword,
          &made.browser_keywords}) {
        if (!*ref) return -1;
    }
    g_constants.value = std::move(made);
    return 0;
}

}  // namespace velmaris
