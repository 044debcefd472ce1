// The patch engine allocates with the no-throw allocator and treats a null
// result as an ordinary failure; under AddressSanitizer such requests must
// return null too instead of ending the test run.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
