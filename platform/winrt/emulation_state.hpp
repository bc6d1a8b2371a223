#pragma once
// Process-wide state of the Windows Runtime emulation (the host and injected failures).
#include <optional>
#include <string>

#include <platform/winrt_toast.hpp>

namespace platform::winrt::emulation {

std::optional<HRESULT> injected_failure(const std::string& function);

} // namespace platform::winrt::emulation
