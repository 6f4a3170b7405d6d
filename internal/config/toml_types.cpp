/*
 * Gives TomlTable value semantics over a heap-held toml::table, and converts DateTime to and from
 * toml::date_time. Copies clone the table. Moves swap in a fresh empty Impl, so no TomlTable ever
 * holds a null impl_, which impl() and empty() dereference.
 */
#include "internal/config/toml_detail.hpp"

namespace wm::config {

TomlTable::TomlTable() : impl_(std::make_unique<Impl>()) {}
TomlTable::~TomlTable() = default;
TomlTable::TomlTable(const TomlTable& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}

TomlTable& TomlTable::operator=(const TomlTable& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}

// Allocates an empty Impl first and then swaps, so other is left with an empty table rather than a
// null pointer.
TomlTable::TomlTable(TomlTable&& other) : impl_(std::make_unique<Impl>()) { impl_.swap(other.impl_); }

TomlTable& TomlTable::operator=(TomlTable&& other) {
  if (this != &other) {
    impl_.swap(other.impl_);
    // After the swap, other holds this object's old table; replacing it keeps the rule that a
    // moved-from table is empty.
    other.impl_ = std::make_unique<Impl>();
  }
  return *this;
}

bool TomlTable::empty() const { return impl_->table.empty(); }

DateTime fromToml(const toml::date_time& v) {
  DateTime d;
  d.date = {v.date.year, v.date.month, v.date.day};
  d.time = {v.time.hour, v.time.minute, v.time.second, v.time.nanosecond};
  // Without an offset, offsetMinutes stays nullopt, which marks a local date-time.
  if (v.offset) d.offsetMinutes = v.offset->minutes;
  return d;
}

toml::date_time toToml(const DateTime& v) {
  toml::date date{v.date.year, v.date.month, v.date.day};
  toml::time time{v.time.hour, v.time.minute, v.time.second, v.time.nanosecond};
  // A missing offset gives a local date-time with no zone.
  if (!v.offsetMinutes) return toml::date_time{date, time};
  toml::time_offset off;
  off.minutes = *v.offsetMinutes;
  return toml::date_time{date, time, off};
}

}  // namespace wm::config
