// The updater's entry point.
#include "updatermain.h"

int main(int argc, char** argv)
{
    return runUpdater(argc, argv);
}
