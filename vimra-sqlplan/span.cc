/*
 * Tracks the current span per thread as a raw pointer that guards set and put back, so nested
 * guards must end in reverse order, on the thread that made them.
 */
#include "vimra-sqlplan/span.h"

#include <utility>

namespace vimra::sqlplan {

namespace {
thread_local const void* current_span = nullptr;
}  // namespace

Span::Span(std::string name) : data_(std::make_shared<const Data>(Data{std::move(name)})) {}

const std::string& Span::name() const {
  static const std::string empty;
  return data_ == nullptr ? empty : data_->name;
}

Span::Entered::Entered(const void* span) : span_(span), previous_(current_span) {
  if (span_ != nullptr) current_span = span_;
}

Span::Entered::~Entered() {
  if (span_ != nullptr) current_span = previous_;
}

Span::Entered Span::enter() const { return Entered(data_.get()); }

// Compares the shared data's address, so copies match.
bool Span::is_current(const Span& span) { return current_span == span.data_.get(); }

}  // namespace vimra::sqlplan
