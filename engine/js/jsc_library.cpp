#include "js/jsc_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace tovik::js {

namespace {

Jsc loaded_jsc;
bool jsc_open = false;
std::string jsc_error;

#ifdef TOVIK_JSC_LINKED
// Sanitized builds link the library as before: LeakSanitizer's scan at the end of a process
// crashes on the thread-local storage of a JavaScriptCore opened by dlopen.
void open_once() {
#define TOVIK_JSC_TAKE(name) loaded_jsc.name = &::name;
    TOVIK_JSC_FUNCTIONS(TOVIK_JSC_TAKE)
#undef TOVIK_JSC_TAKE
    jsc_open = true;
}
#else
void open_once() {
    // The library's own name (its soname), as the linker would have recorded it.
    void* lib = ::dlopen(TOVIK_JSC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        jsc_error = "JavaScript strategies need JavaScriptCore (" TOVIK_JSC_LIBRARY
                    "), which did not load: " +
                    std::string(why ? why : "unknown error") + ".";
        return;
    }
#define TOVIK_JSC_FIND(name)                                                            \
    loaded_jsc.name = reinterpret_cast<decltype(loaded_jsc.name)>(::dlsym(lib, #name)); \
    if (!loaded_jsc.name) {                                                             \
        jsc_error = "JavaScript strategies need JavaScriptCore (" TOVIK_JSC_LIBRARY     \
                    "), which lacks " #name ".";                                        \
        return;                                                                         \
    }
    TOVIK_JSC_FUNCTIONS(TOVIK_JSC_FIND)
#undef TOVIK_JSC_FIND
    jsc_open = true;  // the library stays open for the life of the process
}
#endif

}  // namespace

bool open_jsc(std::string* error) {
    static std::once_flag once;
    std::call_once(once, open_once);
    if (!jsc_open) *error = jsc_error;
    return jsc_open;
}

const Jsc& jsc() {
    return loaded_jsc;
}

}  // namespace tovik::js
