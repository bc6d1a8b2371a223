#pragma once
// The clipboard's whole content as the page exchanges it: a Transfer of Items that may
// carry files as FileData, with the limits and messages of the clipboard commands.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <platform/json.hpp>
#include <platform/result.hpp>

namespace nalvo::clipboard {

struct FileData {
    std::string name;
    std::string mime_type;
    std::string base64;
    bool operator==(const FileData&) const = default;
};

struct Item {
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::optional<std::string> url;
    std::vector<FileData> files;
    bool operator==(const Item&) const = default;
};

struct Transfer {
    std::vector<Item> items;
    std::optional<std::string> nalvos;
    std::optional<std::string> token;
    bool operator==(const Transfer&) const = default;
};

// Reads a record as the JSON reader would: unknown keys skipped, missing optional keys
// defaulted, or the values in key order as an array. The error is the reader's message.
platform::Result<Transfer> decode_transfer(const platform::Json& value);
platform::Result<FileData> decode_file_data(const platform::Json& value);
// The same, moving the strings out of the value instead of copying them.
platform::Result<Transfer> decode_transfer(platform::Json&& value);

// Keys in record order, absent values as null.
platform::Json to_json(const FileData& file);
platform::Json to_json(const Item& item);
platform::Json to_json(const Transfer& transfer);
platform::Json to_json(Transfer&& transfer);

// The length of platform::dump_json(to_json(transfer)), counted without making either.
std::size_t compact_json_size(const Transfer& transfer);

inline constexpr const char* kNalvosFormat = "application/x-dorvanel-nalvo3+json";
inline constexpr const char* kHtmlFormat = "HTML Format";
inline constexpr const char* kPngFormat = "PNG";

// Limits, each inclusive.
inline constexpr std::size_t kMaxWriteItems = 100;
inline constexpr std::size_t kMaxTransferJson = 268'435'456;
inline constexpr std::size_t kMaxWriteFiles = 100;
inline constexpr std::size_t kMaxFileBase64 = 178'956'974;
inline constexpr std::size_t kMaxWriteBytes = 134'217'728;
inline constexpr std::size_t kMaxStagedName = 150;
inline constexpr std::size_t kMaxFormatBytes = 134'217'728;
inline constexpr std::size_t kMaxReadFiles = 100;
inline constexpr std::size_t kMaxReadFileBytes = 134'217'728;
inline constexpr std::size_t kMaxReadBase64 = 178'956'970;
inline constexpr std::size_t kMaxImageRgba = 134'217'728;
inline constexpr std::size_t kMaxFetchBody = 52'428'800;

inline constexpr const char* kBusy = "Clipboard is busy";
inline constexpr const char* kNoOwner = "No clipboard owner";
inline constexpr const char* kAllocationFailed = "Clipboard allocation failed";
inline constexpr const char* kTooLarge = "Clipboard too large";
inline constexpr const char* kRegistrationFailed = "Clipboard format registration failed";
inline constexpr const char* kWriteFailed = "Clipboard write failed";
inline constexpr const char* kWriteIncomplete = "Clipboard write incomplete";
inline constexpr const char* kChanged = "Clipboard changed while reading";
// Another program owns the clipboard and stopped answering: its contents are fetched again
// at the next read.
inline constexpr const char* kOwnerNotAnswering = "Clipboard owner did not answer";
inline constexpr const char* kFileUnavailable = "Clipboard file unavailable or too large";
inline constexpr const char* kInvalidImage = "Invalid clipboard image";
inline constexpr const char* kImageTooLarge = "Clipboard image too large";
inline constexpr const char* kUnsupportedUrl = "Unsupported URL";
inline constexpr const char* kNotAnImage = "Not an image";
inline constexpr const char* kFetchTooLarge = "Image too large";

} // namespace nalvo::clipboard
