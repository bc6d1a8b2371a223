// The signed-update service against a local feed, with signatures made by the minisign tool.
#include <gtest/gtest.h>

#include <fstream>

#include <platform/net/curl_module.hpp>
#include <platform/sodium_module.hpp>
#include <platform/updater.hpp>

#include "clipboard/fetch.hpp"
#include "clipboard/image_codec.hpp"
#include "clipboard/rare_codecs.hpp"
#include "downloads/remote_fetch.hpp"

#include "support/shell_fixture.hpp"
#include "updates/feed.hpp"

namespace {

using namespace nalvo::test;
using platform::Json;

// Each test gets a fresh folder and minisign key. feed_ is a plain-HTTP FeedServer made with the
// fixture, before SetUp runs, and stopped by its destructor after TearDown.
class UpdaterService : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = nalvo::testing::make_temp_dir("nalvo-updater-");
        signer_ = std::make_unique<TestSigner>(dir_ / "key");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Settings at version 1.0.10 pointing at feed_'s manifest, so a feed offering 1.0.11 counts as
    // newer. allow_http defaults to true because feed_ speaks plain HTTP; passing false makes
    // plain-HTTP endpoints refused.
    platform::UpdaterOptions options(bool allow_http = true) {
        platform::UpdaterOptions options;
        options.config.endpoints = {feed_.url("/stable/latest.json")};
        options.config.pubkey = signer_->public_key_base64();
        options.current_version = "1.0.10";
        options.installer_dir = dir_ / "installer";
        options.allow_plain_http = allow_http;
        return options;
    }
    std::unique_ptr<platform::Updater> updater() { return updater_with(options()); }
    // Each call builds a new updater through make_updater_service and then build, with ten seconds
    // as build's argument. Errors from either step are reported as test failures carrying their
    // text.
    std::unique_ptr<platform::Updater> updater_with(platform::UpdaterOptions options) {
        auto service = platform::make_updater_service(std::move(options));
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
    // decode_base64 turns the signer's Base64 back into the raw public key and signature files,
    // the form verify_minisign takes.
    auto key = *platform::decode_base64(signer_->public_key_base64());
    auto signature = *platform::decode_base64(signer_->sign(package));
    auto legacy = *platform::decode_base64(signer_->sign(package, true));
    TestSigner other(dir_ / "other");
    auto foreign = *platform::decode_base64(other.sign(package));
    // Changing one character of the trusted comment leaves the package signature intact, so only
    // the separate check over the trusted comment can fail.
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
        {"altered trusted comment", altered_comment, package,
         "The update signature's trusted comment does not verify."},
        {"not a signature", "hello", package, "The update signature is not a minisign signature."},
    };
    for (const auto& c : cases) {
        auto verified = platform::verify_minisign(key, c.signature, c.message);
        // A case naming an error must fail with exactly that text. A success compares as
        // "<verified>", so the failure message shows the outcome instead of an empty error.
        if (c.error) EXPECT_EQ(verified ? "<verified>" : verified.error(), *c.error) << c.name;
        else EXPECT_TRUE(verified) << c.name << ": " << verified.error();
    }
}

TEST_F(UpdaterService, RefusesUnusableSettings) {
    // The same settings are accepted while plain HTTP is allowed and refused without it, and the
    // refusal names the endpoint.
    EXPECT_TRUE(platform::make_updater_service(options()));
    auto release = options(false);
    auto refused = platform::make_updater_service(release);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The update endpoint must use HTTPS: " + feed_.url("/stable/latest.json"));
    auto bad_key = options();
    // A Base64 text that is not a minisign public key is refused when the service is made.
    bad_key.config.pubkey = "bm90IGEga2V5";
    EXPECT_FALSE(platform::make_updater_service(bad_key));
    auto no_endpoint = options();
    no_endpoint.config.endpoints.clear();
    EXPECT_FALSE(platform::make_updater_service(no_endpoint));
}

// check compares the manifest's version with current_version 1.0.10. Only a higher version gives a
// record; equal or lower gives an empty optional, and status 204 also means no release rather than
// an error. check does not reject the manifests' signature text here.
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
        // Designated initializers leave every other FeedConfig field at its default, so a hold or
        // chunking from an earlier case never carries over. A new updater per case keeps each
        // check independent.
        feed_.configure({.manifest_status = c.status, .manifest = c.manifest});
        auto checked = updater()->check();
        if (c.error) {
            EXPECT_EQ(checked ? "<no failure>" : checked.error(), *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(checked) << c.name << ": " << checked.error();
        // checked holds an optional record: the outer result says whether the check worked, and
        // the inner one says whether a release was found.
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
    // Port 1 on loopback, where the test expects no listener, so the error comes from sending the
    // request.
    unreachable.config.endpoints = {"http://127.0.0.1:1/stable/latest.json"};
    auto checked = (*(*platform::make_updater_service(unreachable))->build(std::chrono::seconds(5)))->check();
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with("error sending request for url (http://127.0.0.1:1/stable/latest.json)"))
        << checked.error();

    auto release = options(false);
    // The .invalid name is reserved and never resolves, but this updater is only built and never
    // checks. evaluate judges the manifest it is given, and with plain HTTP refused, an http
    // package URL fails even in an otherwise valid release.
    release.config.endpoints = {"https://updates.invalid/stable/latest.json"};
    auto updater = *(*platform::make_updater_service(release))->build(std::chrono::seconds(5));
    auto evaluated = updater->evaluate(release_manifest("1.0.11", feed_.url("/package"), "c2ln"));
    ASSERT_FALSE(evaluated);
    EXPECT_EQ(evaluated.error(), "The release's package is not served over HTTPS.");
}

// A feed that fails, unreachable or answering an error, only moves the check on to the next one.
TEST_F(UpdaterService, AFailedEndpointMovesOnToTheNext) {
    // A second plain feed answering 500. Each pass lists a failing endpoint first and feed_
    // second, and the check must still find 1.0.11.
    FeedServer failing;
    failing.configure({.manifest_status = 500});
    feed_.configure({.manifest = release_manifest("1.0.11", feed_.url("/package"), "c2ln").dump()});
    for (const auto& first :
         {std::string("http://127.0.0.1:1/stable/latest.json"), failing.url("/stable/latest.json")}) {
        auto settings = options();
        settings.config.endpoints = {first, feed_.url("/stable/latest.json")};
        auto checked = updater_with(settings)->check();
        ASSERT_TRUE(checked) << first << ": " << checked.error();
        ASSERT_TRUE(checked->has_value()) << first;
        EXPECT_EQ((*checked)->version, "1.0.11") << first;
    }
}

TEST_F(UpdaterService, DownloadReportsChunksAndVerifies) {
    // A 1000-byte pattern of i*7 modulo 256. With chunk_size 100 the server sends the chunked case
    // as ten 100-byte chunks, and the test expects at least two reports.
    Bytes package(1000);
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<std::uint8_t>(i * 7);
    platform::UpdateRecord record{"1.0.11", std::nullopt, Json::object(), feed_.url("/package"),
                                  signer_->sign(package)};

    struct Case {
        const char* name;
        bool chunked;
        std::optional<std::uint64_t> total;
    } cases[] = {{"with length", false, 1000}, {"chunked", true, std::nullopt}};
    for (const auto& c : cases) {
        feed_.configure({.package = package, .chunked = c.chunked, .chunk_size = 100});
        std::uint64_t received = 0;
        int reports = 0;
        // Progress gets each received chunk's size and the total: 1000 when the server sends
        // Content-Length, nullopt for chunked transfer, checked on every report. The sizes must
        // add up to the whole package.
        auto bytes = updater()->download(record, [&](std::size_t chunk, std::optional<std::uint64_t> total) {
            received += chunk;
            ++reports;
            EXPECT_EQ(total, c.total) << c.name;
        });
        ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
        EXPECT_EQ(*bytes, package) << c.name;
        EXPECT_EQ(received, package.size()) << c.name;
        if (c.chunked) {
            EXPECT_GE(reports, 2) << c.name;
        }
    }

    // A 404 fails the download before any progress report.
    feed_.configure({.package_status = 404});
    int reports = 0;
    auto missing = updater()->download(record, [&](std::size_t, std::optional<std::uint64_t>) { ++reports; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Download request failed with status: 404 Not Found");
    EXPECT_EQ(reports, 0);  // the error page is not the package

    auto other = package;
    other[0] ^= 1;
    // The server sends bytes one bit away from those the record's signature covers, and download
    // verifies what it received and refuses it. A null progress callback is accepted.
    feed_.configure({.package = other});
    auto forged = updater()->download(record, nullptr);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error(), "The update signature does not match the package.");
}

TEST_F(UpdaterService, ManifestLimitAndBodiesCutShort) {
    // The manifest limit is 1 MiB. Space padding keeps the JSON valid at any size, so exactly 1
    // MiB passes and one byte more fails, whether the length is sent up front or the body comes in
    // chunks. A declared length over the limit fails even though the real body is small. A
    // declared 1 MiB with a shorter body fails as a transfer error, matched only by its prefix.
    constexpr std::uint64_t kLimit = 1u << 20;
    auto manifest = release_manifest("1.0.11", feed_.url("/package"), "c2ln").dump();
    // padded(n) appends n minus the manifest's length in spaces, giving exactly n bytes; n must
    // not be smaller than the manifest.
    auto padded = [&](std::size_t size) { return manifest + std::string(size - manifest.size(), ' '); };
    const std::string too_large = "The response from " + feed_.url("/stable/latest.json") + " is too large.";
    const std::string cut_short = "error sending request for url (" + feed_.url("/stable/latest.json") + "): ";
    struct Case {
        const char* name;
        FeedConfig feed;
        std::string error;  // empty: the release is found; ends with ": ": begins so
    } cases[] = {
        {"exactly 1 MiB", {.manifest = padded(kLimit)}, ""},
        {"exactly 1 MiB, chunked", {.manifest = padded(kLimit), .manifest_chunked = true}, ""},
        {"one byte more", {.manifest = padded(kLimit + 1)}, too_large},
        {"one byte more, chunked", {.manifest = padded(kLimit + 1), .manifest_chunked = true}, too_large},
        {"announced one byte more", {.manifest = manifest, .announced_manifest = kLimit + 1}, too_large},
        {"announced 1 MiB, cut short", {.manifest = manifest, .announced_manifest = kLimit}, cut_short},
    };
    for (auto& c : cases) {
        feed_.configure(c.feed);
        auto checked = updater()->check();
        if (c.error.empty()) {
            ASSERT_TRUE(checked) << c.name << ": " << checked.error();
            EXPECT_TRUE(checked->has_value()) << c.name;
        } else if (c.error.ends_with(": ")) {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_TRUE(checked.error().starts_with(c.error)) << c.name << ": " << checked.error();
        } else {
            EXPECT_EQ(checked ? "<no failure>" : checked.error(), c.error) << c.name;
        }
    }
}

TEST_F(UpdaterService, PackageLimitAndBodiesCutShort) {
    // The default package limit of 1 GiB is reached only through announced lengths, so no gigabyte
    // is ever sent. The streamed cases lower the limit to 1000 through package_limit, and longer
    // is 1001 bytes, one past that limit.
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    Bytes package(1000);
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<std::uint8_t>(i * 13);
    auto longer = package;
    longer.push_back(7);
    const std::string url = feed_.url("/package");
    const std::string too_large = "The response from " + url + " is too large.";
    const std::string cut_short = "error sending request for url (" + url + "): ";
    struct Case {
        const char* name;
        FeedConfig feed;
        std::optional<std::size_t> limit;  // in place of the 1 GiB limit
        const Bytes* signed_bytes;
        std::string error;  // empty: the bytes arrive; ends with ": ": begins so
    } cases[] = {
        {"announced 1 GiB + 1", {.package = package, .announced_package = kGiB + 1}, std::nullopt, &package, too_large},
        {"announced 1 GiB, cut short",
         {.package = package, .announced_package = kGiB},
         std::nullopt,
         &package,
         cut_short},
        {"cut short", {.package = package, .announced_package = 1001}, std::nullopt, &package, cut_short},
        {"streamed to the limit", {.package = package, .chunked = true, .chunk_size = 100}, 1000, &package, ""},
        {"streamed past the limit", {.package = longer, .chunked = true, .chunk_size = 100}, 1000, &longer, too_large},
        {"announced past the limit", {.package = longer}, 1000, &longer, too_large},
    };
    for (auto& c : cases) {
        feed_.configure(c.feed);
        auto settings = options();
        if (c.limit) settings.package_limit = *c.limit;
        // Each case signs exactly the bytes the server sends, so a failure can come only from the
        // limit or the cut, never from the signature.
        platform::UpdateRecord record{"1.0.11", std::nullopt, Json::object(), url, signer_->sign(*c.signed_bytes)};
        std::uint64_t reported = 0;
        auto bytes = updater_with(settings)->download(
            record, [&](std::size_t chunk, std::optional<std::uint64_t>) { reported += chunk; });
        if (c.error.empty()) {
            ASSERT_TRUE(bytes) << c.name << ": " << bytes.error();
            EXPECT_EQ(*bytes, *c.signed_bytes) << c.name;
            EXPECT_EQ(reported, c.signed_bytes->size()) << c.name;
        } else if (c.error.ends_with(": ")) {
            ASSERT_FALSE(bytes) << c.name;
            EXPECT_TRUE(bytes.error().starts_with(c.error)) << c.name << ": " << bytes.error();
        } else {
            EXPECT_EQ(bytes ? "<no failure>" : bytes.error(), c.error) << c.name;
            // Even a refused download must not have reported more than the limit: at most 1000
            // bytes in the streamed cases, and 1 GiB otherwise.
            EXPECT_LE(reported, c.limit.value_or(kGiB)) << c.name;
        }
    }
}

// install checks the signature against the bytes it is handed before writing them, so forged bytes
// leave no installer file in installer_dir.
TEST_F(UpdaterService, InstallVerifiesTheBytesItRuns) {
    Bytes package = to_bytes("#!/bin/sh\nexit 0\n");
    platform::UpdateRecord record{"1.0.11", std::nullopt, Json::object(), feed_.url("/package"),
                                  signer_->sign(package)};
    auto forged = package;
    // Replaces the script's final newline with a space.
    forged.back() = ' ';
    auto installed = updater()->install(record, forged, nullptr);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "The update signature does not match the package.");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "installer" / "nalvo-update-installer"));
}

// With plain HTTP refused, the same settings fail while only the system's authorities are trusted.
// They succeed once ca_file names the test authority, for both the manifest and the package
// fetched through the record that check returned.
TEST_F(UpdaterService, HttpsFeedWithATestAuthority) {
    TestCa ca(dir_ / "ca");
    FeedServer https(ca);
    Bytes package = to_bytes("package over TLS");
    auto manifest = release_manifest("1.0.11", https.url("/package"), signer_->sign(package));
    https.configure({.manifest = manifest.dump(), .package = package});
    auto settings = options(false);
    settings.config.endpoints = {https.url("/stable/latest.json")};

    // The system's authorities do not know the test's.
    auto untrusted = updater_with(settings)->check();
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(
        untrusted.error().starts_with("error sending request for url (" + https.url("/stable/latest.json") + "): "))
        << untrusted.error();

    settings.ca_file = ca.ca;
    auto updater = updater_with(settings);
    auto checked = updater->check();
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ((*checked)->url, https.url("/package"));
    auto bytes = updater->download(**checked, nullptr);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, package);
}

// HTTP, the signature check and the GIF and TIFF decoders live in modules the installed program
// loads on first use.
template <class Table>
void expect_refused_and_loaded(const platform::modules::ModuleFile& module, const std::filesystem::path& built,
                               const std::filesystem::path& scratch) {
    // The file sits in scratch under the module's own file name, so only its content can make the
    // loader refuse it.
    std::ofstream(scratch / module.file) << std::string(4096, 'x');  // no ELF header
    // One version higher than the description the built module answers, so the real library is
    // refused for its interface.
    auto other_version = module;
    ++other_version.version;
    struct Case {
        const char* name;
        std::filesystem::path path;
        platform::modules::ModuleFile module;
        const char* says;
    } cases[] = {
        {"missing", scratch / "absent" / module.file, module, "No such file"},
        {"not a shared object", scratch / module.file, module, "invalid ELF header"},
        {"another library", "libm.so.6", module, "no module entry"},
        {"another interface", built, other_version, "built for another shell"},
    };
    // Each refusal must mention its cause: a missing path, a non-ELF file, a system library found
    // through the loader's search without the module entry, and the real module asked for another
    // version.
    for (const auto& c : cases) {
        auto loaded = platform::modules::load_module<Table>(c.path, c.module);
        ASSERT_FALSE(loaded) << module.what << ", " << c.name;
        EXPECT_NE(loaded.error().find(c.says), std::string::npos)
            << module.what << ", " << c.name << ": " << loaded.error();
    }
    // After the refusals, the real file with its true description loads and yields a non-null
    // table.
    auto loaded = platform::modules::load_module<Table>(built, module);
    ASSERT_TRUE(loaded) << module.what << ": " << loaded.error();
    EXPECT_NE(*loaded, nullptr);
}

TEST_F(UpdaterService, ModulesRefuseWhatIsNotTheModule) {
    expect_refused_and_loaded<platform::net::CurlModule>(platform::net::kNetModule, NET_MODULE_PATH, dir_);
    expect_refused_and_loaded<platform::SodiumModule>(platform::kVerifyModule, VERIFY_MODULE_PATH, dir_);
    expect_refused_and_loaded<nalvo::clipboard::ImageCodecModule>(nalvo::clipboard::kImagesModule, IMAGES_MODULE_PATH,
                                                                  dir_);
    // The module's own library answers through it.
    auto net = platform::modules::load_module<platform::net::CurlModule>(NET_MODULE_PATH, platform::net::kNetModule);
    ASSERT_TRUE(net);
    // The table's easy_strerror must give the same text as the curl linked into this test, so
    // calls through the table reach curl itself.
    EXPECT_STREQ((*net)->easy_strerror(CURLE_OPERATION_TIMEDOUT), curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
}

TEST_F(UpdaterService, WithoutModulesEachRequestAnswersItsFailure) {
    auto package = to_bytes("#!/bin/sh\nexit 0\n");
    // Designated initializers leave notes and manifest at their defaults.
    platform::UpdateRecord record{
        .version = "1.0.11", .url = feed_.url("/package"), .signature = signer_->sign(package)};
    feed_.configure({.manifest = release_manifest("1.0.11", feed_.url("/package"), record.signature).dump()});
    // The updater is built while the modules are present; only afterwards are they taken away.
    auto built = updater();

    // Null tables make each consumer run without its module, and every call below must answer its
    // own error text rather than crash.
    platform::net::testing::use_curl_module(nullptr);
    platform::testing::use_sodium_module(nullptr);
    nalvo::clipboard::testing::use_image_codecs(nullptr);
    auto checked = built->check();
    EXPECT_EQ(checked ? "<no failure>" : checked.error(), "Could not start an HTTP request.");
    auto verified = built->verify(record, package);
    EXPECT_EQ(verified ? "<verified>" : verified.error(), "The update signature could not be checked.");
    auto image = nalvo::clipboard::fetch_clipboard_image(feed_.url("/image.png"));
    EXPECT_EQ(image ? "<fetched>" : image.error(), "failed to build the HTTP client");
    auto attachment = nalvo::downloads::fetch_attachment(feed_.url("/package"));
    EXPECT_EQ(attachment ? "<fetched>" : attachment.error(), "Could not initialize attachment download");
    // Minimal headers for the two decoders kept in the images module; the explicit length 8 keeps
    // the zero bytes of the TIFF header in the string.
    for (auto [bytes, says] :
         {std::pair{std::string("GIF89a\x01\0\x01\0"), "Format error decoding Gif: no decoder is installed"},
          std::pair{std::string("II*\0\x08\0\0\0", 8), "Format error decoding Tiff: no decoder is installed"}}) {
        auto decoded = nalvo::clipboard::decode_image(bytes);
        EXPECT_EQ(decoded ? "<decoded>" : decoded.error(), says);
    }

    // Nothing was left half-done: with the modules back the same updater works.
    platform::net::testing::use_curl_module(&platform::net::linked_curl_module());
    platform::testing::use_sodium_module(&platform::linked_sodium_module());
    nalvo::clipboard::testing::use_image_codecs(&nalvo::clipboard::linked_image_codecs());
    // The check must find the release, not merely succeed without error.
    checked = built->check();
    ASSERT_TRUE(checked && checked->has_value()) << (checked ? "nothing found" : checked.error());
    EXPECT_TRUE(built->verify(record, package));
}

} // namespace
