// The update manifest as the feed or the staged "manifest.json" gives it: parsed, evaluated
// against the running version, and its package signature checked against a fixed package.
#include <platform/updater.hpp>

#include "fuzz_support.hpp"

namespace {

// A key made for these seeds only (minisign -G); the seeds' signatures sign kPackage with it.
constexpr const char* kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEU0M0ZDREQ3QjAxMDQwNgpSV1FHQkFGNzNmeERUdG5iYkVSUVA5cng3L0NTYkJX"
    "UzUxcFNZcjhVVlFEZlVEN25VTGJFYXpxcgo=";
constexpr std::string_view kPackage = "package";

platform::Updater& updater() {
    static std::unique_ptr<platform::Updater> built = [] {
        platform::UpdaterOptions options;
        options.config.endpoints = {"https://updates.invalid/latest.json"};
        options.config.pubkey = kPublicKey;
        options.current_version = "1.0.10";
        auto service = platform::make_updater_service(std::move(options));
        if (!service) nalvo::fuzz::broken("the updater service does not build");
        auto made = (*service)->build(std::chrono::seconds(120));
        if (!made) nalvo::fuzz::broken("the updater does not build");
        return std::move(*made);
    }();
    return *built;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = nalvo::fuzz::bytes_of(data, size);
    // The staged manifest goes through the strict reader, the feed's through the plain one.
    auto strict = platform::parse_json_strict(text);
    auto manifest = strict ? std::move(*strict) : platform::Json::parse(text, nullptr, false);
    if (manifest.is_discarded()) return 0;
    auto record = updater().evaluate(manifest);
    if (!record || !*record) return 0;
    const std::vector<std::uint8_t> package(kPackage.begin(), kPackage.end());
    (void)updater().verify(**record, package);
    return 0;
}
