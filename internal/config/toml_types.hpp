#pragma once
// The TOML values that the configuration and the state records hold, without
// toml++. toml++ is the parser and value model of internal/config,
// internal/model and internal/state alone (toml_detail.hpp); every other
// part of the program sees these types and never compiles its headers.

#include <cstdint>
#include <memory>
#include <optional>

namespace wm::config {

// A TOML offset or local date-time ("2025-11-02T08:30:15.123456789+01:00").
struct DateTime {
  struct Date {
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    bool operator==(const Date&) const = default;
  };
  struct Time {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint32_t nanosecond = 0;
    bool operator==(const Time&) const = default;
  };
  Date date;
  Time time;
  std::optional<std::int16_t> offsetMinutes;  // absent for a local date-time

  bool operator==(const DateTime&) const = default;
};

// An owned TOML table: a whole document, or the keys of a record that this
// program carries through without reading them. Copies are deep. Its
// toml::table is reached through toml_detail.hpp.
class TomlTable {
 public:
  struct Impl;

  TomlTable();
  ~TomlTable();
  TomlTable(const TomlTable& other);
  TomlTable& operator=(const TomlTable& other);
  // A moved-from table is empty again.
  TomlTable(TomlTable&& other);
  TomlTable& operator=(TomlTable&& other);

  bool empty() const;

  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wm::config
