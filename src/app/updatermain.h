#pragma once

// The whole run of the updater, from the process's arguments to its exit
// code: start-up in its fixed order, the configuration, the window, the
// session and the hand-over. main is nothing else.
int runUpdater(int argc, char** argv);
