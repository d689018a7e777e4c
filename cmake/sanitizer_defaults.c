/* Linked into every program of the sanitizer build: the options it starts with, before those
 * of ASAN_OPTIONS and LSAN_OPTIONS.
 *
 * intercept_tls_get_addr=0: the runtime follows the blocks of thread-local storage that loaded
 * libraries (the GL driver and its compiler) allocate, to search them for pointers at exit. It
 * guesses where such a block starts from a layout this C library no longer has, and when a block
 * happens to lie 16 bytes into a page the guess gives a range that is not mapped: the search for
 * leaks then dies ("Tracer caught signal 11") and the program ends with status 1. Our own
 * thread-local data is in the programs' static storage, which is searched all the same. */
const char* __asan_default_options(void);
const char* __asan_default_options(void) { return "intercept_tls_get_addr=0"; }
