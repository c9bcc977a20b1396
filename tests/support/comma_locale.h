// A locale whose decimal separator is a comma, as a host in Germany runs
// with: generated once per test program with localedef into a private
// directory named by LOCPATH, so the machine needs no installed locales.
#pragma once

#include <clocale>
#include <string>

namespace kavrix_test {

// The name to pass to setlocale ("de_DE.UTF-8"), or empty when the locale
// cannot be generated; `why` then says what failed.
std::string comma_locale(std::string* why);

// setlocale(LC_ALL, name) for its lifetime, as a host would call it; the
// "C" locale afterwards. ok() is false when the locale cannot be set.
class ScopedLocale {
 public:
  explicit ScopedLocale(const std::string& name)
      : ok_(!name.empty() && std::setlocale(LC_ALL, name.c_str()) != nullptr) {}
  ~ScopedLocale() { std::setlocale(LC_ALL, "C"); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace kavrix_test

// In a test: sets the comma locale for the rest of the scope, or skips with
// the reason it cannot be had.
#define KAVRIX_IN_COMMA_LOCALE(var)                                                     \
  std::string var##_why;                                                                \
  const std::string var##_name = ::kavrix_test::comma_locale(&var##_why);              \
  if (var##_name.empty()) GTEST_SKIP() << "no comma locale: " << var##_why;             \
  ::kavrix_test::ScopedLocale var(var##_name);                                          \
  ASSERT_TRUE(var.ok()) << "setlocale(LC_ALL, \"" << var##_name << "\") failed"
