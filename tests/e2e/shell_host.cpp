// The shell for the e2e tests, with the pages of shell-pages/ in every window (driven_shell.hpp);
// a page reports through "e2e_report". Options of its own, taken out of the shell's arguments,
// put a test's update feed in place of the release feed:
//   --update-feed <https URL>            the feed's address
//   --update-key <base64>                the minisign public key file that verifies its packages
//   --update-authority <PEM file>        the certificate authority its certificate is checked against
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driven_shell.hpp"
#include "support/update_trust.hpp"

namespace nalvo::assets {
const AssetTable& e2e_shell_pages();
}

int main(int argc, char** argv) {
    std::optional<std::string> feed, key;
    std::vector<char*> shell_args;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool own = arg == "--update-feed" || arg == "--update-key" || arg == "--update-authority";
        if (!own || i + 1 == argc) {
            shell_args.push_back(argv[i]);
            continue;
        }
        std::string value = argv[++i];
        if (arg == "--update-feed") feed = value;
        else if (arg == "--update-key") key = value;
        else nalvo::testing::trust_update_authority(value);
    }
    shell_args.push_back(nullptr);
    return e2e::run_driven_shell(static_cast<int>(shell_args.size() - 1), shell_args.data(),
                                 nalvo::assets::e2e_shell_pages(), "e2e_report", [&](platform::Context& context) {
                                     if (feed) context.config.updater.endpoints = {*feed};
                                     if (key) context.config.updater.pubkey = *key;
                                 });
}
