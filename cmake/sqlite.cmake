# SQLite for the server core: the target velmaris_sqlite, which the modules
# that use SQLite link privately.
#
# Two ways to get it, chosen by VELMARIS_SQLITE_SOURCE:
#   - empty (the default, source builds): the system's SQLite, found by CMake's
#     FindSQLite3; the module then needs libsqlite3.so.0 at run time.
#   - a directory holding the amalgamation (sqlite3.c, sqlite3.h): compiled
#     into the module with the module's own compiler, hidden like the rest, so
#     a wheel carries SQLite without depending on the build machine's copy
#     (whose glibc floor may be newer than the wheel's).
# This file must never add SQLite to any target itself: targets link
# velmaris_sqlite.

set(VELMARIS_SQLITE_SOURCE "" CACHE PATH
    "Directory with the SQLite amalgamation (sqlite3.c, sqlite3.h) to compile into the modules; empty: link the system's SQLite")

add_library(velmaris_sqlite INTERFACE)

if(VELMARIS_SQLITE_SOURCE)
    foreach(file sqlite3.c sqlite3.h)
        if(NOT EXISTS "${VELMARIS_SQLITE_SOURCE}/${file}")
            message(FATAL_ERROR "VELMARIS_SQLITE_SOURCE=${VELMARIS_SQLITE_SOURCE} holds no ${file}: "
                "give it a directory with the SQLite amalgamation (scripts/sqlite-source.sh makes one)")
        endif()
    endforeach()
    enable_language(C)
    add_library(velmaris_sqlite_amalgamation STATIC "${VELMARIS_SQLITE_SOURCE}/sqlite3.c")
    set_target_properties(velmaris_sqlite_amalgamation PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        C_VISIBILITY_PRESET hidden)
    target_include_directories(velmaris_sqlite_amalgamation SYSTEM PUBLIC "${VELMARIS_SQLITE_SOURCE}")
    # An embedded store: connections may be used from the core's writer and
    # reader threads (full mutexing, the library's default); nothing loads
    # extensions; double-quoted strings are identifiers only, so a misspelt
    # column is an error rather than a string; WAL stays available (it is not
    # omitted). The HAVE_ settings are what configure would find on any glibc:
    # without HAVE_USLEEP a busy wait sleeps whole seconds.
    target_compile_definitions(velmaris_sqlite_amalgamation PRIVATE
        SQLITE_THREADSAFE=1
        SQLITE_OMIT_LOAD_EXTENSION
        SQLITE_DQS=0
        SQLITE_DEFAULT_MEMSTATUS=0
        SQLITE_OMIT_DEPRECATED
        SQLITE_OMIT_SHARED_CACHE
        SQLITE_USE_ALLOCA
        HAVE_USLEEP=1
        HAVE_FDATASYNC=1
        HAVE_LOCALTIME_R=1
        HAVE_GMTIME_R=1
        HAVE_STRCHRNUL=1
        USE_PREAD=1)
    # Third-party code: its warnings are not ours to fix, so -Werror builds
    # leave it alone.
    target_compile_options(velmaris_sqlite_amalgamation PRIVATE -O2 -w)
    find_package(Threads REQUIRED)
    target_link_libraries(velmaris_sqlite_amalgamation PUBLIC Threads::Threads m)
    target_link_libraries(velmaris_sqlite INTERFACE velmaris_sqlite_amalgamation)
    # A copy of SQLite of the module's own, beside whichever one the
    # interpreter's sqlite3 module uses: src/core/sqlite.cpp makes its locks
    # those of the open file description, so the two copies see each other's.
    target_compile_definitions(velmaris_sqlite INTERFACE VELMARIS_SQLITE_PRIVATE=1)
    message(STATUS "SQLite: compiled in from ${VELMARIS_SQLITE_SOURCE}")
else()
    find_package(SQLite3)
    if(NOT SQLite3_FOUND)
        message(FATAL_ERROR "SQLite 3 development files not found (sqlite3.h and libsqlite3). Install them: "
            "libsqlite3-dev on Debian/Ubuntu (apt-get install libsqlite3-dev), "
            "sqlite-devel on RHEL/Fedora (dnf install sqlite-devel); "
            "or set VELMARIS_SQLITE_SOURCE to a directory holding sqlite3.c and sqlite3.h.")
    endif()
    target_link_libraries(velmaris_sqlite INTERFACE SQLite::SQLite3)
    message(STATUS "SQLite: the system's ${SQLite3_VERSION} (${SQLite3_LIBRARIES})")
endif()
