#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kestrune::platform {

// The OS's store of secrets (Secret Service on Linux). Optional: the device
// record falls back to its file when no store is reachable.
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    // Gives the secret, or nothing when there is none. Failures of the store
    // itself are thrown.
    virtual std::optional<std::string> get(const std::string& service,
                                           const std::string& account) = 0;

    // True when the secret was stored.
    virtual bool set(const std::string& service, const std::string& account,
                     const std::string& secret) = 0;
};

// The platform's store when one is reachable right now, else nothing.
std::shared_ptr<CredentialStore> system_credential_store();

// Starts, on another thread, the work that opening the platform's store
// begins with and that needs nothing from it, when a store may be reachable:
// a run that will read the token calls this early, and that work is done
// while the run sets itself up.
void prepare_credential_store() noexcept;

} // namespace kestrune::platform
