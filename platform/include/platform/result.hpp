#pragma once
// Failures travel as values: a Result holds either the value or one error text.
#include <expected>
#include <string>
#include <utility>

namespace platform {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

inline Status ok() { return {}; }

} // namespace platform

// Propagate the error of an expression that yields a Result; evaluates to its value otherwise.
#define NALVO_TRY(expr)                                                                  \
    ({                                                                                    \
        auto&& nalvo_try_result_ = (expr);                                                \
        if (!nalvo_try_result_) return std::unexpected<std::string>(std::move(nalvo_try_result_).error()); \
        std::move(nalvo_try_result_).value();                                             \
    })
