#pragma once
// Key files of the desktop client: the private network key in the application data directory
// and the default node key path. Key bytes are never logged.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "ravelnet/desktop/bridge.hpp"
#include "ravelnet/desktop/error.hpp"

namespace ravelnet::desktop {

struct NetworkKeyStatus {
    std::filesystem::path path;
    bool exists = false;
};
void to_json(Json& j, const NetworkKeyStatus& s);

// The one writer of key files. A new file is created exclusively with mode 0600; an existing
// one is set to mode 0600 before it is truncated and written, so a written key file is 0600
// afterwards either way. A symbolic link in place of the file is refused, so a key is never
// written through a link planted there.
AppResult<void> write_key_0600(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes);

// The application data directory, created with its missing parents; ShellPath when the shell
// could not resolve it.
AppResult<std::filesystem::path> app_data_dir(const ShellPaths& paths);
// app_data_dir joined with "network_key.bin".
AppResult<std::filesystem::path> network_key_path_for(const ShellPaths& paths);
// $XDG_DATA_HOME/<id>/priv_key.bin, else $HOME/.local/share/<id>/priv_key.bin, else none.
std::optional<std::filesystem::path> default_key_path();

AppResult<NetworkKeyStatus> network_key_status(const ShellPaths& paths);
AppResult<NetworkKeyStatus> network_key_generate(const ShellPaths& paths, bool overwrite);
AppResult<NetworkKeyStatus> network_key_import(const ShellPaths& paths, std::string_view hex_key,
                                               bool overwrite);
// The file's bytes as lower-case hexadecimal. Showing the key is what the command is for.
AppResult<std::string> network_key_export(const ShellPaths& paths);
AppResult<void> network_key_delete(const ShellPaths& paths);

// Unicode White_Space trimmed at both ends (UTF-8).
std::string_view trim_unicode(std::string_view text);

}  // namespace ravelnet::desktop
