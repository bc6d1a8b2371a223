// The signed-update service against a local feed, with signatures made by the minisign tool.
#include <gtest/gtest.h>

#include <platform/updater.hpp>

#include "support/shell_fixture.hpp"
#include "updates/feed.hpp"

namespace {

using namespace nalvo::test;
using platform::Json;

class UpdaterService : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = nalvo::testing::make_temp_dir("nalvo-updater-");
        signer_ = std::make_unique<TestSigner>(dir_ / "key");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    platform::UpdaterOptions options(bool allow_http = true) {
        platform::UpdaterOptions options;
        options.config.endpoints = {feed_.url("/stable/latest.json")};
        options.config.pubkey = signer_->public_key_base64();
        options.current_version = "1.0.10";
        options.installer_dir = dir_ / "installer";
        options.allow_plain_http = allow_http;
        return options;
    }
    std::unique_ptr<platform::Updater> updater() {
        auto service = platform::make_updater_service(options());
        EXPECT_TRUE(service) << service.error();
        auto built = (*service)->build(std::chrono::seconds(10));
        EXPECT_TRUE(built) << built.error();
        return std::move(*built);
    }

    std::filesystem::path dir_;
    std::unique_ptr<TestSigner> signer_;
    FeedServer feed_;
};

TEST_F(UpdaterService, VerifiesMinisignSignatures) {
    auto package = to_bytes("#!/bin/sh\nexit 0\n");
    auto key = *platform::decode_base64(signer_->public_key_base64());
    auto signature = *platform::decode_base64(signer_->sign(package));
    auto legacy = *platform::decode_base64(signer_->sign(package, true));
    TestSigner other(dir_ / "other");
    auto foreign = *platform::decode_base64(other.sign(package));
    auto altered_comment = signature;
    altered_comment.replace(altered_comment.find("timestamp:"), 10, "timestamp;");
    auto tampered = package;
    tampered.back() ^= 1;

    struct Case {
        const char* name;
        std::string signature;
        Bytes message;
        std::optional<std::string> error;
    } cases[] = {
        {"prehashed", signature, package, std::nullopt},
        {"legacy", legacy, package, std::nullopt},
        {"tampered package", signature, tampered, "The update signature does not match the package."},
        {"legacy tampered", legacy, tampered, "The update signature does not match the package."},
        {"another key", foreign, package, "The update was signed with a different key."},
        {"altered trusted comment", altered_comment, package, "The update signature's trusted comment does not verify."},
        {"not a signature", "hello", package, "The update signature is not a minisign signature."},
    };
    for (const auto& c : cases) {
        auto verified = platform::verify_minisign(key, c.signature, c.message);
        if (c.error) EXPECT_EQ(verified ? "<verified>" : verified.error(), *c.error) << c.name;
        else EXPECT_TRUE(verified) << c.name << ": " << verified.error();
    }
}

TEST_F(UpdaterService, RefusesUnusableSettings) {
    EXPECT_TRUE(platform::make_updater_service(options()));
    auto release = options(false);
    auto refused = platform::make_updater_service(release);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The update endpoint must use HTTPS: " + feed_.url("/stable/latest.json"));
    auto bad_key = options();
    bad_key.config.pubkey = "bm90IGEga2V5";
    EXPECT_FALSE(platform::make_updater_service(bad_key));
    auto no_endpoint = options();
    no_endpoint.config.endpoints.clear();
    EXPECT_FALSE(platform::make_updater_service(no_endpoint));
}

TEST_F(UpdaterService, CheckAnswersReleaseNothingOrFailure) {
    auto package_url = feed_.url("/package");
    struct Case {
        const char* name;
        int status;
        std::string manifest;
        std::optional<std::string> version;  // found release
        std::optional<std::string> error;
    } cases[] = {
        {"newer", 200, release_manifest("1.0.11", package_url, "c2ln").dump(), "1.0.11", std::nullopt},
        {"same", 200, release_manifest("1.0.10", package_url, "c2ln").dump(), std::nullopt, std::nullopt},
        {"older", 200, release_manifest("1.0.9", package_url, "c2ln").dump(), std::nullopt, std::nullopt},
        {"no content", 204, "", std::nullopt, std::nullopt},
        {"server error", 500, "", std::nullopt, "Update check failed with status: 500 Internal Server Error"},
        {"not json", 200, "{", std::nullopt, "The release manifest is not valid JSON."},
        {"no version", 200, R"({"platforms":{}})", std::nullopt, "The release manifest has no version."},
        {"other platform", 200, R"({"version":"2.0.0","platforms":{"windows-x86_64":{}}})", std::nullopt,
         "The release has no package for linux-x86_64."},
    };
    for (const auto& c : cases) {
        feed_.configure({.manifest_status = c.status, .manifest = c.manifest});
        auto checked = updater()->check();
        if (c.error) {
            EXPECT_EQ(checked ? "<no failure>" : checked.error(), *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(checked) << c.name << ": " << checked.error();
        ASSERT_EQ(checked->has_value(), c.version.has_value()) << c.name;
        if (!c.version) continue;
        EXPECT_EQ((*checked)->version, *c.version);
        EXPECT_EQ((*checked)->notes, "Fixes");
        EXPECT_EQ((*checked)->url, package_url);
        EXPECT_EQ((*checked)->manifest, Json::parse(c.manifest));
    }
}

TEST_F(UpdaterService, UnreachableFeedAndPlainHttpPackageInRelease) {
    auto unreachable = options();
    unreachable.config.endpoints = {"http://127.0.0.1:1/stable/latest.json"};
    auto checked = (*(*platform::make_updater_service(unreachable))->build(std::chrono::seconds(5)))->check();
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with("error sending request for url (http://127.0.0.1:1/stable/latest.json)"))
        << checked.error();

    auto release = options(false);
    release.config.endpoints = {"https://updates.invalid/stable/latest.json"};
    auto updater = *(*platform::make_updater_service(release))->build(std::chrono::seconds(5));
    auto evaluated = updater->evaluate(release_manifest("1.0.11", feed_.url("/package"), "c2ln"));
    ASSERT_FALSE(evaluated);
    EXPECT_EQ(evaluated.error(), "The release's package is not served over HTTPS.");
}

TEST_F(UpdaterService, DownloadReportsChunksAndVerifies) {
    Bytes package(1000);
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<std::uint8_t>(i * 7);
    platform::UpdateRecord record{"1.0.11", std::nullopt, Json::object(), feed_.url("/package"), signer_->sign(package)};

    struct Case {
        const char* name;
        bool chunked;
        std::optional<std::uint64_t> total;
    } cases[] = {{"with length", false, 1000}, {"chunked", true, std::nullopt}};
    for (const auto& c : cases) {
        feed_.configure({.package = package, .chunked = c.chunked, .chunk_size = 100});
        std::uint64_t received = 0;
        int reports = 0;
        auto bytes = updater()->download(record, [&](std::size_t chunk, std::optional<std::uint64_t> total) {
            received += chunk;
            ++reports;
            EXPECT_EQ(total, c.total) << c.name;
        });
        ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
        EXPECT_EQ(*bytes, package) << c.name;
        EXPECT_EQ(received, package.size()) << c.name;
        if (c.chunked) { EXPECT_GE(reports, 2) << c.name; }
    }

    feed_.configure({.package_status = 404});
    int reports = 0;
    auto missing = updater()->download(record, [&](std::size_t, std::optional<std::uint64_t>) { ++reports; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Download request failed with status: 404 Not Found");
    EXPECT_EQ(reports, 0);  // the error page is not the package

    auto other = package;
    other[0] ^= 1;
    feed_.configure({.package = other});
    auto forged = updater()->download(record, nullptr);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error(), "The update signature does not match the package.");
}

} // namespace
