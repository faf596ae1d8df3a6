#pragma once
// The page's key-value store: named JSON files ("config.json", "outbox.json") in the
// application data directory, each one JSON object. A file is read on first use and kept in
// memory; changes reach the disk only on an explicit save, which replaces the file atomically
// (a temporary file in the same directory, then a rename), so a crash never leaves half a file.
//
// Used from the GTK main thread only.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ravelnet/result.hpp"

namespace ravelnet::desktop::shell {

using StoreJson = nlohmann::ordered_json;

class KeyValueStore {
  public:
    explicit KeyValueStore(std::filesystem::path dir);

    // One operation of the page's store plugin. `args` holds "path" (the store file's name)
    // and, depending on `op`, "key" and "value":
    //   load, reload, save, clear, reset -> null;   get -> the value or null;
    //   set -> null;   has, delete -> boolean;   keys, values, entries -> arrays;
    //   length -> number.
    Result<StoreJson, Error> call(std::string_view op, const StoreJson& args);

    // A store file name: letters, digits, '.', '_' and '-', not starting with '.'; it can never
    // name a file outside the store's directory.
    static bool valid_name(std::string_view name) noexcept;

    const std::filesystem::path& dir() const noexcept { return dir_; }

  private:
    Result<StoreJson*, Error> open(const StoreJson& args);
    Result<StoreJson, Error> read(const std::string& name) const;
    Result<void, Error> write(const std::string& name, const StoreJson& entries) const;

    std::filesystem::path dir_;
    std::map<std::string, StoreJson, std::less<>> files_;
};

}  // namespace ravelnet::desktop::shell
