#ifndef APP_OUT_OF_MEMORY_H_
#define APP_OUT_OF_MEMORY_H_

// Makes every failed operator new, on any thread, end the run with one fatal line
// ("FATAL: Out of memory: ...") and exit status 1 instead of throwing std::bad_alloc, which would
// escape a worker thread or a transport callback and abort the process. Call once on the main
// thread before any other thread starts.
void installOutOfMemoryHandler();

#endif  // APP_OUT_OF_MEMORY_H_
