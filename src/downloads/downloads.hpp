#pragma once
// Downloads and attachments: files the page hands over are saved into the user's Downloads
// folder under a cleaned, unique name; attachments are then opened with their default app.
#include <filesystem>
#include <span>
#include <string>

#include <platform/app.hpp>

namespace nalvo::downloads {

// Saves the bytes as Downloads/<cleaned name>, or its first free "<stem> (n)<ext>" variant;
// the saved file's full path, or the file system's error text.
platform::Result<std::string> write_download_file(const std::filesystem::path& downloads, const std::string& name,
                                                  std::span<const std::uint8_t> bytes);

// Opens a saved file with its default application; the refusal names the opener's failure.
platform::Status open_saved_attachment(platform::App& app, const std::string& path);
std::string open_attachment_failure_message(const std::string& error);

void save_download_command(platform::App& app, platform::CommandRequest& request);
void open_attachment_command(platform::App& app, platform::CommandRequest& request);
void open_remote_attachment_command(platform::App& app, platform::CommandRequest& request);
void reveal_downloads_command(platform::App& app, platform::CommandRequest& request);

} // namespace nalvo::downloads
