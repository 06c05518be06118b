// The update bridge: asks the update server whether a newer release exists,
// downloads the package over HTTPS, verifies its detached minisign signature
// against the built-in public key and replaces the station's executable with it.
//
// The server's answer and the signing of releases are described in
// docs/updates.md.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <vector>
#include "platform/files.hpp"

#include "platform/json.hpp"
#include "platform/minisign.hpp"
#include "platform/result.hpp"

namespace mx {

class CommandTable;

struct UpdateBridgeConfig {
    // Address with the placeholders {{target}}, {{arch}} and {{current_version}}.
    std::string endpoint;
    // The minisign public key (key file, its Base64, or the bare key line).
    std::string pubkey;
    // Refuse a signature whose trusted comment does not name the offered version.
    bool require_signed_version = true;
    // PEM file of the certificate authorities trusted for the update server.
    std::string ca_bundle;
    std::string current_version;
    std::string target = "linux";
    std::string arch;
    // The file that an installation replaces: the executable, or the image file.
    std::filesystem::path install_target;
    long connect_timeout_s = 30;
    long read_timeout_s = 120;  // no byte received for this long ends a transfer
};

// The bridge's settings from the build: endpoint, public key, trusted
// authorities, running version and architecture; the installation replaces
// `executable`, or the file named by `appimage` when it is set.
UpdateBridgeConfig default_update_bridge_config(const std::filesystem::path& executable,
                                                const std::optional<std::string>& appimage);

// default_update_bridge_config() for the running process: its executable, and
// the APPIMAGE variable of its environment.
UpdateBridgeConfig process_update_bridge_config();

// Download progress: ("Started", {"contentLength": n|null}),
// ("Progress", {"chunkLength": n}), ("Finished", {}).
using DownloadListener = std::function<void(const std::string& event, const Json& data)>;

class UpdateBridge {
public:
    explicit UpdateBridge(UpdateBridgeConfig config);

    const UpdateBridgeConfig& config() const { return config_; }

    // Asks the server. No update: null. An update: its metadata
    // {version, currentVersion, date, body, rawJson, rid}; the handle belongs to `window`.
    // `target`, when given, replaces the configured target name.
    Result<Json> check(const std::optional<std::string>& target, const std::string& window);

    // Downloads the package and verifies it at once; a package that fails the
    // verification is dropped.
    Status download(std::uint64_t rid, const std::string& window, const DownloadListener& listener);
    // Verifies the downloaded package again and replaces the install target.
    Status install(std::uint64_t rid, const std::string& window);
    Status download_and_install(std::uint64_t rid, const std::string& window,
                                const DownloadListener& listener);
    // Forgets an update handle.
    Status release(std::uint64_t rid, const std::string& window);

private:
    struct Pending {
        std::string window;
        std::string version;
        std::string url;
        std::string signature;
        std::optional<std::vector<std::uint8_t>> package;  // verified bytes
    };
    Result<std::shared_ptr<Pending>> find(std::uint64_t rid, const std::string& window);
    Status verify(const Pending& update, const std::vector<std::uint8_t>& bytes) const;

    UpdateBridgeConfig config_;
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Pending>> updates_;
    std::uint64_t next_rid_ = 1;
};

// The bridge is registered at start-up outside portable mode only; without it
// every update command is refused.
void set_update_bridge(std::shared_ptr<UpdateBridge> bridge);
std::shared_ptr<UpdateBridge> update_bridge();

// Window event carrying download progress: {"rid", "event", "data"}.
inline constexpr const char* kUpdaterDownloadEvent = "updater://download";

// Registers the update bridge: the instance behind every update command, and
// the commands plugin:updater|check, download, install, download_and_install
// and plugin:resources|close (release of an update handle). Start-up calls it
// outside portable mode only.
void register_update_bridge(CommandTable& table, UpdateBridgeConfig config);

}  // namespace mx
