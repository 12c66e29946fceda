// JavaScriptCore keeps its virtual machine, its heap threads and their caches for the life of the
// process (they are process-wide and never torn down), so the leak checker would report them at
// exit. Only that library's own allocations are left out; ours are still checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libjavascriptcoregtk-4.1.so\n";
}
