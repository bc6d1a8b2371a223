// The shell for the e2e tests, with the pages of shell-pages/ in every window (driven_shell.hpp);
// a page reports through "e2e_report".
#include "driven_shell.hpp"

namespace nalvo::assets {
const AssetTable& e2e_shell_pages();
}

int main(int argc, char** argv) {
    return e2e::run_driven_shell(argc, argv, nalvo::assets::e2e_shell_pages(), "e2e_report");
}
