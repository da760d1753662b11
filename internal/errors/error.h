#pragma once
// Error values: every operation of the setup program returns one; an empty
// value means success. No exception crosses these functions.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace volmar {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A failure with a fixed text and, when it comes from the operating system,
  // its error code (0 when there is none).
  static Error make(std::string text, std::uint32_t systemCode = 0);

  // A failure that wraps a cause: the text is `format` with the cause's text in
  // place of the first "%w"; the cause stays reachable through cause(). The
  // system code is the cause's. Wrapping a success yields a success.
  static Error wrap(std::string_view format, const Error& cause);

  // A failure whose whole text is given and which keeps `cause` reachable;
  // for texts that already hold the cause's text and may contain "%w"
  // themselves. Wrapping a success yields a success.
  static Error wrapText(std::string text, const Error& cause);

  bool failed() const { return state_ != nullptr; }
  explicit operator bool() const { return failed(); }

  // Empty for a success.
  const std::string& text() const;
  // The wrapped cause, or nullptr.
  const Error* cause() const;
  std::uint32_t systemCode() const;

  // True when this error or any cause in its chain has exactly this text.
  bool is(std::string_view text) const;

 private:
  struct State {
    std::string text;
    std::uint32_t systemCode = 0;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const State> state_;
};

}  // namespace volmar
