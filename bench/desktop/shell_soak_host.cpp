// The shell as start-up assembles it, with every window's page from the soak bundle
// (shell-soak/) instead of the web application, so soak.py --shell can loop the shell's own
// commands in it: a soak page reports through "soak_report" (driven_shell.hpp).
#include "driven_shell.hpp"

namespace nalvo::assets {
const AssetTable& shell_soak_www();
}

int main(int argc, char** argv) {
    return e2e::run_driven_shell(argc, argv, nalvo::assets::shell_soak_www(), "soak_report");
}
