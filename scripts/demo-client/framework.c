/* A framework library of the demo client, built as a real ELF shared object
 * whose code differs a little from version to version. */
#ifndef DEMO_VERSION
#define DEMO_VERSION 0
#endif
#ifndef DEMO_LIBRARY
#define DEMO_LIBRARY "core"
#endif

static int table[64];

static int fill(int seed)
{
    int sum = 0;
    for (int i = 0; i < 64; ++i) {
        table[i] = (seed * 31 + i * 7) ^ (i << 3);
        sum += table[i] % 11;
    }
    return sum;
}

int demo_framework_version(void)
{
    return DEMO_VERSION + fill(DEMO_VERSION) * 0;
}

const char* demo_framework_greeting(void)
{
    return "library " DEMO_LIBRARY " of the demo client";
}
