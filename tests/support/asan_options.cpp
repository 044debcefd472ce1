// The patch engine allocates with the no-throw allocator and treats a null
// result as an ordinary failure; under AddressSanitizer such requests must
// return null too instead of ending the test run.
//
// The leak checker's reading of the thread-local blocks of libraries loaded
// later (the image plug-ins' libjpeg) guesses at a header layout of old C
// libraries; depending on where such a block lands it reads a bogus range and
// the check at exit crashes. Those blocks hold no pointers of ours.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:intercept_tls_get_addr=0";
}
