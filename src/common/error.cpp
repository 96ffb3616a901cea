/*
 * Builds and queries immutable error values: each factory makes one shared const Data node, and
 * Wrap, Join and WithNote link the new node to earlier errors through its causes, so errors form a
 * shared tree. Is, HasCode and IsTimeout search that tree depth first, and Notes walks it breadth
 * first.
 */
#include "common/error.h"

#include <algorithm>

namespace ombrix {

namespace {
// Text() and Causes() return references, so an empty error needs objects with static storage to
// refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const Data>(Data{std::move(text), {}, {}, {}}));
}

Error Error::Wrap(std::string_view prefix, const Error& inner) {
  std::string text;
  text.reserve(prefix.size() + 2 + inner.Text().size());
  text.append(prefix).append(": ").append(inner.Text());
  std::vector<Error> causes;
  // An empty inner leaves only "prefix: " in the text and adds no cause.
  if (inner) causes.push_back(inner);
  return Error(std::make_shared<const Data>(Data{std::move(text), std::move(causes), {}, {}}));
}

Error Error::Join(std::string text, std::vector<Error> causes) {
  // Empty errors are dropped, so Causes() lists only real errors.
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const Data>(Data{std::move(text), std::move(causes), {}, {}}));
}

Error Error::FromCode(std::error_code code, std::string text) {
  if (text.empty()) text = code.message();
  return Error(std::make_shared<const Data>(Data{std::move(text), {}, code, {}}));
}

Error Error::WithNote(const Error& inner, std::string note) {
  // An empty inner stays empty, since a note on no error would turn success into failure.
  if (!inner) return inner;
  // The node copies the text and holds inner as its only cause; its own code is empty, so Code()
  // on it is empty while HasCode still finds the inner code.
  return Error(std::make_shared<const Data>(Data{inner.Text(), {inner}, {}, std::move(note)}));
}

std::vector<std::string> Error::Notes() const {
  std::vector<std::string> out;
  std::vector<const Data*> pending;
  if (data_) pending.push_back(data_.get());
  // Breadth first: the outer layers know where a value stands, the inner ones what is wrong with it.
  for (size_t i = 0; i < pending.size(); ++i) {
    const Data* d = pending[i];
    if (!d->note.empty() && std::find(out.begin(), out.end(), d->note) == out.end()) out.push_back(d->note);
    for (const auto& c : d->causes) {
      if (c.data_) pending.push_back(c.data_.get());
    }
  }
  return out;
}

const std::string& Error::Text() const {
  return data_ ? data_->text : kEmpty;
}

const std::vector<Error>& Error::Causes() const {
  return data_ ? data_->causes : kNoCauses;
}

bool Error::Is(const Error& target) const {
  if (!data_ || !target.data_) return false;
  if (data_ == target.data_) return true;
  for (const auto& c : data_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

bool Error::HasCode(std::error_code code) const {
  if (!data_) return false;
  // A zero code is never matched, even when a zero code is asked for.
  if (data_->code && data_->code == code) return true;
  for (const auto& c : data_->causes) {
    if (c.HasCode(code)) return true;
  }
  return false;
}

bool Error::IsTimeout() const {
  if (!data_) return false;
  if (data_->code == std::errc::timed_out) return true;
  for (const auto& c : data_->causes) {
    if (c.IsTimeout()) return true;
  }
  return false;
}

}  // namespace ombrix
