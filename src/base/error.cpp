/*
 * Each Error is built as a freshly allocated node, so every New, Wrap, Context or WithCode result
 * is a distinct identity. Wrapping shares the cause's node instead of copying it, which lets Is
 * walk the chain by pointer.
 */
#include "base/error.h"

namespace base {

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrap(std::string text, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->cause = cause.node_;
  return Error(std::move(node));
}

// With an ok cause, the context stands alone without a trailing colon. Otherwise, context "read x"
// and cause "eof" give the text "read x: eof".
Error Error::Context(std::string_view context, const Error& cause) {
  if (cause.ok()) return New(std::string(context));
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  return Wrap(std::move(text), cause);
}

Error Error::WithCode(std::string text, long code) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->code = code;
  return Error(std::move(node));
}

const std::string& Error::text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

long Error::code() const { return node_ ? node_->code : 0; }

bool Error::Is(const Error& target) const {
  if (target.node_ == nullptr) return false;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace base
