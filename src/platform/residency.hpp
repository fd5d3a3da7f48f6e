// What a long-running process keeps resident without needing it. A daemon touches much of its code
// and tables once, at start-up (parsing its settings, joining the mesh, the first handshake), and
// then idles on a small part of them for hours; the rest stays mapped into it until the system runs
// short of memory. Thread-safe: it reads this process's own maps and changes only what is resident.
#pragma once

#include <cstddef>

namespace tarn::plat {

// Lets go of the pages of this process's read-only file mappings (program code, constant tables,
// libraries) that hold nothing but the file's own bytes, and returns the allocator's free memory to
// the system. Nothing is lost: a page used again is read back from the page cache (or the file) at
// its next touch. Mappings with a page this process changed (relocated tables, copy-on-write data)
// are never touched. The bytes that were resident in the mappings let go.
size_t release_idle_pages();
// Returns the allocator's free memory to the system alone (the last step of release_idle_pages):
// for the end of a burst of work, whose buffers the heap keeps once freed.
void release_free_heap();

}  // namespace tarn::plat
