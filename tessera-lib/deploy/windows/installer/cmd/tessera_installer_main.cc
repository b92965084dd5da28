// tessera_installer: install, uninstall, upgrade and run-upgrade of the
// supervisor service.
#include "deploy/windows/installer/cmd/cmd.h"

int main(int argc, char** argv) { return installercmd::Main(argc, argv); }
