#pragma once
// The toml++ side of toml_types.hpp, for the TOML code of internal/config,
// internal/model and internal/state (and their tests) only: no header that
// the rest of the program includes may include this one.

#include "internal/config/toml_types.hpp"

#include <toml++/toml.h>

namespace wm::config {

struct TomlTable::Impl {
  toml::table table;
};

inline toml::table& tomlOf(TomlTable& t) { return t.impl().table; }
inline const toml::table& tomlOf(const TomlTable& t) { return t.impl().table; }

DateTime fromToml(const toml::date_time& v);
toml::date_time toToml(const DateTime& v);

}  // namespace wm::config
