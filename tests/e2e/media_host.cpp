// The shell for the e2e media tests, with media-pages/ in every window and the clips that the
// build makes beside it; a page reports through "e2e_report".
#include "driven_shell.hpp"

namespace nalvo::assets {
const AssetTable& e2e_media_pages();
}

int main(int argc, char** argv) {
    return e2e::run_driven_shell(argc, argv, nalvo::assets::e2e_media_pages(), "e2e_report");
}
