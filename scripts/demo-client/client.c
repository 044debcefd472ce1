/* The demo client: a small program standing in for the client application.
 * It prints its version and the version of the framework library it loaded,
 * and appends the same line to the file named by QM7_DEMO_RECORD (when set),
 * so the demo can tell which version was started. */
#include <stdio.h>
#include <stdlib.h>

#ifndef DEMO_VERSION
#define DEMO_VERSION 0
#endif
#ifndef DEMO_VERSION_STRING
#define DEMO_VERSION_STRING "0"
#endif

int demo_framework_version(void);
const char* demo_framework_greeting(void);

static const char* const kFeatures[] = {
    "notes", "sync", "search",
#if DEMO_VERSION % 2 == 0
    "tags",
#endif
};

int main(void)
{
    char line[256];
    snprintf(line, sizeof line, "Quillmore 7 Client demo %s (version %d) started, framework version %d: %s, %d features\n",
             DEMO_VERSION_STRING, DEMO_VERSION, demo_framework_version(), demo_framework_greeting(),
             (int)(sizeof kFeatures / sizeof kFeatures[0]));
    fputs(line, stdout);
    fflush(stdout);
    const char* record = getenv("QM7_DEMO_RECORD");
    if (record && *record) {
        FILE* f = fopen(record, "a");
        if (f) {
            fputs(line, f);
            fclose(f);
        }
    }
    return 0;
}
