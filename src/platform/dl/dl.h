// Shared libraries bound on first use instead of at start. Most of what the
// backend links (git, SSH, archives, HTML, HTTP transfers) serves one tool or
// one route; loading all of it, and what it pulls in, before answering the
// first request made the start several times slower.
//
// A library's table (libgit2.h, libcurl.h, ...) declares, inside namespace
// vantrel, one callable object per function we use, named and typed exactly
// like the library's own function. Calls in our code keep their plain form,
// `git_repository_free(repo)`, and reach the library through a pointer
// resolved on the first call. A function missing from a table is a link
// error, since the library itself is no longer linked.
#pragma once

#include <atomic>
#include <mutex>

#include "common/error.h"

namespace vantrel::platform::dl {

// A library opened by its SONAME, once, by whichever thread asks first.
class Library {
 public:
  constexpr explicit Library(const char* soname) : soname_(soname) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Opens the library on the first call; every call reports that outcome.
  // Entry points call it first, so a missing library is an error value for
  // the one feature that needs it.
  Status Load();
  // The address of a function of the library. A name the library lacks (or a
  // library that can't be opened when no entry point asked Load() first) is a
  // broken installation: the process stops with a message naming both.
  void* Symbol(const char* name);

  const char* Soname() const { return soname_; }

 private:
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  char error_[512] = {};
};

template <class F>
struct Plain {
  using type = F;
};
template <class R, class... A>
struct Plain<R(A...) noexcept> {
  using type = R(A...);
};
template <class R, class... A>
struct Plain<R(A..., ...) noexcept> {
  using type = R(A..., ...);
};

// One function of a library: its address, resolved on the first call.
template <class Pointer>
class Bound {
 public:
  constexpr Bound(Library& library, const char* name) : library_(library), name_(name) {}
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  Pointer get() const {
    Pointer p = ptr_.load(std::memory_order_acquire);
    if (p == nullptr) {
      p = reinterpret_cast<Pointer>(library_.Symbol(name_));
      ptr_.store(p, std::memory_order_release);
    }
    return p;
  }

 private:
  Library& library_;
  const char* name_;
  mutable std::atomic<Pointer> ptr_{nullptr};
};

template <class F>
class Function;

// A fixed parameter list, so arguments convert as in a direct call (0 or
// NULL for a pointer included).
template <class R, class... A>
class Function<R(A...)> : public Bound<R (*)(A...)> {
 public:
  using Bound<R (*)(A...)>::Bound;
  R operator()(A... args) const { return this->get()(args...); }
};

// A C variadic function (curl_easy_setopt): the variable part is passed on
// with the usual promotions, as a direct call would.
template <class R, class... A>
class Function<R(A..., ...)> : public Bound<R (*)(A..., ...)> {
 public:
  using Bound<R (*)(A..., ...)>::Bound;
  template <class... V>
  R operator()(A... args, V... rest) const {
    return this->get()(args..., rest...);
  }
};

}  // namespace vantrel::platform::dl

// Declares, in the namespace it is used in, `name` as the library function of
// that name bound on first use.
#define VANTREL_DL_FUNCTION(library, name)                             \
  inline constinit ::vantrel::platform::dl::Function<                  \
      typename ::vantrel::platform::dl::Plain<decltype(::name)>::type> \
      name {                                                           \
    library, #name                                                     \
  }
