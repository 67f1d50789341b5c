#include "TempDir.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kelvane::testing {
namespace {

// Paths are UTF-8 text here as everywhere in the system; std::filesystem
// reads a plain std::string in the system's code page on Windows.
std::filesystem::path ToPath(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 random(seed());
  // A new name until one is free: create_directory answers false for a
  // folder that exists, so two tests never share one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    static const char* const Letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = "kelvane-test-";
    for (int i = 0; i < 8; ++i) name += Letters[random() % 36];
    std::error_code error;
    if (std::filesystem::create_directory(base / name, error)) {
      FPath = FromPath(base / name) + "/";
      return;
    }
    if (error) break;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(ToPath(FPath), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(ToPath(FPath), ignored);
}

std::string TempDir::WriteFile(std::string_view relative, std::string_view content) const {
  const std::string path = FPath + std::string(relative);
  std::filesystem::create_directories(ToPath(path).parent_path());
  std::ofstream out(ToPath(path), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(ToPath(path), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace kelvane::testing
