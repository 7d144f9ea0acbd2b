#pragma once
// System libraries that the agent loads on first use rather than at its start (POSIX). A
// caller keeps its table of functions and fills it once; the library then stays loaded, since
// handles and callbacks made through it may outlive any one caller.

#include <dlfcn.h>

#include <string>

namespace zolt {

// Loads SONAME, its symbols kept local so that nothing else in the process resolves against
// its dependencies. Null when it cannot be loaded, with FAILURE set to "cannot load WHAT: ...".
inline void* openSystemLibrary(const char* soname, const char* what, std::string& failure) {
    void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        failure = std::string("cannot load ") + what + ": " + (why ? why : soname);
    }
    return lib;
}

// Points SLOT at the function NAME of LIB. False when LIB has none, with FAILURE set to
// MISSING followed by NAME.
template <class F>
bool findSystemFunction(void* lib, const char* name, F& slot, std::string& failure,
                        const char* missing) {
    void* p = dlsym(lib, name);
    if (!p) {
        failure = std::string(missing) + name;
        return false;
    }
    slot = reinterpret_cast<F>(p);
    return true;
}

}  // namespace zolt
