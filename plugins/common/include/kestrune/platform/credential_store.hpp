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

// The platform's store when one is reachable right now, else nothing. A
// store that does not answer within a few seconds counts as none.
std::shared_ptr<CredentialStore> system_credential_store();

// Does, on the calling thread, the work that opening the platform's store
// begins with and that needs no answer from the store itself (loading its
// library, connecting to the session bus), when one may be reachable: a run
// that will read the token calls this on another thread early, and opening
// the store then waits only for what is left of it. Gives whether a store
// may be reachable.
bool prepare_credential_store() noexcept;

} // namespace kestrune::platform
