/*
 * Serves assets as readers over their in-memory bytes: open() resolves the path, returns null when
 * nothing resolves, and otherwise moves the whole asset into a WholeAssetReader that copies reads
 * out of those bytes.
 */
#include <algorithm>
#include <cstring>

#include <platform/context.hpp>

namespace platform {

namespace {

class WholeAssetReader final : public AssetReader {
public:
    explicit WholeAssetReader(Asset asset) : asset_(std::move(asset)) {}
    const std::string& key() const override { return asset_.key; }
    std::uint64_t size() const override { return asset_.bytes.size(); }
    // A read at or past the end returns 0, not an error; an offset of 8 into 10 bytes with a
    // 4-byte buffer copies 2.
    std::optional<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (offset >= asset_.bytes.size()) return 0;
        auto count = std::min<std::size_t>(out.size(), asset_.bytes.size() - offset);
        std::memcpy(out.data(), asset_.bytes.data() + offset, count);
        return count;
    }

private:
    Asset asset_;
};

} // namespace

std::unique_ptr<AssetReader> AssetSource::open(std::string_view request_path) const {
    auto asset = resolve(request_path);
    if (!asset) return nullptr;
    return std::make_unique<WholeAssetReader>(std::move(*asset));
}

} // namespace platform
