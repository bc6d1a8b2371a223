#pragma once
// The app's assets as the media server's tests give them: a path to the file's bytes.
#include <functional>
#include <map>
#include <string>

#include "media_server.hpp"

namespace platform::linux_desktop {

class MapAssets final : public AssetSource {
public:
    std::map<std::string, std::string, std::less<>> files;
    std::optional<Asset> resolve(std::string_view path) const override {
        auto found = files.find(path);
        if (found == files.end()) return std::nullopt;
        return Asset{found->first, {found->second.begin(), found->second.end()}};
    }
};

} // namespace platform::linux_desktop
