// The system's OpenSSL, libqrencode, zlib and libm, loaded at the first call into one rather than at
// every start. Most commands use none, and mapping and binding OpenSSL cost each run more than the
// rest of the loader's work together. The program calls these libraries' functions by their own
// names as ever: syslibs.cpp defines each name as a stub that jumps through a slot, and the slot
// starts at a binder that loads the library (by its soname, so the system's security updates
// still reach the program without a rebuild), looks the function up and fills the slot in. A
// library that cannot be loaded, or lacks a function, ends the process with a message saying so,
// as the loader's own refusal to start it did before. Thread-safe.
#pragma once

namespace tarn {

// Whether OpenSSL has been loaded in this process. A thread that finds it not loaded never called
// into it, so it has no per-thread state there to free.
bool openssl_loaded();

}  // namespace tarn
