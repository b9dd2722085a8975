// Field tables: one row per JSON key of a record (key, member, omit-empty
// rule), in the order the keys are written. One encoder reads every table, so
// a record's JSON form is its table and nothing else.
//
//   template <> struct jsonf::Table<Item> {
//     static constexpr auto fields = std::tuple{jsonf::Key("id", &Item::ID),
//                                               jsonf::OmitEmpty("note", &Item::Note)};
//   };
//   void to_json(ojson& j, const Item& v) { j = jsonf::Encode(v); }
#pragma once

#include <optional>
#include <tuple>
#include <type_traits>

#include "common/json.h"

namespace vantrel::jsonf {

template <class R, class M, bool Omit>
struct Field {
  static constexpr bool kOmitEmpty = Omit;
  const char* key;
  M R::*member;
};

// Always written.
template <class R, class M>
constexpr Field<R, M, false> Key(const char* key, M R::*member) {
  return {key, member};
}
// Left out when empty in Go's sense: "", 0, false, an empty list, no value.
template <class R, class M>
constexpr Field<R, M, true> OmitEmpty(const char* key, M R::*member) {
  return {key, member};
}

// Specialised per record with `static constexpr auto fields = std::tuple{...}`.
template <class R>
struct Table;

template <class R>
concept HasTable = requires {
  Table<R>::fields;
};

// Calls fn(field) for each row of R's table, in order.
template <class R, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, Table<R>::fields);
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One value: a record through its table, a list that knows it is absent
// (IsNull) as null, an optional as its value (or null), anything else
// through its own to_json.
template <class T>
ojson EncodeValue(const T& v);

template <class R>
requires HasTable<R> ojson Encode(const R& v) {
  ojson j = ojson::object();
  ForEachField<R>([&](const auto& f) {
    const auto& value = v.*(f.member);
    if constexpr (std::remove_cvref_t<decltype(f)>::kOmitEmpty) {
      if (jsonw::IsEmptyValue(value)) return;
    }
    j[f.key] = EncodeValue(value);
  });
  return j;
}

template <class T>
ojson EncodeValue(const T& v) {
  if constexpr (HasTable<T>) {
    return Encode(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? EncodeValue(*v) : ojson(nullptr);
  } else if constexpr (requires {
                         v.IsNull();
                         v.begin();
                       }) {
    if (v.IsNull()) return nullptr;
    ojson arr = ojson::array();
    for (const auto& item : v) arr.push_back(EncodeValue(item));
    return arr;
  } else {
    return ojson(v);
  }
}

}  // namespace vantrel::jsonf
