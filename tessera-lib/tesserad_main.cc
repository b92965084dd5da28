/*
 * Passes the process arguments to the daemon's command and returns its result.
 */
#include "daemon/daemon/command.h"

int main(int argc, char** argv) { return tesseradaemon::Execute(argc, argv); }
