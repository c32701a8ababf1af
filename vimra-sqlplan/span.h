#pragma once

#include <memory>
#include <string>

namespace vimra::sqlplan {

// A tracing span. Entering it makes it the thread's current span until the guard goes.
// Nothing in the process consumes spans, so they record nothing; an empty span is not even
// entered. Copies are references to the same span.
class Span {
 public:
  static Span none() { return Span(); }
  explicit Span(std::string name);

  bool is_none() const { return data_ == nullptr; }
  const std::string& name() const;

  class Entered {
   public:
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    friend class Span;
    explicit Entered(const void* span);
    const void* span_;
    const void* previous_;
  };
  Entered enter() const;

  // The span entered on this thread (an empty span when none is).
  static bool is_current(const Span& span);

 private:
  Span() = default;
  struct Data {
    std::string name;
  };
  std::shared_ptr<const Data> data_;
};

}  // namespace vimra::sqlplan
