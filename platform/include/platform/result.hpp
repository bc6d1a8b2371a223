#pragma once
// Failures travel as values: a Result holds either the value or one error text. Dropping one
// unread does not compile (the build turns the unused-result warning into an error), so every
// failure is either handled or dropped on purpose with a cast to void and the reason beside it.
#include <expected>
#include <string>
#include <utility>

namespace platform {

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
public:
    using std::expected<T, std::string>::expected;
    using std::expected<T, std::string>::operator=;
    Result() = default;
    Result(const std::expected<T, std::string>& other) : std::expected<T, std::string>(other) {}
    Result(std::expected<T, std::string>&& other) : std::expected<T, std::string>(std::move(other)) {}
};

// Two Results compare as the expected values they are; without this, the base's comparison with
// a plain value would take the other Result for that value and never end.
template <class T, class U>
bool operator==(const Result<T>& a, const Result<U>& b) {
    return static_cast<const std::expected<T, std::string>&>(a) == static_cast<const std::expected<U, std::string>&>(b);
}

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

inline Status ok() { return {}; }

} // namespace platform

// Propagate the error of an expression that yields a Result; evaluates to its value otherwise.
#define NALVO_TRY(expr)                                                                                    \
    ({                                                                                                     \
        auto&& nalvo_try_result_ = (expr);                                                                 \
        if (!nalvo_try_result_) return std::unexpected<std::string>(std::move(nalvo_try_result_).error()); \
        std::move(nalvo_try_result_).value();                                                              \
    })
