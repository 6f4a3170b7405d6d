#include "platform/psl/psl.hpp"

#include <gtest/gtest.h>

namespace wm::psl {
namespace {

TEST(OrganisationalDomain, RegistrableDomainOrTheHostItself) {
  const struct {
    const char* host;
    const char* want;
  } rows[] = {
      {"mail.paypal.co.uk", "paypal.co.uk"},
      {"evil.co.uk", "evil.co.uk"},
      {"a.b.example.com", "example.com"},
      {"example.com", "example.com"},
      {"foo.github.io", "foo.github.io"},  // a suffix run by a company is a suffix too
      {"co.uk", "co.uk"},                  // a public suffix has none
      {"localhost", "localhost"},
      {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.host);
    EXPECT_EQ(organisationalDomain(r.host), r.want);
  }
}

}  // namespace
}  // namespace wm::psl
