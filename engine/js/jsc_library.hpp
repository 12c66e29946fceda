// JavaScriptCore, opened the first time a JavaScript strategy is loaded rather than linked into
// the engine: the library and the twenty it brings with it (GLib, GIO, ICU, systemd, ...) cost
// every engine run 30-40 ms of loading and relocating before main, and most runs (a Tovik Script
// or Python check or backtest, the desk) never call it.
#pragma once
#include <JavaScriptCore/JSTypedArray.h>
#include <JavaScriptCore/JavaScript.h>
#include <jsc/jsc.h>

#include <string>

extern "C" {
// JavaScriptCore's watchdog: exported by the library, declared by us since its public headers
// leave it out.
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                         JSShouldTerminateCallback callback, void* context);
void JSContextGroupClearExecutionTimeLimit(JSContextGroupRef group);
}

namespace tovik::js {

// Every function of the library the runtime calls.
#define TOVIK_JSC_FUNCTIONS(X)               \
    X(JSClassCreate)                         \
    X(JSClassRelease)                        \
    X(JSContextGroupClearExecutionTimeLimit) \
    X(JSContextGroupCreate)                  \
    X(JSContextGroupRelease)                 \
    X(JSContextGroupSetExecutionTimeLimit)   \
    X(JSEvaluateScript)                      \
    X(JSGlobalContextCreateInGroup)          \
    X(JSGlobalContextRelease)                \
    X(JSObjectCallAsFunction)                \
    X(JSObjectGetPrivate)                    \
    X(JSObjectGetProperty)                   \
    X(JSObjectMake)                          \
    X(JSObjectMakeError)                     \
    X(JSObjectMakeTypedArrayWithBytesNoCopy) \
    X(JSStringCreateWithUTF8CString)         \
    X(JSStringGetMaximumUTF8CStringSize)     \
    X(JSStringGetUTF8CString)                \
    X(JSStringRelease)                       \
    X(JSValueIsNumber)                       \
    X(JSValueMakeBoolean)                    \
    X(JSValueMakeNumber)                     \
    X(JSValueMakeString)                     \
    X(JSValueMakeUndefined)                  \
    X(JSValueProtect)                        \
    X(JSValueToNumber)                       \
    X(JSValueToObject)                       \
    X(JSValueToStringCopy)                   \
    X(JSValueUnprotect)                      \
    X(jsc_options_set_boolean)

struct Jsc {
#define TOVIK_JSC_POINTER(name) decltype(&::name) name = nullptr;
    TOVIK_JSC_FUNCTIONS(TOVIK_JSC_POINTER)
#undef TOVIK_JSC_POINTER
};

// Opens the library once (later calls give the first answer); false and the sentence why when
// it or one of its functions is missing.
bool open_jsc(std::string* error);

// The functions, once open_jsc has succeeded.
const Jsc& jsc();

}  // namespace tovik::js
