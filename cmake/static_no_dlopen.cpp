// Linked into the static programs in place of the C library's dlopen, which
// only SQLite's loading of extensions calls and which none of them uses.
// glibc's static dlopen would need, at run time, the shared libraries of the
// very glibc version it was built with; the linker warns of that at every
// link. Refusing every load keeps the programs self-contained and the builds
// quiet: SQLite then reports the extension as not loadable.
extern "C" void* __wrap_dlopen(const char*, int) { return nullptr; }
