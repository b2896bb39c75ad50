// A fresh temporary folder per test, removed with everything in it at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace mc_test {

// Owns one folder made by mkdtemp; copying is deleted so only one destructor removes it.
class TempDir {
public:
  TempDir() {
    auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The stem is the running test's suite and name, such as "Suite.Name", or "mc" outside a test;
    // each slash becomes an underscore so the stem stays one path component.
    std::string stem = info ? std::string(info->test_suite_name()) + "." + info->name() : "mc";
    for (char& c : stem)
      if (c == '/')
        c = '_';
    std::string templ = (std::filesystem::temp_directory_path() / (stem + ".XXXXXX")).string();
    // mkdtemp replaces the six X's in place and creates the folder; a null result means it failed.
    char* made = ::mkdtemp(templ.data());
    if (!made)
      throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    // Owner permissions are restored on the folder first so remove_all can enter it even if a test
    // took them away; the error code keeps the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(TempDir const&) = delete;
  TempDir& operator=(TempDir const&) = delete;

  std::filesystem::path const& path() const { return path_; }
  std::filesystem::path operator/(std::string const& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

} // namespace mc_test
