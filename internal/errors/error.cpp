/*
 * Builds error values and reads them back along their chain of causes. Each failure's state is
 * filled in once and then held as const, so copies of an Error can share it; a success has no
 * state.
 */
#include "internal/errors/error.h"

namespace volmar {

Error Error::make(std::string text, std::uint32_t systemCode) {
  Error e;
  auto state = std::make_shared<State>();
  state->text = std::move(text);
  state->systemCode = systemCode;
  e.state_ = std::move(state);
  return e;
}

Error Error::wrap(std::string_view format, const Error& cause) {
  if (!cause) return Error{};
  std::string text;
  auto at = format.find("%w");
  if (at == std::string_view::npos) {
    text = std::string(format);
  } else {
    text.reserve(format.size() + cause.text().size());
    text.append(format.substr(0, at));
    text.append(cause.text());
    text.append(format.substr(at + 2));
  }
  // The cause's text is already in place and is not searched again: "open: %w" around "50%w" gives
  // "open: 50%w".
  return wrapText(std::move(text), cause);
}

Error Error::wrapText(std::string text, const Error& cause) {
  if (!cause) return Error{};
  Error e;
  auto state = std::make_shared<State>();
  state->text = std::move(text);
  state->systemCode = cause.systemCode();
  state->cause = std::make_shared<const Error>(cause);
  e.state_ = std::move(state);
  return e;
}

const std::string& Error::text() const {
  static const std::string empty;
  return state_ ? state_->text : empty;
}

const Error* Error::cause() const { return state_ ? state_->cause.get() : nullptr; }

std::uint32_t Error::systemCode() const { return state_ ? state_->systemCode : 0; }

bool Error::is(std::string_view wanted) const {
  // A success ends the loop at once, so it matches nothing, not even an empty text.
  for (const Error* e = this; e && e->failed(); e = e->cause()) {
    if (e->text() == wanted) return true;
  }
  return false;
}

}  // namespace volmar
